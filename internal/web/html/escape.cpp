/*
 * Escapes in one pass, appending to the caller's string: bytes from 0x80 up go through the rune
 * decoder, ASCII through the switch.
 */
#include "internal/web/html/escape.h"

#include "internal/base/text.h"

namespace tarnwick::web::html::detail {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}

void AppendEscaped(std::string& out, std::string_view s) {
  // Room for the unescaped length only; entities may still make the string grow.
  out.reserve(out.size() + s.size());
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.front());
    if (b >= 0x80) {
      base::Rune r = base::DecodeRune(s);
      // A valid character starting at 0x80 or above takes at least two bytes, so length 1 means
      // failure. A genuine U+FFFD has length 3 and is copied.
      if (r.len == 1) {  // not the start of a valid sequence
        out += kReplacement;
      } else {
        out += s.substr(0, r.len);
      }
      s.remove_prefix(r.len);
      continue;
    }
    switch (s.front()) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += kReplacement;
        break;
      default:
        out += s.front();
    }
    s.remove_prefix(1);
  }
}

}  // namespace tarnwick::web::html::detail
