// The form pieces that several page templates build alike: a post form with
// its csrf field, a labelled field, a text input and the printer's language
// selection.
#include "internal/base/time.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

bool portChar(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return portChar(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hostEnd(char c) { return alnum(c) || c == ']' || c == '.'; }

// The start of the host's last label before a port at i: "200" of
// "[fd00::200]:9100", "200" of "192.168.100.200:9100", "com" of
// "printer.example.com:631".
size_t lastLabel(std::string_view text, size_t i) {
  size_t j = i;
  if (j > 0 && text[j - 1] == ']') j--;
  while (j > 0 && alnum(text[j - 1])) j--;
  return j;
}

}  // namespace

// text with the port of each address (":9100" after a host) in a span that
// never breaks, together with the host's last label: a narrow cell may
// break an address inside its host, after a dot or a colon, never in its
// port nor just before it (a line that starts with "]:9100" or ":9100").
Fragment withWholePorts(std::string_view text) {
  Fragment f;
  size_t from = 0;
  for (size_t i = 1; i + 1 < text.size(); i++) {
    if (text[i] != ':' || !hostEnd(text[i - 1]) || !portChar(text[i + 1])) continue;
    size_t end = i + 1;
    while (end < text.size() && portChar(text[end])) end++;
    if (end - i - 1 > 5) continue;
    // Inside an IPv6 address one such group can follow another: the label
    // before is then already in the last span.
    size_t start = std::max(lastLabel(text, i), from);
    f.Text(text.substr(from, start - from));
    f.Add(Element("span").Attr("class", "port").Text(text.substr(start, end - start)));
    from = end;
    i = end - 1;
  }
  f.Text(text.substr(from));
  return f;
}

Fragment said(std::string_view text) { return html::Isolated(text); }

Element outside(std::string_view value) { return Element("bdi").Text(value); }

Element ltr(std::string_view value) { return Element("bdi").Attr("dir", "ltr").Text(value); }

Element when(base::Time t) {
  if (t == base::Time{}) return Element("span").Text("—");
  return Element("time")
      .Attr("class", "when")
      .Attr("dir", "ltr")
      .Attr("datetime", base::FormatRFC3339(t))
      .Text(fmtTime(t));
}

Element errorBlock(const view& v, std::string_view form) {
  Element err("div");
  err.Attr("class", "error").Attr("role", "alert");
  if (!form.empty()) err.Attr("id", std::string(form) + "-error");
  err.Add(Element("p").Add(said(v.Error)));
  if (!v.ErrorDetail.empty()) err.Add(Element("pre").Attr("dir", "ltr").Text(v.ErrorDetail));
  return err;
}

Fragment formError(const view& v, std::string_view form) {
  Fragment f;
  if (!v.Error.empty() && v.ErrorForm == form) f.Add(errorBlock(v, form));
  return f;
}

Fragment formNotice(const view& v, std::string_view form) {
  Fragment f;
  if (!v.Notice.empty() && !form.empty() && v.NoticeForm == form)
    f.Add(Element("p")
              .Attr("class", "notice")
              .Attr("role", "status")
              .Attr("id", std::string(form) + "-notice")
              .Add(said(v.Notice)));
  return f;
}

Fragment formOutcome(const view& v, std::string_view form) {
  return Fragment().Add(formError(v, form)).Add(formNotice(v, form));
}

Element invalid(const view& v, std::string_view id, Element input, std::string_view describedBy) {
  bool bad = !v.Error.empty() && !v.ErrorForm.empty() && v.ErrorField == id;
  std::string by = bad ? v.ErrorForm + "-error" : "";
  if (!describedBy.empty()) by += (by.empty() ? "" : " ") + std::string(describedBy);
  if (bad) input.Attr("aria-invalid", "true");
  if (!by.empty()) input.Attr("aria-describedby", by);
  return input;
}

Element forKinds(std::string_view kinds, Element block) {
  return Element("div").Attr("class", "for-kind " + std::string(kinds)).Add(std::move(block));
}

Element postForm(const view& v, URL action) {
  return Element("form").Attr("method", "post").Attr("action", action).Add(csrfField(v));
}

Fragment onceField(std::string_view token) {
  Fragment f;
  if (!token.empty())
    f.Add(Element("input").Attr("type", "hidden").Attr("name", "once").Attr("value", token));
  return f;
}

Element formField(std::string_view label, std::string_view id, Element input,
                  std::string_view hint) {
  Element div("div");
  div.Attr("class", "field")
      .Add(Element("label").Attr("for", id).Text(label))
      .Add(std::move(input));
  if (!hint.empty()) div.Add(Element("p").Attr("class", "hint").Add(said(hint)));
  return div;
}

Element textInput(std::string_view id, std::string_view value, bool ltr) {
  Element in("input");
  in.Attr("id", id).Attr("name", id).Attr("value", value);
  if (ltr) in.Attr("dir", "ltr").Attr("autocapitalize", "off").Attr("spellcheck", "false");
  return in;
}

Element option(std::string_view value, std::string_view label, std::string_view selected) {
  return Element("option").Attr("value", value).Flag("selected", value == selected).Text(label);
}

Element printerLanguageSelect(const view& v, std::string_view selected) {
  Element sel("select");
  sel.Attr("id", "language").Attr("name", "language");
  for (std::string_view l : {"pdf", "zpl"})
    sel.Add(option(l, v.T("lang." + std::string(l)), selected));
  return sel;
}

}  // namespace tarnwick::web::admin::templates
