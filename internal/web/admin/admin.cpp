/*
 * Holds the admin site's two entry points: New builds the server object and wraps it as a handler,
 * and healthz answers from one read of the store.
 */
#include "internal/web/admin/admin.h"

#include <memory>

#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/http/status.h"
#include "internal/web/admin/server.h"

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
  // The version goes into the JSON text unescaped, so kBuildVersion must hold no quote or
  // backslash.
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(std::string(R"({"status":"ok","version":")") + std::string(base::kBuildVersion) +
                R"("})");
}

base::Result<http::Handler> New(Deps deps) {
  // A failed Make returns its error here, before any handler exists.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<server> s, server::Make(std::move(deps)));
  return http::HandlerOf(s);
}

}  // namespace tarnwick::web::admin
