// URL: the value of an attribute that holds an address (href, src, action,
// ...). Only the kinds of address our pages link to can be made:
//   - a path of ours: starts with one "/" (never "//" or "/\", which a
//     browser reads as another host), optionally with query and fragment;
//   - a link within the page ("#id");
//   - an https address (the enrollment link, release notes);
//   - a PNG image as a data URL (the enrollment QR code).
// Anything else (javascript:, data:text/html, http:, another scheme, a
// relative path) cannot become a URL, so an attribute that holds an address
// can never be made to run code or to point somewhere unexpected.
//
// Besides the kind, a URL never holds a control character, a space, a byte
// outside ASCII, or one of \ " ' < > ` (browsers drop tabs and newlines from
// addresses and read "\" as "/", which would change where it points).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace tarnwick::web::html {

namespace detail {

void path_is_not_one_of_ours();

constexpr bool urlByteOK(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '\\':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
      return false;
    default:
      return true;
  }
}

constexpr bool urlBytesOK(std::string_view s) {
  for (char c : s)
    if (!urlByteOK(c)) return false;
  return true;
}

constexpr bool ownPath(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  if (s.size() > 1 && (s[1] == '/' || s[1] == '\\')) return false;
  return urlBytesOK(s);
}

// A path with n "{}" placeholders that stays a path of ours whatever fills
// them: a filled placeholder never holds "/" or "\\", so only one at the
// second position (empty, it would let what follows become "//") is refused.
constexpr bool ownPathFormat(std::string_view s, size_t n) {
  if (s.substr(0, 3) == "/{}") return false;
  std::string_view rest = s;
  size_t found = 0;
  bool ok = !s.empty() && s.front() == '/';
  while (ok && !rest.empty()) {
    if (rest.starts_with("{}")) {
      ++found;
      rest.remove_prefix(2);
      continue;
    }
    ok = urlByteOK(rest.front()) && rest.front() != '{' && rest.front() != '}';
    rest.remove_prefix(1);
  }
  return ok && found == n && (s.size() < 2 || (s[1] != '/' && s[1] != '\\'));
}

// Appends part percent-encoded: every byte but ASCII letters, digits and
// - . _ ~ becomes %XX, so that it stays one component.
void appendPercentEncoded(std::string& out, std::string_view part);
inline void appendPart(std::string& out, std::string_view part) { appendPercentEncoded(out, part); }
inline void appendPart(std::string& out, int64_t part) { out += std::to_string(part); }

}  // namespace detail

class URL {
 public:
  // A path of ours written in the source, checked when the program is
  // compiled, with one "{}" for each part, which is percent-encoded:
  // URL::Path("/printers#found"), URL::Path("/printers/{}/probe", id),
  // URL::Path("/setup?lang={}", code). A "{}" right after the leading "/" is
  // refused (an empty part would make the address "//...").
  template <size_t N>
  class PathFormat {
   public:
    consteval PathFormat(const char* s) : s_(s) {  // NOLINT(google-explicit-constructor)
      if (!detail::ownPathFormat(s_, N)) detail::path_is_not_one_of_ours();
    }

   private:
    friend class URL;
    std::string_view s_;
  };

  template <class... Parts>
  [[nodiscard]] static URL Path(std::type_identity_t<PathFormat<sizeof...(Parts)>> format,
                                const Parts&... parts) {
    std::string out;
    std::string_view rest = format.s_;
    auto literal = [&] {
      size_t at = rest.find("{}");
      out += rest.substr(0, at);
      rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 2);
    };
    ((literal(), detail::appendPart(out, parts)), ...);
    literal();
    return URL(std::move(out));
  }

  // A path of ours made at run time; the error "html: "..." is not a path of
  // this server" for anything else.
  [[nodiscard]] static base::Result<URL> ParsePath(std::string_view s);

  // An absolute https address with a host ("https://host[:port][/...]",
  // scheme in any case), without user information (which would make a link
  // read as one host and lead to another); the error "html: "..." is not an
  // https address" for anything else.
  [[nodiscard]] static base::Result<URL> HTTPS(std::string_view s);

  // The PNG image png as "data:image/png;base64," and its standard base64.
  [[nodiscard]] static URL PNG(std::string_view png);

  // A link within the page to the element whose id is id: "#" and id,
  // percent-encoded.
  [[nodiscard]] static URL Anchor(std::string_view id);

  // The address as written into the attribute (before HTML escaping).
  [[nodiscard]] std::string_view String() const { return s_; }

  friend bool operator==(const URL&, const URL&) = default;

 private:
  explicit URL(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

}  // namespace tarnwick::web::html
