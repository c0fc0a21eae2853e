// settings: the settings page's cards. Data is a settingsData.
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

// A plain card without id or form. Cards that post build their own element instead, because they
// need an anchor for the answer to land on.
Element card(std::string_view heading) {
  return Element("section").Attr("class", "card").Add(Element("h2").Text(heading));
}

// Radios with the same name in one form are a group of which the browser lets only one be chosen,
// so both access modes must pass the same name.
Element radio(std::string_view name, std::string_view value, bool checked) {
  return Element("input")
      .Attr("type", "radio")
      .Attr("name", name)
      .Attr("value", value)
      .Flag("checked", checked);
}

// The form holds the choice of mode, up to two alerts and the relay fields. The alerts are tested
// separately, so both can be shown at once.
Element accessCard(const view& v, const accessData& a) {
  // The relay choice is built ahead of the form because its address is added only when there is
  // one. It is moved in after the direct choice, which comes first on the page. A Mode that is
  // neither "direct" nor "relay" leaves both radios unchosen.
  Element relay = Element("label")
                      .Attr("class", "check")
                      .Add(radio("access_mode", "relay", a.Mode == "relay"))
                      .Add(Element("span").Text(v.T("access.relay")));
  if (!a.RelayURL.empty()) relay.Add(Element("code").Attr("dir", "ltr").Text(a.RelayURL));
  Element form = postForm(v, URL::Path("/settings/access#access"));
  form.Attr("class", "card")
      .Attr("id", "access")
      .Add(Element("h2").Text(v.T("access.title")))
      .Add(formError(v, "access"))
      .Add(Element("label")
               .Attr("class", "check")
               .Add(radio("access_mode", "direct", a.Mode == "direct"))
               .Add(Element("span").Text(v.T("access.direct"))))
      .Add(std::move(relay));
  if (a.InUse)
    form.Add(Element("div")
                 .Attr("class", "error")
                 .Attr("role", "alert")
                 .Add(Element("p").Text(v.T("access.relay_in_use"))));
  // The two names are set side by side for comparison: RelayHost is the one entered, and WrongName
  // is shown under the label for the assigned one.
  if (!a.WrongName.empty())
    form.Add(Element("div")
                 .Attr("class", "error")
                 .Attr("role", "alert")
                 .Add(Element("p").Text(v.T("relay.wrong_name")))
                 .Add(Element("dl")
                          .Attr("class", "facts")
                          .Add(Element("dt").Text(v.T("relay.host")))
                          .Add(Element("dd").Attr("dir", "ltr").Text(a.RelayHost))
                          .Add(Element("dt").Text(v.T("relay.assigned")))
                          .Add(Element("dd").Attr("dir", "ltr").Text(a.WrongName))));
  // The two relay fields with the hint that says what they are for; the
  // token field is never filled in: the stored token is not shown.
  Element fields("fieldset");
  // The last argument of invalid lists the ids of the hints that describe an input. The host has
  // relay_hint, the token has relay_hint and relay_token_state, so renaming a hint's id means
  // changing it in both places. As the token input is always empty, the line below it is the only
  // sign of whether a token is stored.
  fields.Attr("class", "relay-fields")
      .Add(Element("p")
               .Attr("class", "hint")
               .Attr("id", "relay_hint")
               .Text(v.T("relay.fields_hint")))
      .Add(Element("div")
               .Attr("class", "field")
               .Add(Element("label").Attr("for", "relay_host").Text(v.T("relay.host")))
               .Add(invalid(v, "relay_host",
                            Element("input")
                                .Attr("type", "text")
                                .Attr("id", "relay_host")
                                .Attr("name", "relay_host")
                                .Attr("dir", "ltr")
                                .Attr("autocomplete", "off")
                                .Attr("autocapitalize", "off")
                                .Attr("spellcheck", "false")
                                .Attr("value", a.RelayHost),
                            "relay_hint")))
      .Add(Element("div")
               .Attr("class", "field")
               .Add(Element("label").Attr("for", "relay_token").Text(v.T("relay.token")))
               .Add(invalid(v, "relay_token",
                            Element("input")
                                .Attr("type", "password")
                                .Attr("id", "relay_token")
                                .Attr("name", "relay_token")
                                .Attr("dir", "ltr")
                                .Attr("autocomplete", "new-password")
                                .Attr("value", ""),
                            "relay_hint relay_token_state"))
               .Add(Element("p")
                        .Attr("class", "hint")
                        .Attr("id", "relay_token_state")
                        .Text(v.T(a.TokenSet ? "relay.token_set" : "relay.token_unset"))));
  // The relay fields are added in either mode, so host and token are part of the post in direct
  // mode as well.
  return std::move(form)
      .Add(std::move(fields))
      .Add(Element("p").Attr("class", "hint").Text(v.T("access.hint")))
      .Add(Element("button").Attr("type", "submit").Text(v.T("action.save")));
}

// Shows what is known of the certificate and, separately, the last failure. The two tests are
// independent, so a certificate's facts and an error can stand in the same card.
Element certCard(const view& v, const settingsData& d) {
  Element c = card(v.T("settings.cert"));
  // The issuer "self-signed" is a fixed word that gets a translation. Any other issuer is a name
  // and is shown as it is, left to right.
  if (d.CertKnown) {
    c.Add(Element("dl")
              .Attr("class", "facts")
              .Add(Element("dt").Text(v.T("settings.cert_issuer")))
              .Add(d.Issuer == "self-signed" ? Element("dd").Text(v.T("settings.cert_self_signed"))
                                             : Element("dd").Attr("dir", "ltr").Text(d.Issuer))
              .Add(Element("dt").Text(v.T("settings.cert_expires")))
              .Add(Element("dd").Add(when(d.NotAfter))));
  } else {
    c.Add(Element("p").Attr("class", "muted").Text(v.T("settings.cert_unknown")));
  }
  if (!d.CertError.empty()) {
    // The owner's words for the failure when its text tells what happened;
    // the text itself below them, smaller, as the other cards show theirs.
    Element p("p");
    p.Text(v.T("settings.cert_error"));
    // Without v.texts there is nothing to translate with and words stays empty, as it may when
    // ownerWords has no wording for the error. The card then shows the general sentence and the
    // technical text alone.
    std::string words =
        v.texts ? ownerWords(*v.texts, v.Lang, d.CertError, {errorFrom::kCert, "", 0}) : "";
    if (!words.empty()) p.Text(" ").Add(said(words));
    Element e = Element("div")
                    .Attr("class", "error")
                    .Add(std::move(p))
                    .Add(Element("pre").Attr("dir", "ltr").Attr("class", "tech").Text(d.CertError));
    // The zero time means that no next try is set. Without this test the line would end in the
    // dash that when gives for the zero time.
    if (d.CertNextTry != base::Time{})
      e.Add(Element("p").Text(v.T("settings.cert_next_try") + " ").Add(when(d.CertNextTry)));
    c.Add(std::move(e));
  }
  return c;
}

// down is null when the public side has no failure to report, and is passed on to sitefields,
// which shows it at the port field. An unticked staging box sends no acme_staging field.
Element siteCard(const view& v, const siteForm& site, const portDown* down) {
  return postForm(v, URL::Path("/settings#site"))
      .Attr("class", "card")
      .Attr("id", "site")
      .Add(Element("h2").Text(v.T("settings.site")))
      .Add(formError(v, "site"))
      .Add(Element("div")
               .Attr("class", "field")
               .Add(Element("label").Attr("for", "lang").Text(v.T("settings.lang")))
               .Add(invalid(v, "lang", langSelect(v, site.Lang))))
      .Add(sitefields(v, site, down))
      .Add(Element("label")
               .Attr("class", "check")
               .Add(Element("input")
                        .Attr("type", "checkbox")
                        .Attr("name", "acme_staging")
                        .Attr("value", "1")
                        .Flag("checked", site.Staging))
               .Add(Element("span").Text(v.T("settings.staging"))))
      .Add(Element("p").Attr("class", "hint").Text(v.T("settings.staging_hint")))
      .Add(Element("button").Attr("type", "submit").Text(v.T("action.save")));
}

// One id serves as the id, the posted name, the target of the label and the key by which invalid
// finds the field in error.
Element passwordField(const view& v, std::string_view id, std::string_view label, bool fresh) {
  Element in("input");
  in.Attr("id", id).Attr("name", id).Attr("type", "password").Attr("dir", "ltr");
  // A new password must have at least 10 characters before the browser submits it. The current one
  // has no such limit, which would keep a shorter existing password from being sent. The
  // autocomplete values tell a password manager whether to offer a new password or fill in the
  // stored one.
  if (fresh)
    in.Attr("minlength", 10).Attr("autocomplete", "new-password");
  else
    in.Attr("autocomplete", "current-password");
  in.Flag("required");
  return Element("div")
      .Attr("class", "field")
      .Add(Element("label").Attr("for", id).Text(label))
      .Add(invalid(v, id, std::move(in)));
}

// The card's id is "password-form" because its second input already has the id "password", and an
// id may occur only once on a page. The fragment of the action and formError use the same longer
// name.
Element passwordCard(const view& v) {
  return postForm(v, URL::Path("/settings/password#password-form"))
      .Attr("class", "card")
      .Attr("id", "password-form")
      .Add(Element("h2").Text(v.T("settings.password")))
      .Add(formError(v, "password-form"))
      .Add(passwordField(v, "current", v.T("settings.current_password"), false))
      .Add(passwordField(v, "password", v.T("settings.new_password"), true))
      .Add(passwordField(v, "password2", v.T("setup.password2"), true))
      .Add(Element("p").Attr("class", "hint").Text(v.T("settings.password_hint")))
      .Add(Element("button").Attr("type", "submit").Text(v.T("settings.password_submit")));
}

}  // namespace

// Adds the cards in a fixed order, each with its own form and save button where it has one, so
// saving one card does not post the fields of another.
base::Result<Fragment> settings(const view& v) {
  TW_ASSIGN_OR_RETURN(const settingsData* d, data<settingsData>(v, "settings"));
  Fragment f;
  f.Add(accessCard(v, d->Access));
  // Updates is a std::any: the cast gives null when it is empty or holds another type, and the
  // page then simply has no updates card. Unlike the page's own data, this is not an error.
  if (const auto* u = std::any_cast<updatesData>(&d->Updates)) f.Add(updatesCard(v, *u));
  f.Add(certCard(v, *d));
  // The optional failure is handed over as a pointer into d, with null for none. It is valid as
  // long as the view's data is.
  f.Add(siteCard(v, d->Site, d->Down ? &*d->Down : nullptr));
  f.Add(passwordCard(v));
  // An empty server id leaves out the whole line, label included.
  if (!d->ServerID.empty()) {
    f.Add(Element("p")
              .Attr("class", "hint")
              .Text(v.T("settings.server_id"))
              .Text(" ")
              .Add(Element("code").Attr("dir", "ltr").Text(d->ServerID)));
  }
  // The font names are proper names and stay untranslated and left to right. Only the separator
  // between them depends on the page's language.
  f.Add(Element("p")
            .Attr("class", "hint fonts")
            .Text(v.T("settings.font_license"))
            .Text(" ")
            .Add(Element("a")
                     .Attr("href", URL::Path("/static/OFL.txt"))
                     .Attr("dir", "ltr")
                     .Text("Scheherazade New"))
            .Text(namesSeparator(v.Lang))
            .Add(Element("a")
                     .Attr("href", URL::Path("/static/OFL-PlusJakartaSans.txt"))
                     .Attr("dir", "ltr")
                     .Text("Plus Jakarta Sans")));
  return f;
}

}  // namespace tarnwick::web::admin::templates
