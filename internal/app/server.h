// server: the running server, owned by Run for the whole run. Internal to
// app.
//
// Its methods are the callbacks that the other parts receive (the queue's
// converter, the renderer accessor, the admin UI's certificate status and
// its settings and Odoo callbacks). Every thread it starts is owned by
// tasks_ and joined before Run returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/listeners.h"
#include "internal/app/relay.h"
#include "internal/app/renderer_holder.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log_limit.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/convert/convert.h"
#include "internal/convert/release.h"
#include "internal/devices/guard.h"
#include "internal/devices/service.h"
#include "internal/discovery/watcher.h"
#include "internal/http/server.h"
#include "internal/ippserver/service.h"
#include "internal/model/odoo_link.h"
#include "internal/printers/backend.h"
#include "internal/queue/queue.h"
#include "internal/store/site_settings.h"
#include "internal/store/store.h"
#include "internal/tlsmgr/manager.h"
#include "internal/update/updater.h"

namespace tarnwick::app {

// One plain or TLS listener of the public side with its HTTP server.
struct listening {
  std::shared_ptr<http::Server> srv;
  std::shared_ptr<notifyListener> ln;
};

// Whether the public side serves, as the admin pages show it: down while
// the direct-mode listener could not be opened (its port taken, no right to
// bind it, a port of the admin side) or could not get a certificate at all.
struct publicState {
  bool serving = true;
  int port = 0;     // the port it was to listen on, while down
  base::Error err;  // why it is down
};

// What the public side reads from the settings each time it starts.
struct publicConfig {
  std::string host;  // lower-cased; empty when not set
  int port = 0;      // 1 to 65535; 8443 when unset or invalid
  std::string email;
  bool staging = false;
  std::string serverID;
};

// Runs one Odoo link's poller until ctx ends. Unset: odoo::Run.
using OdooPollerFunc = std::function<void(const base::Context& ctx, store::Store& st,
                                          queue::Queue* q, model::OdooLink link)>;

// How many requests a server serves at once (one more waits for a place)
// and how many connections it keeps open; clients are told apart by
// connClientKey.
struct connLimits {
  int places = 0;            // requests being read, handled or answered at once
  int placesPerClient = 0;   // of those, one client's share; over it a request waits
  int connsPerClient = 0;    // connections one client keeps open
  int conns = 0;             // connections open at once
  int waitingPerClient = 0;  // requests of one client waiting for a place
  // Of the places, one device's share, from however many addresses (its key
  // is shared, copied or used by a buggy app); 0: none.
  int placesPerDevice = 0;
};

// The public listener's and each relay tunnel's limits: a device holds a
// quarter of the places, so one key leaves the others served. Each open
// connection has a thread: 512 of them are far more than a shop's phones
// keep open, and what a crowd of one network may cost.
inline constexpr connLimits kPublicLimits{64, 8, 256, 512, 4, 16};
// The admin UI serves one administrator's browser, the health check and the
// updater.
inline constexpr connLimits kAdminLimits{32, 8, 256, 512, 4};
// The ACME challenge listener answers a few small requests of the
// authority's validation servers.
inline constexpr connLimits kChallengeLimits{4, 2, 8, 64, 2};

// Every HTTP server of the program gets these settings. acceptFilter, when
// set, refuses connections at accept (before they count or get a thread).
// bodyStall, when not zero, replaces the stall time and the rate window of
// request bodies and answers (20 s and 30 s): for tests only. needsNoPlace
// names the requests served without a place (http::ServerOptions).
[[nodiscard]] std::shared_ptr<http::Server> newHTTPServer(
    http::Handler handler, std::shared_ptr<const net::TLSConfig> tlsConfig, connLimits limits = {},
    std::function<bool(const net::Conn&)> acceptFilter = nullptr, base::Duration bodyStall = {},
    std::function<bool(const http::ServerRequest&)> needsNoPlace = nullptr);

// The admin side's health answer: served without a place, so that it never
// waits behind other requests.
[[nodiscard]] bool isHealthCheck(const http::ServerRequest& r);

// The admin listener's accept filter: LAN clients only (the admin UI's own
// rule), each refusal counted in a warning at most once a minute.
[[nodiscard]] std::function<bool(const net::Conn&)> lanClientsOnly();

// Moves the answer's write deadline to now + read + write for the request,
// and to now + write once reading the body first fails (its end included).
[[nodiscard]] http::Handler extendWriteDeadline(base::Duration read, base::Duration write,
                                                http::Handler h);

// The public_port setting as a port: 1 to 65535, else 8443.
[[nodiscard]] int parsePublicPort(std::string_view text);

// The ports of the admin and ACME challenge listeners, which the public port
// may not take (0 where the system chooses the port).
[[nodiscard]] store::ReservedPorts reservedPorts(const Options& opts);

// The client a connection of the public side comes from, as the lockout
// counts it (IPv4 address, IPv6 /64). A relayed connection reports the
// relayed client's address as its remote address, so it is counted the same.
[[nodiscard]] std::string connClientKey(const net::Conn& c);

// Logs "tarnwick: printer found" for each found printer that is not one
// of the printers stored in st (OnNew of the discovery watcher).
void logFoundPrinters(const std::vector<discovery::Found>& found, store::Store& st);

class server {
 public:
  server(std::string dataDir, Options opts, base::Context ctx);
  server(const server&) = delete;
  server& operator=(const server&) = delete;
  ~server();

  // The whole run: start-up, serving, shutdown. Call once.
  base::Status run();

  // ---- callbacks handed to other parts; any thread ----
  // Restarts the public side in the background unless shutting down, when
  // a setting it is made from (publicSettingsKey) is not what it was
  // started with, or it is down: a save of anything else (the site's
  // language, say) leaves a listener that serves, and its connections,
  // alone.
  void onSettingsChanged();
  // Restarts the public side in the background unless shutting down,
  // whatever the settings (the retries of a failed start).
  void restartPublic();
  // Restarts the Odoo pollers in the background unless shutting down.
  void onOdooChanged();
  // The public certificate's expiry, issuer and error, for the admin UI.
  [[nodiscard]] tlsmgr::CertStatus tlsStatus();
  // The public side's state for the admin pages; never waits for a restart.
  [[nodiscard]] publicState publicSide();
  // The certificate that signs enrollment profiles, when there is one.
  [[nodiscard]] std::pair<tlsmgr::CertPtr, bool> profileSigner();
  // The relay refused this server's relay name as in use.
  [[nodiscard]] bool relayInUse() const { return slugInUse_.load(); }
  // The relay host name set for this server (relay_host), lower-cased;
  // empty when none.
  [[nodiscard]] std::string relayHost();
  // The name the relay last assigned when it differs from relayHost (the
  // tunnel is then refused); empty otherwise.
  [[nodiscard]] std::string relayWrongName();
  // The queue's converter.
  [[nodiscard]] base::Result<convert::Output> convert(const base::Context& ctx,
                                                      const std::string& path,
                                                      std::string_view format,
                                                      const model::Caps& caps,
                                                      const convert::Options& opts);

  // For tests: replace the renderer's start and the Odoo poller before run.
  rendererHolder::StartFunc startRendererFunc;
  OdooPollerFunc odooPoller;

 private:
  friend struct serverTestPeer;

  // ---- start-up and shutdown (run.cpp) ----
  // Serves ln with srv on a task counted in bg_ (goBG). tryServe fails
  // instead of retrying when the system gives no thread (srv and ln are
  // left to the caller).
  void serve(std::string name, std::shared_ptr<http::Server> srv,
             std::shared_ptr<net::Listener> ln);
  [[nodiscard]] base::Status tryServe(std::string name, std::shared_ptr<http::Server> srv,
                                      std::shared_ptr<net::Listener> ln);
  std::function<void()> serveTask(std::string name, std::shared_ptr<http::Server> srv,
                                  std::shared_ptr<net::Listener> ln);
  void shutdownListeners();
  void putFatal(base::Error err);
  // Runs fn on a thread of tasks_. When the system gives no thread (a task
  // limit), goRetry logs it and tries again every second until fn has
  // started, so work that must happen (a drain, a restart, a part's run)
  // happens late rather than never; the caller waits for fn by its own
  // signal. goBG does the same counted in bg_ (added before it starts);
  // tryBG counts in bg_ but fails at once (fn then never runs).
  void goRetry(std::function<void()> fn);
  void goBG(std::function<void()> fn);
  [[nodiscard]] base::Status tryBG(std::function<void()> fn);

  // ---- public side (public.cpp) ----
  publicConfig publicSettings();
  std::string readSetting(std::string_view key);
  // Every setting the public side is made from, in one text.
  std::string publicSettingsKey();
  // REQUIRES: pubMu_ held.
  void startPublicLocked();
  void stopPublicLocked(base::Duration drainLimit);
  // Restarts the public side a little later when err is a refused thread.
  // REQUIRES: pubMu_ held.
  void retryAfterNoThread(const base::Error& err);
  // Notes what the last start of the public side came to.
  void setPublicState(publicState st);
  // Serves the public side on ln, a listener on cfg's port.
  // REQUIRES: pubMu_ held.
  void servePublicLocked(std::unique_ptr<net::Listener> ln, const std::string& host,
                         const publicConfig& cfg, bool acme);
  // Tries to open cfg's port again at a growing pause (relayBackoff) until
  // it opens or the public side stops. REQUIRES: pubMu_ held.
  void retryListenLocked(const std::string& host, const publicConfig& cfg, bool acme);
  void drainListening(const listening& l, base::Duration drainLimit);
  http::Handler publicHandler(const std::string& host, int port, const std::string& serverID);
  // REQUIRES: pubMu_ held.
  void startRelayLocked(const std::string& relayHost, const publicConfig& cfg);
  // Whether the certificate asked for now (access mode, host, port and
  // e-mail in key) differs from the one the last manager was made for; the
  // new manager then orders at once. Notes key as the one asked for.
  // REQUIRES: pubMu_ held.
  bool newCertRequestLocked(const std::string& key);

  // ---- relay runner (relay.cpp) ----
  [[nodiscard]] std::string relayAddr() const;
  [[nodiscard]] std::string relayDomain() const;
  [[nodiscard]] std::shared_ptr<const net::TLSConfig> relayTLS() const;
  void setRelayWrongName(std::string name);
  // REQUIRES: pubMu_ held (called by startRelayLocked only).
  std::shared_ptr<relayRunner> startRelayRunner(const std::string& host, http::Handler h,
                                                std::shared_ptr<const net::TLSConfig> tlsc);
  void runRelay(const base::Context& ctx, relayRunner& r, const std::string& host,
                const http::Handler& h, const std::shared_ptr<const net::TLSConfig>& tlsc);

  // ---- Odoo pollers (odoo.cpp) ----
  void restartOdoo();
  void stopOdoo();
  // REQUIRES: odooMu_ held.
  void stopOdooLocked();

  // Constant after construction.
  const std::string dataDir_;
  const Options opts_;
  const base::Context ctx_;  // the stop signal

  // Set during start-up, before any other thread uses them; constant after.
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<rendererHolder> rend_;
  std::unique_ptr<convert::Releaser> release_;  // memory back once conversions stop
  printers::Env env_;
  std::unique_ptr<queue::Queue> q_;
  std::unique_ptr<devices::Guard> guard_;
  devices::Service devs_;
  std::unique_ptr<ippserver::Submitter> ippQ_;
  std::unique_ptr<discovery::Watcher> finder_;
  std::unique_ptr<update::Updater> updater_;
  http::Handler adminHandler_;
  std::shared_ptr<http::Server> adminSrv_;
  std::shared_ptr<net::Listener> adminLn_;

  std::mutex pubMu_;  // guards closing_ and every public-side field below
  bool closing_ = false;
  listening pub_;
  listening chal_;
  std::shared_ptr<tlsmgr::Manager> tlsm_;
  base::CancelFunc tlsCancel_;
  base::Error pubErr_;
  std::shared_ptr<relayRunner> relay_;
  std::optional<base::Timer> pubRetry_;  // restarts relay mode after a failed TLS set-up
  int pubRetryN_ = 0;
  // Ends the retries of a public port that could not be opened.
  base::CancelFunc listenRetryCancel_;
  // What the last certificate manager was made for (newCertRequestLocked);
  // empty before the first.
  std::string certRequest_;
  // publicSettingsKey as the running public side was started with; empty
  // before the first start.
  std::string pubKey_;

  // Apart from pubMu_, so that an admin page never waits for a restart.
  std::mutex pubStateMu_;  // guards pubState_
  publicState pubState_;

  std::atomic<bool> slugInUse_{false};
  std::mutex relayMu_;  // guards relayWrongName_
  std::string relayWrongName_;

  // When the stop began (the main wait ended); empty before. Run's thread.
  std::optional<base::MonoTime> stopBegan_;
  base::Context drainCtx_ = base::Context::Background();
  base::CancelFunc drainCancel_;

  std::mutex odooMu_;  // serialises restarts and stops of the Odoo pollers
  base::CancelFunc odooCancel_;
  base::WaitGroup odooWG_;

  std::mutex fatalMu_;  // guards fatal_
  std::optional<base::Error> fatal_;
  base::CancelFunc wake_;  // ends the main wait when fatal_ is set

  // Counts every listener-serving, drain and restart task.
  base::WaitGroup bg_;
  // Tasks that find no thread retry each second: under a task limit that
  // would be a warning a second for each of them, so they are counted.
  base::log::LogLimiter noThreadLog_;
  // A port another program keeps is tried again and again.
  base::log::LogLimiter listenRetryLog_;
  // Owns every thread the server starts; joined on the way out.
  base::ThreadGroup tasks_;
};

}  // namespace tarnwick::app
