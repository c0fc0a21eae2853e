// Go-compatible text helpers and UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// Go's strconv.Quote ("%q"): double quotes, \a \b \f \n \r \t \v \\ \",
// \xNN for bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printing runes;
// printable runes are kept as they are.
[[nodiscard]] std::string Quote(std::string_view s);

// Whether s is valid UTF-8.
[[nodiscard]] bool ValidUTF8(std::string_view s);
// Decodes one rune at s[0..]; returns it and its length. An invalid byte gives
// U+FFFD with length 1; an empty input gives length 0.
struct Rune {
  char32_t r;
  size_t len;
};
[[nodiscard]] Rune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);
// Whether r is printable as Go's unicode.IsPrint counts it (approximately:
// letters, marks, numbers, punctuation, symbols and the ASCII space).
[[nodiscard]] bool IsPrintRune(char32_t r);
// The longest prefix of s of at most n bytes that does not split a rune.
[[nodiscard]] std::string_view CutUTF8(std::string_view s, size_t n);

// ASCII helpers.
[[nodiscard]] std::string ToLower(std::string_view s);
[[nodiscard]] std::string ToUpper(std::string_view s);
// Whether r has the Unicode White_Space property: \t\n\v\f\r, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool IsSpaceRune(char32_t r);
// s without the leading and trailing runes that are Unicode white space.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
[[nodiscard]] std::vector<std::string> Split(std::string_view s, std::string_view sep);
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);
[[nodiscard]] std::string HexEncode(std::string_view bytes);

}  // namespace tarnwick::base
