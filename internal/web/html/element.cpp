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

}  // namespace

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
  size_t size = 2 * tag_.View().size() + attrs_.size() + 5;
  for (const std::string& p : parts_) size += p.size() + 1;
  out.reserve(size);
  out += '<';
  out += tag_.View();
  out += attrs_;
  out += '>';
  if (tag_.Void()) return out;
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
  return Element(Element::uncheckedTag("style"), {std::string(css.View())});
}

std::string Document(const Element& root) { return "<!DOCTYPE html>\n" + root.Render() + "\n"; }

}  // namespace tarnwick::web::html
