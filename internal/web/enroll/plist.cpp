/*
 * Turns a tree of values into an XML document by appending to one string. Write lays down the
 * header, lets write walk the tree recursively from depth 1, then closes the root tag. Strings,
 * integers and dictionary keys go through element, which passes their text to EscapeText; the
 * other kinds write their fixed tags directly.
 */
#include "internal/web/enroll/plist.h"

#include <type_traits>

#include "internal/base/text.h"

namespace tarnwick::web::enroll::plist {

namespace {

// There is no line break at the end, because newline puts one before each element.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">";

// The characters of XML 1.0 (its Char production).
bool xmlChar(char32_t r) {
  // The gaps leave out the surrogates (0xD800 to 0xDFFF), 0xFFFE, 0xFFFF and the control
  // characters, zero included.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// depth must not be negative: the cast would turn it into a huge count.
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth), '\t');
}

// Only text is escaped; tag goes out as it is, so callers pass fixed names.
void element(std::string& out, int depth, std::string_view tag, std::string_view text) {
  newline(out, depth);
  out += '<';
  out += tag;
  out += '>';
  out += EscapeText(text);
  out += "</";
  out += tag;
  out += '>';
}

void write(std::string& out, const Value& v, int depth) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // if constexpr compiles each branch for its own type only. The final else takes whatever
        // is left, today Dict, so a new kind of value needs a branch before it.
        if constexpr (std::is_same_v<T, std::string>) {
          element(out, depth, "string", x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          element(out, depth, "integer", std::to_string(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          newline(out, depth);
          out += x ? "<true/>" : "<false/>";
        } else if constexpr (std::is_same_v<T, Array>) {
          newline(out, depth);
          if (x.empty()) {
            out += "<array/>";
            return;
          }
          out += "<array>";
          for (const Value& e : x) write(out, e, depth + 1);
          newline(out, depth);
          out += "</array>";
        } else {
          newline(out, depth);
          if (x.empty()) {
            out += "<dict/>";
            return;
          }
          out += "<dict>";
          for (const auto& [k, e] : x) {
            // A key and its value are siblings at the same depth, tied together only by their
            // order.
            element(out, depth + 1, "key", k);
            write(out, e, depth + 1);
          }
          newline(out, depth);
          out += "</dict>";
        }
      },
      v.get());
}

}  // namespace

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // The loop ends only if each decode of non-empty input reports a length of at least one byte.
    base::Rune r = base::DecodeRune(s);
    s.remove_prefix(r.len);
    switch (r.r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      // XML forbids a literal "]]>" in character data, so > is escaped as well.
      case '>':
        out += "&gt;";
        break;
      case '\r':
        // A reader turns a bare carriage return into a line feed.
        out += "&#xD;";
        break;
      default:
        base::AppendRune(out, xmlChar(r.r) ? r.r : 0xFFFD);
    }
  }
  return out;
}

std::string Write(const Value& root) {
  std::string out(kHeader);
  write(out, root, 1);
  out += "\n</plist>\n";
  return out;
}

}  // namespace tarnwick::web::enroll::plist
