// Internal to the client: the URL steps it needs, on curl's URL parser.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::http::detail {

struct URLParts {
  std::string scheme;     // lower case
  std::string host;       // lower case, an IPv6 literal without brackets
  std::string port;       // as written, else the scheme's default
  std::string authority;  // host[:port] as it goes into a Host header
  [[nodiscard]] std::string Origin() const;
};

// Parses an absolute URL. A URL that does not parse gives Go's
// `parse "url": reason`; a scheme other than http and https gives
// `unsupported protocol scheme "x"`; no host gives "http: no Host in request URL".
[[nodiscard]] base::Result<URLParts> ParseURL(std::string_view url);

// The absolute URL that ref names relative to base (a Location header).
[[nodiscard]] base::Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

// url with its host replaced.
[[nodiscard]] base::Result<std::string> WithHost(std::string_view url, std::string_view host);

}  // namespace tarnwick::http::detail
