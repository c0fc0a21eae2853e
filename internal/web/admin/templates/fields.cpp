// The form pieces that several page templates build alike: a post form with
// its csrf field, a labelled field, a text input and the printer's language
// selection.
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

Fragment said(std::string_view text) { return html::Isolated(text); }

Element outside(std::string_view value) { return Element("bdi").Text(value); }

Element ltr(std::string_view value) { return Element("bdi").Attr("dir", "ltr").Text(value); }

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
