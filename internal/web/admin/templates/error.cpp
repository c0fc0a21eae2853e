// error: the error page; the message itself is the layout's Error and
// ErrorDetail, the page adds only the way back.
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

base::Result<html::Fragment> error(const view& v) {
  TW_ASSIGN_OR_RETURN(html::URL back, html::URL::ParsePath("/" + v.Nav));
  return html::Fragment().Add(html::Element("p").Add(html::Element("a")
                                                         .Attr("class", "button secondary")
                                                         .Attr("href", back)
                                                         .Text(v.T("action.back"))));
}

}  // namespace tarnwick::web::admin::templates
