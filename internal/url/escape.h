// Percent-encoding of URL components and the checks of escaped URL text,
// with the rules and error texts of Go's net/url, so that every package
// that writes or judges an address (forms, request targets, printer URIs,
// page links) does it the same way.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::url {

// The error of a malformed escape; bad is the escape as written ("%zz").
[[nodiscard]] base::Error EscapeError(std::string_view bad);

// Ok when every "%" in s starts a %XX escape; else EscapeError of the first
// one that does not.
[[nodiscard]] base::Status CheckEscapes(std::string_view s);

// Fails with "net/url: invalid control character in URL" when s holds a
// byte below 0x20 or DEL.
[[nodiscard]] base::Status CheckControlChars(std::string_view s);

// Query component escaping: space as '+', everything but A-Z a-z 0-9 - _ . ~
// as %XX.
[[nodiscard]] std::string QueryEscape(std::string_view s);
// The reverse; '+' is a space. A bad escape fails with EscapeError.
[[nodiscard]] base::Result<std::string> QueryUnescape(std::string_view s);
// Path segment escaping (also escapes '/').
[[nodiscard]] std::string PathEscape(std::string_view s);
// The reverse; '+' stays '+'.
[[nodiscard]] base::Result<std::string> PathUnescape(std::string_view s);
// A whole path escaped as Go writes URL.EscapedPath ('/' kept).
[[nodiscard]] std::string EscapePath(std::string_view path);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (a space too), so that s stays
// one component whatever it holds.
[[nodiscard]] std::string EscapeComponent(std::string_view s);
// Every byte from 0x80 as %XX, the rest as it is: an address as given,
// made safe for a header.
[[nodiscard]] std::string EscapeNonASCII(std::string_view s);

// Whether s may stand as the escaped form of a path: only characters a path
// may hold (brackets too, which browsers leave alone) and escapes.
[[nodiscard]] bool ValidEncodedPath(std::string_view s);

// Whether s may be the value of a Host header (the characters of an
// authority; the form is not checked).
[[nodiscard]] bool ValidHostHeader(std::string_view s);

}  // namespace tarnwick::url
