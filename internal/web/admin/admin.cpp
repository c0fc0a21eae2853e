#include "internal/web/admin/admin.h"

#include <memory>

#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/http/mux.h"
#include "internal/http/status.h"

namespace tarnwick::web::admin {

void healthz(store::Settings& st, http::ResponseWriter& w, http::ServerRequest&) {
  w.Headers().Set("Cache-Control", "no-store");
  // Reading one setting shows that the database still answers.
  auto lang = st.GetSetting("lang");
  if (!lang) {
    base::log::Error("admin: healthz: store", {{"err", lang.error()}});
    http::Error(w, R"({"status":"store unavailable"})", http::kStatusServiceUnavailable);
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(std::string(R"({"status":"ok","version":")") + std::string(base::kBuildVersion) +
                R"("})");
}

http::Handler New(Deps deps) {
  auto mux = std::make_shared<http::ServeMux>();
  store::Store* st = deps.St;
  // The patterns are fixed and valid; a failure here is a programming error
  // that the handler's tests catch.
  (void)mux->Handle("GET /healthz",
                    [st](http::ResponseWriter& w, http::ServerRequest& r) { healthz(*st, w, r); });
  return http::HandlerOf(mux);
}

}  // namespace tarnwick::web::admin
