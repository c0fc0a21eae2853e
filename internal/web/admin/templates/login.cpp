// login: the sign-in form. Data is the user name typed before (text).
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;

// Builds the sign-in card, which posts the user name and password to /login together with the CSRF
// field. The name typed before comes in as the view's data and is put back into its field, while
// the password input is given no value. If the view's data cannot be had as a string, that error
// is returned and no form is built.
base::Result<html::Fragment> login(const view& v) {
  TW_ASSIGN_OR_RETURN(const std::string* user, data<std::string>(v, "login"));
  // The focus goes to the first field to fill: after a refusal the user
  // name is kept and the password field is empty.
  bool kept = !user->empty();
  // "login" is both the form's id and the name under which formError is asked for the refusal, so
  // the two must stay alike. The autofocus flags take kept and its opposite, so exactly one field
  // has the focus: with "admin" kept it is the password, with an empty name the user name.
  return html::Fragment().Add(
      Element("form")
          .Attr("class", "card narrow")
          .Attr("id", "login")
          .Attr("method", "post")
          .Attr("action", html::URL::Path("/login"))
          .Add(csrfField(v))
          .Add(formError(v, "login"))
          .Add(Element("div")
                   .Attr("class", "field")
                   .Add(Element("label").Attr("for", "username").Text(v.T("login.username")))
                   .Add(Element("input")
                            .Attr("id", "username")
                            .Attr("name", "username")
                            .Attr("value", *user)
                            .Attr("autocomplete", "username")
                            .Attr("autocapitalize", "off")
                            .Attr("dir", "ltr")
                            .Flag("required")
                            .Flag("autofocus", !kept)))
          .Add(Element("div")
                   .Attr("class", "field")
                   .Add(Element("label").Attr("for", "password").Text(v.T("login.password")))
                   .Add(invalid(v, "password",
                                Element("input")
                                    .Attr("id", "password")
                                    .Attr("name", "password")
                                    .Attr("type", "password")
                                    .Attr("autocomplete", "current-password")
                                    .Attr("dir", "ltr")
                                    .Flag("required")
                                    .Flag("autofocus", kept))))
          .Add(Element("button").Attr("type", "submit").Text(v.T("login.submit"))));
}

}  // namespace tarnwick::web::admin::templates
