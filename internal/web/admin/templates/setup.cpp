// setup: the first-run setup form. Data is a setupData.
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;

namespace {

// The number has a span of its own so that it can be styled apart from the words. The space
// between them is real text, so "1." and the title do not run together when read aloud or copied.
Element step(std::string_view n, std::string_view legend) {
  return Element("legend")
      .Add(Element("span").Attr("class", "step").Text(n))
      .Text(" ")
      .Text(legend);
}

// Both password inputs of step 2 come from here and so share the same rules: required, and at
// least 10 characters before the browser submits. Neither has a value, so they are empty each time
// the page is made.
Element passwordInput(const view& v, std::string_view id, std::string_view label) {
  return Element("div")
      .Attr("class", "field")
      .Add(Element("label").Attr("for", id).Text(label))
      .Add(invalid(v, id,
                   Element("input")
                       .Attr("id", id)
                       .Attr("name", id)
                       .Attr("type", "password")
                       .Attr("minlength", 10)
                       .Attr("autocomplete", "new-password")
                       .Attr("dir", "ltr")
                       .Flag("required")));
}

}  // namespace

// Lays out language links, an introduction and one form in four numbered steps. All steps are on
// the page together and sent by a single button, so nothing is kept between them.
base::Result<Fragment> setup(const view& v) {
  TW_ASSIGN_OR_RETURN(const setupData* d, data<setupData>(v, "setup"));
  Element langs("nav");
  langs.Attr("class", "langs").Attr("aria-label", v.T("settings.lang"));
  // Each link loads the page again with another lang, for example /setup?lang=de for the code
  // "de". The links lie outside the form, so following one does not submit what has been typed.
  for (const auto& l : v.Langs) {
    Element a("a");
    a.Attr("href", html::URL::Path("/setup?lang={}", l.Code)).Attr("lang", l.Code);
    // Only the language the page is shown in gets the class "on".
    if (l.Code == v.Lang) a.Attr("class", "on");
    langs.Add(std::move(a).Text(l.Name));
  }
  // This form is put together without postForm, so the csrf field has to be added by hand.
  Element form("form");
  form.Attr("class", "card")
      .Attr("id", "setup")
      .Attr("method", "post")
      .Attr("action", html::URL::Path("/setup"))
      .Add(csrfField(v))
      .Add(formError(v, "setup"));
  // The selection starts from the site's language in the data, while the links above mark the
  // language of the view. The two can differ.
  form.Add(Element("fieldset")
               .Add(step("1.", v.T("setup.step_lang")))
               .Add(Element("div")
                        .Attr("class", "field")
                        .Add(Element("label").Attr("for", "lang").Text(v.T("settings.lang")))
                        .Add(invalid(v, "lang", langSelect(v, d->Site.Lang)))));
  // The username is filled in again from the data. Its direction is "auto" because a name may be
  // written in any script, while the passwords are fixed left to right.
  form.Add(Element("fieldset")
               .Add(step("2.", v.T("setup.step_admin")))
               .Add(Element("div")
                        .Attr("class", "field")
                        .Add(Element("label").Attr("for", "username").Text(v.T("login.username")))
                        .Add(invalid(v, "username",
                                     Element("input")
                                         .Attr("id", "username")
                                         .Attr("name", "username")
                                         .Attr("value", d->Username)
                                         .Attr("autocomplete", "username")
                                         .Attr("autocapitalize", "off")
                                         .Attr("dir", "auto")
                                         .Flag("required"))))
               .Add(passwordInput(v, "password", v.T("login.password")))
               .Add(passwordInput(v, "password2", v.T("setup.password2")))
               .Add(Element("p").Attr("class", "hint").Text(v.T("setup.password_hint"))));
  // No failure of the public side is passed here, so sitefields gets its default of null.
  form.Add(
      Element("fieldset").Add(step("3.", v.T("setup.step_domain"))).Add(sitefields(v, d->Site)));
  form.Add(Element("fieldset")
               .Add(step("4.", v.T("setup.step_acme")))
               .Add(Element("label")
                        .Attr("class", "check")
                        .Add(Element("input")
                                 .Attr("type", "checkbox")
                                 .Attr("name", "acme_staging")
                                 .Attr("value", "1")
                                 .Flag("checked", d->Site.Staging))
                        .Add(Element("span").Text(v.T("settings.staging"))))
               .Add(Element("p").Attr("class", "hint").Text(v.T("settings.staging_hint"))));
  form.Add(Element("button").Attr("type", "submit").Text(v.T("setup.submit")));
  return Fragment()
      .Add(std::move(langs))
      .Add(Element("p").Attr("class", "intro").Text(v.T("setup.intro")))
      .Add(std::move(form));
}

}  // namespace tarnwick::web::admin::templates
