// The checks of escaped URL text that net/url makes, for the packages that
// read addresses of their own (printer URIs) and must judge them the same
// way, with the same error texts.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::http {

// The value of the hex digit c, or -1 when c is none.
[[nodiscard]] int HexValue(char c);

// The error of a malformed escape; bad is the escape as written ("%zz").
[[nodiscard]] base::Error EscapeError(std::string_view bad);

// Ok when every "%" in s starts a %XX escape; else EscapeError of the first
// one that does not.
[[nodiscard]] base::Status CheckEscapes(std::string_view s);

// Fails with "net/url: invalid control character in URL" when s holds a
// byte below 0x20 or DEL.
[[nodiscard]] base::Status CheckControlChars(std::string_view s);

}  // namespace tarnwick::http
