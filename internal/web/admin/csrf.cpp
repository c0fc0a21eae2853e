// CSRF checks of form posts: the origin of the post and its token.
#include "internal/base/digest.h"
#include "internal/base/text.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace {

// The host[:port] of an absolute URL as sent ("http://a:8631/x" -> "a:8631");
// empty for a text that names no host ("null", a path).
std::string urlHost(std::string_view u) {
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  size_t at = u.find("//");
  if (at == std::string_view::npos) return "";
  std::string_view scheme = u.substr(0, at);
  if (!scheme.empty()) {
    if (!scheme.ends_with(':')) return "";
    scheme.remove_suffix(1);
    if (scheme.empty()) return "";
    for (char c : scheme)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
        return "";
  }
  std::string_view rest = u.substr(at + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t userinfo = rest.rfind('@'); userinfo != std::string_view::npos)
    rest.remove_prefix(userinfo + 1);
  return std::string(rest);
}

}  // namespace

bool sameOrigin(const http::ServerRequest& r) {
  std::string v = r.header.Get("Origin");
  if (v.empty()) v = r.header.Get("Referer");
  if (v.empty()) return true;
  std::string host = urlHost(v);
  return !host.empty() && base::EqualFold(host, r.host);
}

base::Status checkCSRF(http::ServerRequest& r, std::string_view expected) {
  if (expected.empty() || !sameOrigin(r)) return base::Fail(ErrCSRF);
  std::string got = r.PostFormValue("csrf");
  if (!base::ConstantTimeEqual(got, expected)) return base::Fail(ErrCSRF);
  return base::Ok();
}

}  // namespace tarnwick::web::admin
