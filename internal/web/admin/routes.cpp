// The route table: each part of the site registers its own routes here.
#include "internal/http/serve_content.h"
#include "internal/web/admin/embedded.h"
#include "internal/web/admin/server.h"
#include "internal/web/admin/updates.h"
#include "internal/web/brand/brand.h"

namespace tarnwick::web::admin {

base::Status registerRoutes(server& s) {
  TW_RETURN_IF_ERROR(registerFrame(s));
  TW_RETURN_IF_ERROR(registerSignIn(s));
  TW_RETURN_IF_ERROR(registerSettings(s));
  TW_RETURN_IF_ERROR(registerDevices(s));
  TW_RETURN_IF_ERROR(registerJobs(s));
  TW_RETURN_IF_ERROR(registerOdoo(s));
  TW_RETURN_IF_ERROR(registerPrinters(s));
  TW_RETURN_IF_ERROR(registerUpdates(s));
  // The printers, found printers, devices, jobs, Odoo and updates pages
  // register theirs here, each with a function of its own.
  return base::Ok();
}

base::Status registerFrame(server& s) {
  TW_RETURN_IF_ERROR(s.route(
      "GET /static/style.css", [](server&, http::ResponseWriter& w, http::ServerRequest& r) {
        auto css = EmbeddedFile("static/style.css");
        w.Headers().Set("Cache-Control", "public, max-age=86400");
        http::ServeContent(w, r, "style.css", base::Time{}, css.value_or(""));
      }));
  TW_RETURN_IF_ERROR(
      s.route("GET /static/", [h = brand::Handler()](server&, http::ResponseWriter& w,
                                                     http::ServerRequest& r) { h(w, r); }));
  TW_RETURN_IF_ERROR(
      s.route("GET /{$}", [](server& s, http::ResponseWriter& w, http::ServerRequest& r) {
        s.redirect(w, r, s.adminExists() ? "/printers" : "/setup");
      }));
  // Every other address: a page of the site's own (a mistyped or old link
  // leads back), not the server's bare text.
  TW_RETURN_IF_ERROR(s.route("GET /", [](server& s, http::ResponseWriter& w,
                                         http::ServerRequest& r) { s.notFound(w, r); }));
  TW_RETURN_IF_ERROR(s.route(
      "GET /healthz",
      [](server& s, http::ResponseWriter& w, http::ServerRequest& r) { healthz(*s.d.St, w, r); }));
  return base::Ok();
}

}  // namespace tarnwick::web::admin
