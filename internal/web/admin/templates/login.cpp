// login: the sign-in form. Data is the user name typed before (text).
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;

base::Result<html::Fragment> login(const view& v) {
  TW_ASSIGN_OR_RETURN(const std::string* user, data<std::string>(v, "login"));
  return html::Fragment().Add(
      Element("form")
          .Attr("class", "card narrow")
          .Attr("method", "post")
          .Attr("action", html::URL::Path("/login"))
          .Add(csrfField(v))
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
                            .Flag("autofocus")))
          .Add(Element("div")
                   .Attr("class", "field")
                   .Add(Element("label").Attr("for", "password").Text(v.T("login.password")))
                   .Add(Element("input")
                            .Attr("id", "password")
                            .Attr("name", "password")
                            .Attr("type", "password")
                            .Attr("autocomplete", "current-password")
                            .Attr("dir", "ltr")
                            .Flag("required")))
          .Add(Element("button").Attr("type", "submit").Text(v.T("login.submit"))));
}

}  // namespace tarnwick::web::admin::templates
