/*
 * Makes the URLs whose content is known only at run time. The two parsers check their input and
 * keep it byte for byte, while PNG and Anchor encode theirs and cannot fail.
 */
#include "internal/web/html/url.h"

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/url/escape.h"
#include "internal/url/http_url.h"

namespace tarnwick::web::html {

base::Result<URL> URL::ParsePath(std::string_view s) {
  if (!detail::ownPath(s))
    return std::unexpected(base::Errorf("html: {} is not a path of this server", base::Quote(s)));
  return URL(std::string(s));
}

base::Result<URL> URL::HTTPS(std::string_view s) {
  auto refuse = [&] {
    return std::unexpected(base::Errorf("html: {} is not an https address", base::Quote(s)));
  };
  // Checked apart from the parse because s itself is returned, not an address rebuilt from u.
  if (!detail::urlBytesOK(s)) return refuse();
  auto u = url::ParseHTTPURL(s);
  if (!u || u->scheme != "https" || u->hasUserinfo) return refuse();
  return URL(std::string(s));
}

URL URL::PNG(std::string_view png) { return URL("data:image/png;base64," + base::Base64(png)); }

URL URL::Anchor(std::string_view id) {
  std::string out = "#";
  detail::appendPercentEncoded(out, id);
  return URL(std::move(out));
}

namespace detail {

void appendPercentEncoded(std::string& out, std::string_view part) {
  out += url::EscapeComponent(part);
}

}  // namespace detail

}  // namespace tarnwick::web::html
