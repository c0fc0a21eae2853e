// Internal to the package: reading and writing the ipp, ipps and http
// addresses of printers, with the rules and error texts of Go's net/url
// (`parse "uri": reason`), so that stored addresses are judged the same way
// everywhere.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::printers {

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
[[nodiscard]] base::Result<URI> parseURI(std::string_view raw);

}  // namespace tarnwick::printers
