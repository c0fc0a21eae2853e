// The admin UI's HTTP handler and the record of what it depends on.
//
// This build answers only the health check: GET /healthz reports the
// server's status and version to the update finisher and to the
// healthcheck command. Every other path is not found.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/discovery/watcher.h"
#include "internal/http/response.h"
#include "internal/store/store.h"
#include "internal/update/updater.h"

namespace tarnwick::web::admin {

// The public certificate as the certificate card shows it.
struct CertInfo {
  base::Time notAfter{};
  std::string issuer;
  base::Error err;
};

// What the admin UI works with; the server fills every field. The
// callbacks are called from request threads and never block.
struct Deps {
  // The store; must outlive the handler.
  store::Store* St = nullptr;
  // The public certificate's expiry, issuer and last error.
  std::function<CertInfo()> TLS;
  // The LAN address, for enrollment links when public_host is empty.
  std::string PublicHost;
  // The public port when public_port is unset.
  int PublicPort = 8443;
  // After setup, the site settings or the access mode were saved.
  std::function<void()> OnSettingsChanged;
  // After an Odoo link was saved.
  std::function<void()> OnOdooChanged;
  // Whether the relay refused this server's relay name as taken.
  std::function<bool()> RelayInUse;
  // The discovery watcher; must outlive the handler.
  discovery::Watcher* Discovery = nullptr;
  // The updater; must outlive the handler.
  update::Updater* Updates = nullptr;
};

// The admin UI's handler. Safe to call from any number of request threads.
[[nodiscard]] http::Handler New(Deps deps);

// The health answer: 200 {"status":"ok","version":"2.2.0"} while the store
// answers, 503 {"status":"store unavailable"} otherwise.
void healthz(store::Settings& st, http::ResponseWriter& w, http::ServerRequest& r);

}  // namespace tarnwick::web::admin
