/*
 * Turns elements, attributes and text into HTML, escaping as each piece is added. Fragments and
 * elements hold finished strings in parts_, and an element also keeps its written attributes in
 * attrs_; Render joins them. A child is rendered when it is added, so later changes to it do not
 * reach its parent. Trusted markup is copied without escaping.
 */
#include "internal/web/html/element.h"

#include <cstdio>
#include <cstdlib>

#include "internal/web/html/escape.h"

namespace tarnwick::web::html {

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  detail::AppendEscaped(out, s);
  return out;
}

constexpr std::string_view kLRI = "\u2066", kRLI = "\u2067", kFSI = "\u2068", kPDI = "\u2069";

// The isolate control at the start of s: 1 LRI, 2 RLI, 3 FSI, 4 PDI, 0 none.
// All four are three bytes in UTF-8.
int isolateAt(std::string_view s) {
  if (s.starts_with(kLRI)) return 1;
  if (s.starts_with(kRLI)) return 2;
  if (s.starts_with(kFSI)) return 3;
  if (s.starts_with(kPDI)) return 4;
  return 0;
}

// Writes text up to the PDI that closes the run it is in (or its end) into
// out, and returns what follows that PDI. depth 0 is the text outside any run.
std::string_view isolated(std::string_view text, int depth, std::string& out) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size();) {
    // All four controls start with the byte 0xE2 in UTF-8, so other bytes skip the longer
    // comparison.
    int c = text[i] == '\xe2' ? isolateAt(text.substr(i)) : 0;
    if (c == 0) {
      i++;
      continue;
    }
    detail::AppendEscaped(out, text.substr(plain, i - plain));
    std::string_view rest = text.substr(i + 3);
    if (c == 4) {
      if (depth > 0) return rest;
      // A PDI with no open run is dropped: the plain text resumes after its three bytes.
      plain = i = i + 3;
      continue;
    }
    out += c == 1 ? "<bdi dir=\"ltr\">" : c == 2 ? "<bdi dir=\"rtl\">" : "<bdi>";
    // A run that is never closed takes the rest of the text and returns nothing, and its bdi is
    // still closed below.
    rest = isolated(rest, depth + 1, out);
    out += "</bdi>";
    text = rest;
    plain = i = 0;
  }
  detail::AppendEscaped(out, text.substr(plain));
  return {};
}

}  // namespace

Fragment Isolated(std::string_view text) {
  Fragment f;
  // The text becomes a single part, so a block element that takes this fragment puts no line
  // breaks inside it.
  f.parts_.emplace_back();
  isolated(text, 0, f.parts_.back());
  return f;
}

Fragment& Fragment::Text(std::string_view text) & {
  parts_.push_back(escaped(text));
  return *this;
}

Fragment& Fragment::Add(const Element& child) & {
  parts_.push_back(child.Render());
  return *this;
}

Fragment& Fragment::Add(Element&& child) & {
  parts_.push_back(child.Render());
  return *this;
}

Fragment& Fragment::Add(const Fragment& siblings) & {
  // The parts stay separate instead of being joined, so a block element can later put each on its
  // own line.
  parts_.insert(parts_.end(), siblings.parts_.begin(), siblings.parts_.end());
  return *this;
}

Fragment& Fragment::Add(Trusted markup) & {
  parts_.emplace_back(markup.View());
  return *this;
}

std::string Fragment::Render() const {
  std::string out;
  for (const std::string& p : parts_) out += p;
  return out;
}

Element& Element::Attr(AttrName name, std::string_view value) & {
  attrs_ += ' ';
  attrs_ += name.View();
  attrs_ += "=\"";
  detail::AppendEscaped(attrs_, value);
  attrs_ += '"';
  return *this;
}

Element& Element::Attr(AttrName name, int64_t value) & {
  // The temporary string lives until the call returns, by which time its text has been copied into
  // attrs_.
  return Attr(name, std::string_view(std::to_string(value)));
}

Element& Element::Attr(URLAttrName name, const URL& url) & {
  attrs_ += ' ';
  attrs_ += name.View();
  attrs_ += "=\"";
  // A URL holds no quote or angle bracket; "&" (in a query) still needs escaping.
  detail::AppendEscaped(attrs_, url.String());
  attrs_ += '"';
  return *this;
}

Element& Element::Flag(AttrName name, bool on) & {
  if (on) {
    attrs_ += ' ';
    attrs_ += name.View();
  }
  return *this;
}

// Called before a part is added, so a void element such as img or meta stops the program even when
// the content is empty.
void Element::content() {
  if (tag_.Void()) {
    // The names are fixed in the source: this is a programming error.
    std::fprintf(stderr, "html: <%.*s> is a void element and takes no content\n",
                 static_cast<int>(tag_.View().size()), tag_.View().data());
    std::abort();
  }
}

Element& Element::Text(std::string_view text) & {
  content();
  parts_.push_back(escaped(text));
  return *this;
}

Element& Element::Add(const Element& child) & {
  content();
  parts_.push_back(child.Render());
  return *this;
}

Element& Element::Add(Element&& child) & {
  content();
  parts_.push_back(child.Render());
  return *this;
}

Element& Element::Add(const Fragment& siblings) & {
  content();
  parts_.insert(parts_.end(), siblings.parts_.begin(), siblings.parts_.end());
  return *this;
}

Element& Element::Add(Trusted markup) & {
  content();
  parts_.emplace_back(markup.View());
  return *this;
}

std::string Element::Render() const {
  std::string out;
  // A size hint for one allocation. The 5 stands for "<", ">", "</" and ">", and each part gets
  // one more byte for a line feed.
  size_t size = 2 * tag_.View().size() + attrs_.size() + 5;
  for (const std::string& p : parts_) size += p.size() + 1;
  out.reserve(size);
  out += '<';
  out += tag_.View();
  out += attrs_;
  out += '>';
  if (tag_.Void()) return out;
  // Line breaks go just into block elements that have parts. In an inline element they would show
  // up as spaces, and an empty block stays on one line.
  bool block = tag_.Block() && !parts_.empty();
  if (block) out += '\n';
  for (const std::string& p : parts_) {
    out += p;
    if (block) out += '\n';
  }
  out += "</";
  out += tag_.View();
  out += '>';
  return out;
}

Element Style(Trusted css) {
  // uncheckedTag is needed because the public constructor refuses "style". The CSS is not escaped,
  // since browsers do not decode character references inside a style element.
  return Element(Element::uncheckedTag("style"), {std::string(css.View())});
}

std::string Document(const Element& root) { return "<!DOCTYPE html>\n" + root.Render() + "\n"; }

}  // namespace tarnwick::web::html
