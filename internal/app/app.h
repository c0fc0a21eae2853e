// Run: the server. Builds every long-lived part once, serves the admin UI
// and the public side, and on the stop signal drains the listeners and
// stops the background work in order before it closes the store.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/tls.h"

namespace tarnwick::app {

struct Options {
  // TCP address of the admin listener; ":8631" when empty.
  std::string AdminAddr;
  // TCP address of the ACME HTTP-01 challenge listener; ":80" when empty.
  std::string HTTPAddr;
  // Directory URL of another ACME authority; empty means the public one.
  std::string ACMEDirectoryOverride;
  // PEM roots trusted for that authority's HTTPS; empty means the system's.
  // Only for tests against a test authority.
  std::string ACMERootsPEM;
  // The relay endpoint, host:port; empty means the built-in one.
  std::string RelayAddr;
  // Roots for the relay's TLS; null means the system's.
  std::shared_ptr<const net::CertPool> RelayRoots;
  // Base URL of the signed release manifests, for the updater.
  std::string UpdateURL;
  // TLS server name of the relay; empty means the host of RelayAddr.
  std::string relayServerName;
  // The relay service's domain: a relay host name is the name the relay
  // assigns, a dot and this. Empty means the built-in one.
  std::string RelayDomain;
  // For tests only: the stall time and the rate window of request bodies
  // (20 s and 30 s when zero), so that slow clients are cut within a test.
  base::Duration BodyStall{0};
};

inline constexpr char kDefaultAdminAddr[] = ":8631";
inline constexpr char kDefaultHTTPAddr[] = ":80";
// The relay service: its tunnel endpoint and the domain of the names it
// assigns.
inline constexpr char kDefaultRelayAddr[] = "relay.tarnwick.net:443";
inline constexpr char kDefaultRelayDomain[] = "relay.tarnwick.net";
// The file in the data folder whose lock a running server holds.
inline constexpr char kDataLockFile[] = "serve.lock";

// Runs the server with its data in dataDir (made absolute against the
// working folder first) until ctx ends (no error) or the admin listener
// fails (its error). The server holds the lock of kDataLockFile in dataDir
// for its whole run; while another process holds it, Run returns "app: data
// folder <dir> is in use by another running server ..." before it touches
// anything else. A start-up failure returns at once after undoing what had
// been set up: "app: data dir: ...", "app: data dir lock: ...", "app: spool
// dir: ...", "app: open store: ...", "app: admin listener: ...".
// Call from one thread; it returns only when every thread it started has
// ended.
[[nodiscard]] base::Status Run(const base::Context& ctx, const std::string& dataDir, Options opts);

}  // namespace tarnwick::app
