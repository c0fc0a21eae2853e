// The admin UI: the LAN-only web site on which the administrator sets the
// server up, signs in and manages it, and the record of what it depends on.
//
// New builds the site once at start-up; its handler answers only clients on
// the local network, sets the security headers on every answer, limits
// request bodies to 1 MiB, and routes to the pages (setup, sign-in, settings,
// and the pages other parts register) and to /healthz, which reports the
// server's status and version to the update finisher and to the healthcheck
// command.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/devices/service.h"
#include "internal/discovery/watcher.h"
#include "internal/http/response.h"
#include "internal/model/printer.h"
#include "internal/printers/ipp.h"
#include "internal/store/site_settings.h"
#include "internal/store/store.h"
#include "internal/update/updater.h"

namespace tarnwick::web::admin {

// The public certificate as the certificate card shows it.
struct CertInfo {
  base::Time notAfter{};
  std::string issuer;
  base::Error err;
  // When the next attempt is made while err is pending; zero when unknown.
  base::Time nextTry{};
};

// Whether the public side serves phones.
struct PublicSide {
  // False while its listener could not be opened (see Error).
  bool Serving = true;
  // The port it was to listen on, while not serving.
  int Port = 0;
  // Why it is not serving, as the system said it.
  std::string Error;
};

// What one device's jobs that have not printed yet hold of the spool disk.
struct DeviceSpool {
  int64_t DeviceID = 0;
  int64_t Held = 0;   // bytes
  int64_t Share = 0;  // bytes it may hold
  bool Over = false;  // its new jobs are refused until some have printed
};

// What a printer last said of itself, as the phones are told it.
struct PrinterCondition {
  // It answered, or could not be reached; printers that cannot tell (raw
  // sockets, the system's spooler) are never known.
  bool Known = false;
  // It says it is stopped, or it could not be reached.
  bool Stopped = false;
  // Its printer-state-reasons ("media-empty-error"), "none" left out;
  // printers::kOfflineReport when it could not be reached.
  std::vector<std::string> Reasons;
};

// What the admin UI works with; the server fills every field. The
// callbacks are called from request threads and never block.
struct Deps {
  // The store; must outlive the handler.
  store::Store* St = nullptr;
  // The device service (enrollment links); must outlive the handler.
  const devices::Service* Devices = nullptr;
  // The public certificate's expiry, issuer and last error.
  std::function<CertInfo()> TLS;
  // The public side's state; every signed-in page tells while it does not
  // serve. May be absent (then it serves).
  std::function<PublicSide()> Public;
  // The LAN address, for enrollment links when public_host is empty.
  std::string PublicHost;
  // The public port when public_port is unset.
  int PublicPort = 8443;
  // The ports the server listens on besides the public one (the admin and
  // the ACME challenge ports), which the public port may not take.
  store::ReservedPorts Reserved;
  // After setup, the site settings or the access mode were saved.
  std::function<void()> OnSettingsChanged;
  // After an Odoo link was saved.
  std::function<void()> OnOdooChanged;
  // This server's relay-assigned host name, empty when there is none; may be
  // absent (then there is none).
  std::function<std::string()> RelayHost;
  // Whether the relay refused this server's relay name as taken; may be
  // absent (then false).
  std::function<bool()> RelayInUse;
  // The relay host name the relay last assigned when it differs from the
  // relay_host setting (the tunnel is refused then); empty otherwise; may
  // be absent.
  std::function<std::string()> RelayWrongName;
  // The devices' use of the spool (the devices page marks those over their
  // share); may be absent (then none is marked).
  std::function<std::vector<DeviceSpool>()> Spool;
  // The condition of each printer (in their order), as the queue last
  // heard it for the phones and asked no more often than for them; waits
  // a moment at most. May be absent (then nothing is known of any).
  std::function<std::vector<PrinterCondition>(const std::vector<model::Printer>&)> Conditions;
  // The discovery watcher; must outlive the handler.
  discovery::Watcher* Discovery = nullptr;
  // Reads an IPP printer's capabilities; absent: Identify's.
  std::function<base::Result<model::Caps>(const base::Context& ctx, const std::string& uri)> Probe;
  // Asks an IPP printer who it is (printer-uuid) and what it takes, when
  // Probe is absent; absent: printers::Identify. With Probe given, no
  // printer is asked who it is.
  std::function<base::Result<printers::Info>(const base::Context& ctx, const std::string& uri)>
      Identify;
  // Where a USB IPP printer answers now; absent: printers::ResolveUSBIPP.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& storedURI,
                                          const std::string& ident)>
      ResolveUSBIPP;
  // The updater; must outlive the handler.
  update::Updates* Updates = nullptr;
  // The clock of sessions and lockouts; absent: the system clock.
  base::Clock Now;
};

// The admin UI's handler. Safe to call from any number of request threads.
// Fails only when an embedded file does not decode (start-up then stops).
[[nodiscard]] base::Result<http::Handler> New(Deps deps);

// Whether a client address ("host:port") is one the handler serves: the
// loopback, private, link-local and shared (carrier-grade) ranges. The
// admin listener refuses every other client at accept with the same rule.
[[nodiscard]] bool LANClient(std::string_view remoteAddr);

// The health answer: 200 {"status":"ok","version":"2.2.0"} while the store
// answers, 503 {"status":"store unavailable"} otherwise.
void healthz(store::Settings& st, http::ResponseWriter& w, http::ServerRequest& r);

}  // namespace tarnwick::web::admin
