// odoo: one form per Odoo link and one for a new link. The token field is
// always empty: the token is never sent back to the browser. Data is an
// odooData.
#include "internal/base/time.h"
#include "internal/url/uri.h"
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/records.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

// A labelled input named name, marked when the error is about it; more sets
// its other attributes.
template <typename More>
Element field(const view& v, const odooRow& l, std::string_view name, std::string_view label,
              More more, std::string_view hint = {}) {
  std::string id = odooFieldID(l.ID, name);
  Element input("input");
  input.Attr("id", id).Attr("name", name);
  more(input);
  return formField(label, id, invalid(v, id, std::move(input)), hint);
}

// The fields of a link, the same in every form.
Fragment linkFields(const view& v, const odooRow& l) {
  return Fragment()
      .Add(field(
          v, l, "name", v.T("odoo.name"),
          [&](Element& e) { e.Attr("value", l.Name).Attr("maxlength", 100).Flag("required"); }))
      .Add(field(v, l, "url", v.T("odoo.url"),
                 [&](Element& e) {
                   e.Attr("value", l.URL)
                       .Attr("placeholder", "https://odoo.example.com")
                       .Attr("inputmode", "url")
                       .Attr("autocapitalize", "off")
                       .Attr("spellcheck", "false")
                       .Attr("dir", "ltr")
                       .Flag("required");
                 }))
      .Add(field(
          v, l, "database", v.T("odoo.database"),
          [&](Element& e) {
            e.Attr("value", l.Database).Attr("autocapitalize", "off").Attr("dir", "ltr");
          },
          v.T("odoo.database_hint")))
      // Always empty: the stored token never goes back to the browser.
      .Add(field(
          v, l, "token", v.T("odoo.token"),
          [&](Element& e) {
            e.Attr("type", "password")
                .Attr("value", "")
                .Attr("autocomplete", "new-password")
                .Attr("dir", "ltr");
            if (l.HasToken) e.Attr("placeholder", "••• " + v.T("odoo.token_set"));
          },
          v.T(l.HasToken       ? "odoo.token_keep"
              : l.TokenDropped ? "odoo.token_again"
                               : "odoo.token_hint")))
      .Add(field(v, l, "site", v.T("odoo.site"),
                 [&](Element& e) {
                   e.Attr("value", l.Site).Attr("autocapitalize", "off").Attr("dir", "ltr");
                 }))
      .Add(Element("label")
               .Attr("class", "check")
               .Add(Element("input")
                        .Attr("type", "checkbox")
                        .Attr("name", "enabled")
                        .Attr("value", "1")
                        .Flag("checked", l.Enabled))
               .Add(Element("span").Text(v.T("odoo.enabled"))));
}

Element linkForm(const view& v, const odooRow& l, std::string_view once) {
  // Posts to its own card's anchor, where a refusal is shown.
  return Element("form")
      .Attr("class", "card odoo-link")
      .Attr("id", odooFormID(l.ID))
      .Attr("method", "post")
      .Attr("action", URL::Path("/odoo#odoo-{}", l.ID))
      .Add(csrfField(v))
      .Add(Element("input").Attr("type", "hidden").Attr("name", "id").Attr("value", l.ID))
      .Add(onceField(once));
}

// A stored time (RFC 3339) as the other pages show times; a text that does
// not read as one, as it is.
Element storedTime(const std::string& stored) {
  if (stored.empty()) return Element("span").Text("—");
  auto t = base::ParseRFC3339(stored);
  if (!t) return Element("span").Attr("dir", "ltr").Text(stored);
  return when(*t);
}

// The last failure: what it means for the owner, when its text tells, and
// the text itself under it, smaller and isolated.
Element lastError(const view& v, const odooRow& l) {
  Element dd("dd");
  if (l.LastError.empty()) return std::move(dd.Text("—"));
  std::string host = l.URL;
  if (auto u = url::ParseURI(l.URL); u && !u->Hostname().empty()) host = u->Hostname();
  std::string words =
      v.texts ? ownerWords(*v.texts, v.Lang, l.LastError, {errorFrom::kOdoo, host, 0}) : "";
  if (!words.empty()) dd.Add(Element("p").Attr("class", "owner-words").Add(said(words)));
  return std::move(
      dd.Add(Element("code").Attr("dir", "ltr").Attr("class", "tech").Text(l.LastError)));
}

}  // namespace

base::Result<Fragment> odoo(const view& v) {
  TW_ASSIGN_OR_RETURN(const odooData* d, data<odooData>(v, "odoo"));
  Fragment f;
  f.Add(Element("p").Attr("class", "hint").Text(v.T("odoo.hint")));
  for (const odooRow& l : d->Links) {
    f.Add(linkForm(v, l, "")
              .Add(Element("h2").Add(outside(l.Name)))
              .Add(formError(v, odooFormID(l.ID)))
              .Add(Element("dl")
                       .Attr("class", "facts")
                       .Add(Element("dt").Text(v.T("odoo.last_ok")))
                       .Add(Element("dd").Add(storedTime(l.LastOK)))
                       .Add(Element("dt").Text(v.T("odoo.last_error")))
                       .Add(lastError(v, l)))
              .Add(linkFields(v, l))
              .Add(Element("button").Attr("type", "submit").Text(v.T("action.save"))));
  }
  odooRow fresh = d->New;
  fresh.ID = 0;
  f.Add(linkForm(v, fresh, d->Once)
            .Add(Element("h2").Text(v.T("odoo.new")))
            .Add(formError(v, odooFormID(0)))
            .Add(linkFields(v, fresh))
            .Add(Element("button").Attr("type", "submit").Text(v.T("action.add"))));
  return f;
}

}  // namespace tarnwick::web::admin::templates
