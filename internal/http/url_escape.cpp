/*
 * Scans URL text once from left to right for malformed percent escapes or control bytes and stops
 * at the first one found, returning it as a failed status.
 */
#include "internal/http/url_escape.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tarnwick::http {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error EscapeError(std::string_view bad) {
  return base::NewError(fmt::format("invalid URL escape {}", base::Quote(bad)));
}

base::Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The size test comes first, so neither digit is read past the end: "%4" fails here, and
    // substr yields just those two bytes.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0)
      return base::Fail(EscapeError(s.substr(i, 3)));
    i += 2;
  }
  return base::Ok();
}

base::Status CheckControlChars(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return base::Fail(base::NewError("net/url: invalid control character in URL"));
  }
  return base::Ok();
}

}  // namespace tarnwick::http
