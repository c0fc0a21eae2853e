// Reading and writing addresses with the rules and error texts of Go's
// net/url (`parse "uri": reason`): the ipp, ipps and http addresses of
// printers, and the target of a request as the server receives it, so that
// stored and received addresses are judged the same way everywhere.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::url {

struct URI {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // "x:rest" without "//": the rest
  std::string userinfo;  // before "@" in the authority, as written
  bool hasUserinfo = false;
  std::string host;      // the authority's host and port as written ("[::1]:631")
  std::string path;      // as written (escapes kept)
  std::string rawQuery;  // after "?", as written
  bool forceQuery = false;
  std::string fragment;  // after "#", as written
  bool hasFragment = false;

  // The host without brackets and port.
  [[nodiscard]] std::string Hostname() const;
  // The port, or empty when the authority names none.
  [[nodiscard]] std::string Port() const;
  // The address written out again.
  [[nodiscard]] std::string String() const;
};

// Parses an absolute or relative URI; errors read `parse "raw": reason`.
[[nodiscard]] base::Result<URI> ParseURI(std::string_view raw);

// A request target's parts.
struct RequestTarget {
  std::string scheme;   // only for an absolute-form target ("http://host/x")
  std::string host;     // likewise
  std::string path;     // decoded ("/p/a b")
  std::string rawPath;  // as sent ("/p/a%20b")
  std::string rawQuery;
};

// Parses a request target: "*", "/path?query" or "scheme://host/path?query".
// Errors read `parse "target": reason`, but for a control character
// ("net/url: invalid control character in URL").
[[nodiscard]] base::Result<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace tarnwick::url
