// Element and Fragment: the builder every page of ours is written with.
//
//   html::Element("a").Attr("href", html::URL::Path("/printers")).Text("Printers")
//
// Text and attribute values are escaped when they are added (& < > " ' become
// entities, NUL and every byte of invalid UTF-8 become U+FFFD); attribute
// values are always double-quoted; attributes that hold an address take only
// a URL; element and attribute names are checked when the program is
// compiled (names.h). The one way to write markup unchanged is Trusted, which
// only constants of the program can be. So a page written with these types
// cannot forget to escape, whatever its data.
//
// An element is built first and then added to its parent, which keeps its
// rendered form: adding copies (or moves) the child as it is at that moment.
// Elements in kBlockElements (html, head, body, main, form, table, ...) are
// written with a newline after the start tag and after each child; all others
// with their children side by side.
//
// Values of these types are ordinary values: no sharing, no locking; one
// thread builds one page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/html/names.h"
#include "internal/web/html/trusted.h"
#include "internal/web/html/url.h"

namespace tarnwick::web::html {

class Element;
class Fragment;
Fragment Isolated(std::string_view text);

// A run of siblings without an element around them: what a helper that makes
// several elements (a list of banners, a group of form fields) returns.
class Fragment {
 public:
  Fragment() = default;

  Fragment& Text(std::string_view text) &;
  Fragment& Add(const Element& child) &;
  Fragment& Add(Element&& child) &;
  Fragment& Add(const Fragment& siblings) &;
  Fragment& Add(Trusted markup) &;

  Fragment&& Text(std::string_view text) && { return std::move(Text(text)); }
  Fragment&& Add(const Element& child) && { return std::move(Add(child)); }
  Fragment&& Add(Element&& child) && { return std::move(Add(std::move(child))); }
  Fragment&& Add(const Fragment& siblings) && { return std::move(Add(siblings)); }
  Fragment&& Add(Trusted markup) && { return std::move(Add(markup)); }

  [[nodiscard]] bool Empty() const { return parts_.empty(); }
  // The siblings one after the other.
  [[nodiscard]] std::string Render() const;

 private:
  friend class Element;
  friend Fragment Isolated(std::string_view text);
  std::vector<std::string> parts_;  // each child, already safe HTML
};

class Element {
 public:
  explicit Element(TagName tag) : tag_(tag) {}

  // name="value", the value escaped.
  Element& Attr(AttrName name, std::string_view value) &;
  // name="123".
  Element& Attr(AttrName name, int64_t value) &;
  // An attribute holding an address: href="/printers".
  Element& Attr(URLAttrName name, const URL& url) &;
  // A boolean attribute (required, checked, selected, disabled ...): written
  // as the bare name when on, left out when off.
  Element& Flag(AttrName name, bool on = true) &;

  // Content. A void element (img, input, meta ...) takes none: adding to one
  // is a programming error and stops the program.
  Element& Text(std::string_view text) &;
  Element& Add(const Element& child) &;
  Element& Add(Element&& child) &;
  Element& Add(const Fragment& siblings) &;
  Element& Add(Trusted markup) &;

  Element&& Attr(AttrName name, std::string_view value) && { return std::move(Attr(name, value)); }
  Element&& Attr(AttrName name, int64_t value) && { return std::move(Attr(name, value)); }
  Element&& Attr(URLAttrName name, const URL& url) && { return std::move(Attr(name, url)); }
  Element&& Flag(AttrName name, bool on = true) && { return std::move(Flag(name, on)); }
  Element&& Text(std::string_view text) && { return std::move(Text(text)); }
  Element&& Add(const Element& child) && { return std::move(Add(child)); }
  Element&& Add(Element&& child) && { return std::move(Add(std::move(child))); }
  Element&& Add(const Fragment& siblings) && { return std::move(Add(siblings)); }
  Element&& Add(Trusted markup) && { return std::move(Add(markup)); }

  // The element, its attributes in the order they were added, and its content.
  [[nodiscard]] std::string Render() const;

 private:
  friend Element Style(Trusted css);
  Element(TagName tag, std::vector<std::string> parts) : tag_(tag), parts_(std::move(parts)) {}
  void content();  // refuses content for a void element
  // A tag the checked names refuse, for the builder's own use (Style).
  static TagName uncheckedTag(std::string_view name) { return {name, TagName::Unchecked{}}; }

  TagName tag_;
  std::string attrs_;               // " name=\"value\"..." already escaped
  std::vector<std::string> parts_;  // each child, already safe HTML
};

// text, escaped, with each run between a Unicode isolate (LRI U+2066, RLI
// U+2067, FSI U+2068) and its closing PDI (U+2069) written as a bdi element:
// <bdi dir="ltr">, <bdi dir="rtl"> and a plain <bdi> (whose direction comes
// from its own first letter). The controls themselves are left out. So a
// translated text marks an address or a name as a run of its own in the
// catalogue, and the page gets an element that styles and tests can reach.
// Runs nest; a PDI without an opener is dropped, and a run that the text
// never closes ends with it.
[[nodiscard]] Fragment Isolated(std::string_view text);

// A <style> element holding css unchanged.
[[nodiscard]] Element Style(Trusted css);

// A whole HTML5 document: "<!DOCTYPE html>", a newline, root and a newline.
[[nodiscard]] std::string Document(const Element& root);

}  // namespace tarnwick::web::html
