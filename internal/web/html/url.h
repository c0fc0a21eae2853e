// URL: the value of an attribute that holds an address (href, src, action,
// ...). Only the kinds of address our pages link to can be made:
//   - a path of ours: starts with one "/" (never "//" or "/\", which a
//     browser reads as another host), optionally with query and fragment;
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

#include <string>
#include <string_view>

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

}  // namespace detail

class URL {
 public:
  // A path of ours written in the source, checked when the program is compiled:
  // URL::Path("/printers"), URL::Path("/printers#found").
  class PathLiteral {
   public:
    consteval PathLiteral(const char* s) : s_(s) {  // NOLINT(google-explicit-constructor)
      if (!detail::ownPath(s_)) detail::path_is_not_one_of_ours();
    }

   private:
    friend class URL;
    std::string_view s_;
  };

  [[nodiscard]] static URL Path(PathLiteral p) { return URL(std::string(p.s_)); }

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

  // This URL with component appended, percent-encoded so that it stays one
  // component: every byte but ASCII letters, digits and - . _ ~ becomes %XX.
  // For the variable part of a path or a query value:
  // URL::Path("/printers/").Append(id), URL::Path("/setup?lang=").Append(code).
  [[nodiscard]] URL Append(std::string_view component) const;

  // The address as written into the attribute (before HTML escaping).
  [[nodiscard]] std::string_view String() const { return s_; }

  friend bool operator==(const URL&, const URL&) = default;

 private:
  explicit URL(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

}  // namespace tarnwick::web::html
