// The names of elements and attributes. They are checked when the program is
// compiled (consteval constructors taking literals), so a page can neither
// take an element or attribute name from outside input nor use a name whose
// value would be code or an address:
//   - TagName refuses the elements whose content is not HTML text (script,
//     style: use Style(Trusted)) and base, which would move every relative
//     address of the page;
//   - AttrName, for text and flag values, refuses event handlers (on...),
//     style, srcdoc, srcset and every attribute that holds an address;
//   - URLAttrName accepts only the attributes that hold an address (href,
//     src, action, formaction, poster, cite), which take a URL value.
// A refused name stops the compilation at a call to one of the functions
// named after the reason below.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::web::html {

namespace detail {

// Not constexpr on purpose: reaching one of them inside a consteval check is
// what makes the compiler refuse the name, and its name says why.
void element_name_not_allowed();
void attribute_name_not_allowed_for_text();
void attribute_name_does_not_take_a_url();

// Lower-case letters, digits and (for attributes) "-", starting with a letter.
constexpr bool plainName(std::string_view s, bool dash) {
  if (s.empty() || s.front() < 'a' || s.front() > 'z') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (dash && c == '-');
    if (!ok) return false;
  }
  return true;
}

template <size_t N>
constexpr bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (std::string_view x : set)
    if (s == x) return true;
  return false;
}

inline constexpr std::array<std::string_view, 6> kURLAttrs = {"href",       "src",    "action",
                                                              "formaction", "poster", "cite"};
// Attributes that hold code, style, an address in a form other than one URL,
// or that change how the page is read.
inline constexpr std::array<std::string_view, 14> kRefusedAttrs = {
    "style", "srcdoc",   "srcset",   "data",   "background", "ping",    "manifest",
    "xmlns", "codebase", "longdesc", "usemap", "archive",    "classid", "http-equiv"};
inline constexpr std::array<std::string_view, 3> kRefusedElements = {"script", "style", "base"};
inline constexpr std::array<std::string_view, 13> kVoidElements = {
    "area", "br",   "col",    "embed", "hr",  "img",  "input",
    "link", "meta", "source", "track", "wbr", "param"};
// Containers written with each child on a line of its own. Elsewhere children
// follow each other directly, so that no white space appears between inline
// content that was not asked for.
inline constexpr std::array<std::string_view, 21> kBlockElements = {
    "html",    "head",    "body",  "header", "main",     "footer", "nav",
    "section", "article", "aside", "form",   "fieldset", "table",  "thead",
    "tbody",   "tfoot",   "tr",    "ul",     "ol",       "dl",     "select"};

}  // namespace detail

class TagName {
 public:
  consteval TagName(const char* s) : s_(s) {  // NOLINT(google-explicit-constructor)
    if (!detail::plainName(s_, false) || detail::oneOf(s_, detail::kRefusedElements))
      detail::element_name_not_allowed();
    void_ = detail::oneOf(s_, detail::kVoidElements);
    block_ = detail::oneOf(s_, detail::kBlockElements);
  }
  [[nodiscard]] constexpr std::string_view View() const { return s_; }
  // A void element (img, input, meta ...) has no content and no end tag.
  [[nodiscard]] constexpr bool Void() const { return void_; }
  // Written with each child on a line of its own.
  [[nodiscard]] constexpr bool Block() const { return block_; }

 private:
  friend class Element;
  struct Unchecked {};
  constexpr TagName(std::string_view s, Unchecked) : s_(s) {}

  std::string_view s_;
  bool void_ = false;
  bool block_ = false;
};

class AttrName {
 public:
  consteval AttrName(const char* s) : s_(s) {  // NOLINT(google-explicit-constructor)
    if (!detail::plainName(s_, true) || s_.starts_with("on") ||
        detail::oneOf(s_, detail::kURLAttrs) || detail::oneOf(s_, detail::kRefusedAttrs))
      detail::attribute_name_not_allowed_for_text();
  }
  [[nodiscard]] constexpr std::string_view View() const { return s_; }

 private:
  std::string_view s_;
};

class URLAttrName {
 public:
  consteval URLAttrName(const char* s) : s_(s) {  // NOLINT(google-explicit-constructor)
    if (!detail::oneOf(s_, detail::kURLAttrs)) detail::attribute_name_does_not_take_a_url();
  }
  [[nodiscard]] constexpr std::string_view View() const { return s_; }

 private:
  std::string_view s_;
};

}  // namespace tarnwick::web::html
