/*
 * Takes web addresses apart, resolves references, swaps hosts and masks passwords. Apart from
 * RedactURL, which searches the plain text and so also works on addresses that do not parse, the
 * functions on address text start with parseBoth and go on only when both parsers accept the
 * input. Results are returned as strings of their own, not as views.
 */
#include "internal/url/http_url.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <exception>

#include "internal/base/text.h"
#include "internal/url/uri.h"

namespace tarnwick::url {
namespace {

namespace urls = boost::urls;

// An address is taken when Go's rules (and their error texts) and RFC 3986,
// as Boost.URL reads it, both take it: each refuses forms the other lets
// through (Boost a port "x" read as a path, Go a space in the path).
template <class Parse>
auto parseBoth(std::string_view s, Parse parse)
    -> base::Result<typename decltype(parse(s))::value_type> {
  // Runs first, so text that both parsers refuse gets the error of Go's rules.
  if (auto g = ParseURI(s); !g) return base::Fail(g.error());
  auto r = parse(s);
  if (!r) return base::Fail(base::Errorf("parse {}: {}", base::Quote(s), r.error().message()));
  return *r;
}

auto absolute = [](std::string_view s) { return urls::parse_uri(s); };
auto reference = [](std::string_view s) { return urls::parse_uri_reference(s); };

base::Error thrown(std::string_view s, const std::exception& e) {
  return base::Errorf("parse {}: {}", base::Quote(s), e.what());
}

}  // namespace

std::string HTTPURL::Origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + port;
}

base::Result<HTTPURL> ParseHTTPURL(std::string_view s) {
  // u only points into s, so s must outlive it; the fields of p are copies.
  TW_ASSIGN_OR_RETURN(urls::url_view u, parseBoth(s, absolute));
  HTTPURL p;
  p.scheme = base::ToLower(u.scheme());
  if (p.scheme != "http" && p.scheme != "https")
    return base::Fail(base::Errorf("unsupported protocol scheme {}", base::Quote(p.scheme)));
  std::string host = base::ToLower(u.encoded_host());
  if (host.empty()) return base::Fail(base::NewError("http: no Host in request URL"));
  std::string written = u.has_port() ? std::string(u.port()) : std::string();
  p.port = written.empty() ? (p.scheme == "https" ? "443" : "80") : written;
  p.authority = written.empty() ? host : host + ":" + written;
  // Done after authority is set, which keeps the brackets: "[::1]:631" there, "::1" in host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  p.host = host;
  p.hasUserinfo = u.has_userinfo();
  return p;
}

base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  TW_ASSIGN_OR_RETURN(urls::url_view b, parseBoth(base, absolute));
  TW_ASSIGN_OR_RETURN(urls::url_view r, parseBoth(ref, reference));
  try {
    urls::url out;
    auto st = urls::resolve(b, r, out);
    if (!st)
      return base::Fail(base::Errorf("parse {}: {}", base::Quote(ref), st.error().message()));
    return std::string(out.buffer());
  } catch (const std::exception& e) {
    return base::Fail(thrown(ref, e));
  }
}

base::Result<std::string> WithHost(std::string_view url, std::string_view host) {
  TW_ASSIGN_OR_RETURN(urls::url_view u, parseBoth(url, absolute));
  auto refuse = [&] {
    return base::Fail(base::Errorf("net/http: bad TLS server name {}", base::Quote(host)));
  };
  auto a = urls::parse_authority(host);
  if (host.empty() || !a || a->has_userinfo() || a->has_port()) return refuse();
  try {
    urls::url out(u);
    out.set_encoded_host(a->encoded_host());
    return std::string(out.buffer());
  } catch (const std::exception&) {
    return refuse();
  }
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user info, so a password holding an '@' is masked whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  // A colon after the '@' belongs to the port, so there is no password to hide.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace tarnwick::url
