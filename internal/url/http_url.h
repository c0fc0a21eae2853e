// Absolute http and https addresses as the HTTP client and the page builder
// take them, read by Boost.URL's RFC 3986 parser. Errors read as Go's
// (`parse "url": reason`).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::url {

struct HTTPURL {
  std::string scheme;     // lower case: "http" or "https"
  std::string host;       // lower case, an IPv6 literal without brackets
  std::string port;       // as written, else the scheme's default
  std::string authority;  // host[:port] as it goes into a Host header
  bool hasUserinfo = false;
  // "scheme://host:port", brackets around an IPv6 literal.
  [[nodiscard]] std::string Origin() const;
};

// Parses an absolute http or https URL. A URL that does not parse gives
// `parse "url": reason`; another scheme gives `unsupported protocol scheme
// "x"`; no host gives "http: no Host in request URL".
[[nodiscard]] base::Result<HTTPURL> ParseHTTPURL(std::string_view s);

// The absolute URL that ref names relative to base (a Location header).
// Errors read `parse "base-or-ref": reason`.
[[nodiscard]] base::Result<std::string> ResolveReference(std::string_view base,
                                                         std::string_view ref);

// url with its host replaced by host (a name or an address, nothing else);
// else the error `net/http: bad TLS server name "host"`.
[[nodiscard]] base::Result<std::string> WithHost(std::string_view url, std::string_view host);

// url with the password of its user information replaced by "***", so that
// it can be shown; anything else comes back as it is.
[[nodiscard]] std::string RedactURL(std::string_view url);

}  // namespace tarnwick::url
