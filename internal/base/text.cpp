/*
 * Decodes and writes UTF-8 by hand and builds quoting, cutting, trimming and splitting around it,
 * next to some byte-wise ASCII helpers. ValidUTF8, Quote and TrimSpace call DecodeRune on a view
 * and then shorten the view by the length it returns. A bad byte comes back as U+FFFD with length
 * 1, which lets these loops move on and tells it from a real U+FFFD, whose length is 3. No state
 * is kept between calls, and returned views point into the caller's bytes.
 */
#include "internal/base/text.h"

#include <fmt/format.h>

namespace tarnwick::base {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // Reads without a bounds check, so cont(i) must have passed first.
  auto c = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // Starting at 0xC2 shuts out overlong two-byte forms. C3 BC gives (3 << 6) | 0x3C = 0xFC.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1Fu) << 6) | c(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((b0 & 0x0Fu) << 12) | (c(1) << 6) | c(2);
    // E0 80 80 (overlong) and ED A0 80 (a surrogate) fail here and fall through to the one-byte
    // U+FFFD.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((b0 & 0x07u) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.r == 0xFFFD && r.len == 1) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;  // soft hyphen (a format character)
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;  // spaces and format marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  // The mask drops the plane number, so one test matches the last two code points of each plane,
  // such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  if (r >= 0xF0000) return false;                  // private use planes
  if (r > 0x10FFFF) return false;
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.r == 0xFFFD && r.len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, r.len);
    s.remove_prefix(r.len);
    // Both are printable, so they must be escaped before the IsPrintRune test.
    if (r.r == '"' || r.r == '\\') {
      out += '\\';
      out += static_cast<char>(r.r);
      continue;
    }
    if (IsPrintRune(r.r)) {
      out += raw;
      continue;
    }
    switch (r.r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r.r < ' ' || r.r == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.r));
        else if (r.r < 0x10000)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.r));
        else
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.r));
    }
  }
  out += '"';
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n, so s[end] is in range. With C3 BC C3 BC and n = 3, s[3] is a continuation
  // byte, so end drops to 2.
  size_t end = n;
  // Step back over continuation bytes so no rune is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up are left alone, so UTF-8 text stays intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.len == 0 || !IsSpaceRune(r.r)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // The last rune starts at most three continuation bytes before the end.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    Rune r = DecodeRune(s.substr(start));
    // The decoded rune must reach the exact end. For x followed by a stray A0 the search lands on
    // x, whose length 1 is short of 2, so trimming stops.
    if (start + r.len != s.size() || !IsSpaceRune(r.r)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // find would match an empty separator at 0 for ever, so this case gives one string per byte
  // instead.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  for (;;) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      // The rest is added even when empty, so n separators give n + 1 fields.
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace tarnwick::base
