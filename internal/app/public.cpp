// The public side: what enrolled phones and tablets reach, over the public
// TLS listener (direct mode). Restarted as a whole when the settings change.
#include <fmt/format.h>

#include "internal/app/lanip.h"
#include "internal/app/server.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/devices/guard.h"
#include "internal/http/mux.h"
#include "internal/ippserver/service.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"
#include "internal/printers/ipp.h"
#include "internal/store/site_settings.h"
#include "internal/web/brand/brand.h"
#include "internal/web/enroll/enroll.h"

namespace tarnwick::app {

namespace log = base::log;

namespace {

constexpr base::Duration kRestartDrainLimit = std::chrono::minutes(12);
// What printer URIs and profiles name in relay mode: the relay's HTTPS port.
constexpr int kRelayPublicPort = 443;
// A public side whose certificate task got no thread starts again after this.
constexpr base::Duration kNoThreadRestart = std::chrono::seconds(5);
// An IPP request may take 10 minutes to arrive; its answer then gets 2.
constexpr base::Duration kIPPRead = std::chrono::minutes(10);
constexpr base::Duration kIPPWrite = std::chrono::minutes(2);

// The request body of extendWriteDeadline: the read that ends the body (the
// one that delivers its last byte, or the first failed read) moves the
// answer's write deadline to now + write. A reader that stops at the end of
// what it expects (the IPP decoder) never makes the read that fails.
class deadlineBody final : public http::ReadCloser {
 public:
  deadlineBody(std::shared_ptr<http::ReadCloser> body, http::ResponseWriter* rc,
               base::Duration write)
      : body_(std::move(body)), rc_(rc), write_(write) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = body_->Read(buf);
    if (!done_ && (!n || body_->Finished())) {
      done_ = true;
      if (rc_ != nullptr) (void)rc_->SetWriteDeadline(std::chrono::steady_clock::now() + write_);
    }
    return n;
  }
  base::Status Close() override { return body_->Close(); }
  [[nodiscard]] bool Finished() const override { return body_->Finished(); }
  // The answer is gone once the handler has returned.
  void detach() { rc_ = nullptr; }

 private:
  const std::shared_ptr<http::ReadCloser> body_;
  http::ResponseWriter* rc_;
  const base::Duration write_;
  bool done_ = false;
};

}  // namespace

int parsePublicPort(std::string_view text) { return store::PublicPort(text); }

std::string connClientKey(const net::Conn& c) { return devices::ClientKey(c.RemoteAddr()); }

namespace {
// The port of a TCP address such as ":8631"; 0 when the system chooses it.
int portOf(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return 0;
  return net::ParsePort(hp->second).value_or(0);
}
}  // namespace

store::ReservedPorts reservedPorts(const Options& opts) {
  return {portOf(opts.AdminAddr), portOf(opts.HTTPAddr)};
}

http::Handler extendWriteDeadline(base::Duration read, base::Duration write, http::Handler h) {
  return [read, write, h = std::move(h)](http::ResponseWriter& w, http::ServerRequest& r) {
    (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + read + write);
    auto body = std::make_shared<deadlineBody>(r.body, &w, write);
    r.body = body;
    h(w, r);
    body->detach();
  };
}

std::string server::readSetting(std::string_view key) {
  auto v = st_->GetSetting(key);
  if (!v) {
    log::Error("app: read setting", {{"key", key}, {"err", v.error()}});
    return "";
  }
  return std::string(base::TrimSpace(*v));
}

publicConfig server::publicSettings() {
  publicConfig c;
  c.host = base::ToLower(readSetting("public_host"));
  c.port = parsePublicPort(readSetting("public_port"));
  c.email = readSetting("acme_email");
  c.staging = readSetting("acme_staging") == "1";
  c.serverID = readSetting("server_id");
  return c;
}

http::Handler server::publicHandler(const std::string& host, int port,
                                    const std::string& serverID) {
  auto mux = std::make_shared<http::ServeMux>();
  // An address of no page gets the site's own page, as the admin side's
  // does; the print service keeps its empty 404 for every refusal under /p/.
  (void)mux->Handle("/", web::enroll::NotFound);
  http::Handler ipp =
      ippserver::New(ippserver::Deps{&devs_, guard_.get(), st_.get(), ippQ_.get(), host, port, 0});
  (void)mux->Handle("/p/", extendWriteDeadline(kIPPRead, kIPPWrite, ipp));
  // Profiles are signed only with a certificate from the authority; the
  // self-signed fallback is never handed out for that.
  (void)mux->Handle("GET /enroll/{code}",
                    web::enroll::New(&devs_, st_.get(), host, port, serverID, guard_.get(),
                                     [this] { return profileSigner(); }));
  (void)mux->Handle("GET /static/", web::brand::Handler(web::brand::PublicAssets()));
  return http::HandlerOf(mux);
}

namespace {
std::string certRequestKey(std::string_view mode, std::string_view host, const publicConfig& cfg) {
  return fmt::format("{}\n{}\n{}\n{}", mode, host, cfg.port, cfg.email);
}
}  // namespace

bool server::newCertRequestLocked(const std::string& key) {
  bool changed = !certRequest_.empty() && certRequest_ != key;
  certRequest_ = key;
  return changed;
}

std::string server::publicSettingsKey() {
  std::string key;
  for (std::string_view name : {"access_mode", "public_host", "public_port", "acme_email",
                                "acme_staging", "server_id", "relay_host", "relay_token"}) {
    key += readSetting(name);
    key += '\n';
  }
  return key;
}

void server::startPublicLocked() {
  if (closing_) return;
  pubKey_ = publicSettingsKey();
  publicConfig cfg = publicSettings();
  // The owner of our jobs at the printers: this server's own, so that a
  // search or cancel there never takes another server's job for ours. Read
  // with the server id, which setup writes.
  printers::IPPClient::Default().SetUserName(printers::ServerUserName(cfg.serverID));
  auto mode = st_->GetSetting("access_mode");
  std::string rhost = relayHost();
  if (mode && base::TrimSpace(*mode) == "relay" && !rhost.empty()) {
    // Relay mode has no listener of its own; the tunnel reports itself.
    setPublicState({});
    startRelayLocked(rhost, cfg);
    return;
  }

  bool fresh = newCertRequestLocked(certRequestKey("direct", cfg.host, cfg));
  // A public port on the admin or challenge port would keep that listener
  // from starting, and without the admin UI the setting cannot be changed
  // back: the public side stays down until the settings are mended.
  pubErr_ = {};
  if (auto st = store::CheckSiteSettings(cfg.host, std::to_string(cfg.port), reservedPorts(opts_));
      !st) {
    log::Error("app: public port conflict; public listener not started",
               {{"port", cfg.port}, {"err", st.error()}});
    pubErr_ = st.error();
    setPublicState({false, cfg.port, st.error()});
    return;
  }

  std::string host = cfg.host;
  tlsmgr::ManagerOptions mopts;
  mopts.rootsPEM = opts_.ACMERootsPEM;
  mopts.newRequest = fresh;
  auto made = tlsmgr::Manager::New(host, cfg.email, dataDir_, cfg.staging,
                                   opts_.ACMEDirectoryOverride, false, mopts);
  if (!made) {
    log::Error("app: TLS setup failed; using a self-signed certificate",
               {{"public_host", host}, {"err", made.error()}});
    made = tlsmgr::Manager::New("", "", dataDir_, false, "", false);
    if (!made) {
      log::Error("app: TLS setup failed; public listener not started", {{"err", made.error()}});
      setPublicState({false, cfg.port, made.error()});
      return;
    }
    host.clear();
  }
  tlsm_ = std::shared_ptr<tlsmgr::Manager>(std::move(*made));
  auto [tlsCtx, tlsCancel] = base::WithCancel(base::WithoutCancel(ctx_));
  tlsCancel_ = tlsCancel;

  // A local name or one without a dot is the owner's to give phones, but no
  // public authority can certify it: no challenge listener for it.
  bool acme = !host.empty() && tlsmgr::Issuable(host);
  if (acme) {
    auto ln = net::Listen(opts_.HTTPAddr);
    if (!ln) {
      log::Error("app: ACME challenge listener not started",
                 {{"addr", opts_.HTTPAddr}, {"err", ln.error()}});
    } else {
      chal_.ln = notifyOnClose(std::shared_ptr<net::Listener>(std::move(*ln)));
      chal_.srv = newHTTPServer(tlsm_->HTTPChallengeHandler(), nullptr, kChallengeLimits, nullptr,
                                opts_.BodyStall);
      serve("acme-http", chal_.srv, chal_.ln);
    }
    if (auto st = tlsm_->Start(tlsCtx); !st) {
      log::Error("app: ACME start failed", {{"domain", host}, {"err", st.error()}});
      retryAfterNoThread(st.error());
    }
  } else if (!host.empty()) {
    // Orders nothing; says why the name keeps the self-signed certificate.
    (void)tlsm_->Start(tlsCtx);
  } else {
    host = LANIP();
    if (host.empty()) {
      log::Warn("app: no public_host and no LAN address; profiles will point at localhost");
      host = "localhost";
    }
  }

  auto ln = net::Listen(":" + std::to_string(cfg.port));
  if (!ln) {
    log::Error("app: public listener not started", {{"port", cfg.port}, {"err", ln.error()}});
    setPublicState({false, cfg.port, ln.error()});
    retryListenLocked(host, cfg, acme);
    return;
  }
  servePublicLocked(std::move(*ln), host, cfg, acme);
}

void server::servePublicLocked(std::unique_ptr<net::Listener> ln, const std::string& host,
                               const publicConfig& cfg, bool acme) {
  // The manager's configuration: TLS 1.2 and later, no session tickets,
  // ALPN http/1.1, its certificate callback, and a bound on every handshake
  // so that a client that never finishes one cannot keep its connection.
  std::shared_ptr<const net::TLSConfig> tlsConfig = tlsm_->TLSConfig();
  pub_.srv = newHTTPServer(publicHandler(host, cfg.port, cfg.serverID), tlsConfig, kPublicLimits,
                           nullptr, opts_.BodyStall);
  pub_.ln = notifyOnClose(std::shared_ptr<net::Listener>(std::move(ln)));
  // The handshake runs on each connection's own thread and holds no place:
  // a place is taken once a request head has arrived.
  serve("public", pub_.srv, net::TLSListener(pub_.ln, tlsConfig));
  setPublicState({});
  log::Info("app: public listener up", {{"port", cfg.port}, {"host", host}, {"acme", acme}});
}

void server::retryListenLocked(const std::string& host, const publicConfig& cfg, bool acme) {
  // The program that holds the port may go away at any time; nobody should
  // have to save the settings for the phones to get in again.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  listenRetryCancel_ = cancel;
  goBG([this, ctx, host, cfg, acme] {
    for (int attempt = 0;; attempt++) {
      if (!base::Sleep(ctx, relayBackoff(attempt))) return;
      std::lock_guard<std::mutex> lock(pubMu_);
      // Stopped while this waited for the lock: the next start decides.
      if (ctx.Err() || closing_) return;
      auto ln = net::Listen(":" + std::to_string(cfg.port));
      if (ln) {
        listenRetryCancel_ = nullptr;
        servePublicLocked(std::move(*ln), host, cfg, acme);
        return;
      }
      listenRetryLog_.Log(log::Level::kWarn, "app: public listener not started; retrying",
                          {{"port", cfg.port}, {"attempt", attempt + 1}, {"err", ln.error()}});
      setPublicState({false, cfg.port, ln.error()});
    }
  });
}

void server::startRelayLocked(const std::string& rhost, const publicConfig& cfg) {
  tlsmgr::ManagerOptions mopts;
  mopts.rootsPEM = opts_.ACMERootsPEM;
  std::string key = certRequestKey("relay", rhost, cfg);
  // Looked at without noting it: a failed set-up is tried again below for
  // the same request, which must still count as new then.
  mopts.newRequest = !certRequest_.empty() && certRequest_ != key;
  auto made = tlsmgr::Manager::New(rhost, cfg.email, dataDir_, cfg.staging,
                                   opts_.ACMEDirectoryOverride, true, mopts);
  if (!made) {
    base::Duration wait = relayBackoff(pubRetryN_++);
    auto secs = std::chrono::round<std::chrono::seconds>(wait);
    pubErr_ = base::Errorf("relay mode TLS setup failed (retrying in {}): {}",
                           base::FormatDuration(secs), made.error());
    log::Error("app: TLS setup for relay mode failed; retrying",
               {{"host", rhost}, {"in", wait}, {"err", made.error()}});
    pubRetry_ = base::AfterFunc(wait, [this] { restartPublic(); });
    return;
  }
  pubErr_ = {};
  pubRetryN_ = 0;
  (void)newCertRequestLocked(key);
  tlsm_ = std::shared_ptr<tlsmgr::Manager>(std::move(*made));
  auto [tlsCtx, tlsCancel] = base::WithCancel(base::WithoutCancel(ctx_));
  tlsCancel_ = tlsCancel;
  // The manager's configuration offers "http/1.1" then "acme-tls/1", so
  // that the authority's TLS-ALPN-01 handshakes, which arrive through the
  // tunnel like any phone's, are answered with the challenge certificate.
  std::shared_ptr<const net::TLSConfig> tlsConfig = tlsm_->TLSConfig();
  relay_ = startRelayRunner(rhost, publicHandler(rhost, kRelayPublicPort, cfg.serverID), tlsConfig);
  if (auto st = tlsm_->Start(tlsCtx); !st) {
    log::Error("app: ACME start failed", {{"domain", rhost}, {"err", st.error()}});
    retryAfterNoThread(st.error());
  }
  log::Info("app: relay mode", {{"host", rhost}, {"relay", relayAddr()}});
}

void server::retryAfterNoThread(const base::Error& err) {
  if (!base::Is(err, base::ErrThreadStart)) return;
  pubRetry_ = base::AfterFunc(kNoThreadRestart, [this] { restartPublic(); });
}

std::string server::relayHost() { return base::ToLower(readSetting("relay_host")); }

void server::drainListening(const listening& l, base::Duration drainLimit) {
  std::shared_ptr<http::Server> srv = l.srv;
  base::Context bound = drainCtx_;
  goBG([srv, bound, drainLimit] {
    auto [ctx, cancel] = base::WithTimeout(bound, drainLimit);
    if (!srv->Shutdown(ctx)) (void)srv->Close();
    cancel();
  });
  // The old listener is closed before the new one opens on the same port;
  // its connections drain beside the new listener.
  l.ln->closed().Wait();
}

void server::stopPublicLocked(base::Duration drainLimit) {
  if (listenRetryCancel_) {
    listenRetryCancel_();
    listenRetryCancel_ = nullptr;
  }
  if (pubRetry_) {
    (void)pubRetry_->Stop();
    pubRetry_.reset();
  }
  if (relay_) {
    relay_->stop(drainLimit);
    relay_.reset();
  }
  for (const listening* l : {&pub_, &chal_})
    if (l->srv) drainListening(*l, drainLimit);
  pub_ = {};
  chal_ = {};
  if (tlsCancel_) {
    tlsCancel_();
    tlsCancel_ = nullptr;
  }
  if (tlsm_) {
    tlsm_->Close();
    tlsm_.reset();
  }
}

void server::onSettingsChanged() {
  std::lock_guard<std::mutex> lock(pubMu_);
  if (closing_) return;
  goBG([this] {
    std::lock_guard<std::mutex> lock(pubMu_);
    if (closing_) return;
    // Compared under the lock, after any restart before it has started. A
    // side that is down (its port taken, its set-up failed) is tried again
    // at any save: the owner who mended the cause saves to say so.
    if (!pubKey_.empty() && publicSettingsKey() == pubKey_ && !pubErr_ && publicSide().serving)
      return;
    log::Info("app: settings changed; restarting the public listener");
    stopPublicLocked(kRestartDrainLimit);
    startPublicLocked();
  });
}

void server::restartPublic() {
  std::lock_guard<std::mutex> lock(pubMu_);
  if (closing_) return;
  goBG([this] {
    std::lock_guard<std::mutex> lock(pubMu_);
    if (closing_) return;
    log::Info("app: settings changed; restarting the public listener");
    stopPublicLocked(kRestartDrainLimit);
    startPublicLocked();
  });
}

tlsmgr::CertStatus server::tlsStatus() {
  std::shared_ptr<tlsmgr::Manager> m;
  base::Error pubErr;
  {
    std::lock_guard<std::mutex> lock(pubMu_);
    m = tlsm_;
    pubErr = pubErr_;
  }
  if (m) return m->Status();
  if (pubErr) return {base::Time{}, "self-signed", pubErr};
  return {base::Time{}, "self-signed", base::NewError("public listener is not running")};
}

void server::setPublicState(publicState st) {
  std::lock_guard<std::mutex> lock(pubStateMu_);
  pubState_ = std::move(st);
}

publicState server::publicSide() {
  std::lock_guard<std::mutex> lock(pubStateMu_);
  return pubState_;
}

std::pair<tlsmgr::CertPtr, bool> server::profileSigner() {
  std::shared_ptr<tlsmgr::Manager> m;
  {
    std::lock_guard<std::mutex> lock(pubMu_);
    m = tlsm_;
  }
  if (!m) return {nullptr, false};
  return m->SigningCert();
}

}  // namespace tarnwick::app
