#include "internal/web/html/url.h"

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tarnwick::web::html {

base::Result<URL> URL::ParsePath(std::string_view s) {
  if (!detail::ownPath(s))
    return std::unexpected(base::Errorf("html: {} is not a path of this server", base::Quote(s)));
  return URL(std::string(s));
}

base::Result<URL> URL::HTTPS(std::string_view s) {
  constexpr std::string_view kScheme = "https://";
  auto refuse = [&] {
    return std::unexpected(base::Errorf("html: {} is not an https address", base::Quote(s)));
  };
  if (s.size() < kScheme.size() || !base::EqualFold(s.substr(0, kScheme.size()), kScheme))
    return refuse();
  if (!detail::urlBytesOK(s)) return refuse();
  std::string_view rest = s.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.front() == ':' ||
      authority.find('@') != std::string_view::npos)
    return refuse();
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
  constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + part.size());
  for (char c : part) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
}

}  // namespace detail

}  // namespace tarnwick::web::html
