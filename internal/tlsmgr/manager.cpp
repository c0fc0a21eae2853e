/*
 * Picks the certificate for each TLS handshake and governs the thread that keeps the issued one
 * current. New normalises and checks the arguments, the constructor builds one TLS configuration
 * whose callback leads to state::getCertificate, and Start puts a stored certificate in place
 * before the worker thread runs. Handshakes, status queries and the HTTP-01 handler meet in the
 * shared state: mu guards the certificates and the last failure, chMu the pending challenges.
 * Neither mutex is recursive, so a method that locks mu must not be called with mu held. Close
 * cancels the worker and joins it.
 */
#include "internal/tlsmgr/manager.h"

#include <set>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/addr.h"
#include "internal/tlsmgr/jws.h"

namespace tarnwick::tlsmgr {

namespace {

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The self-signed certificate is replaced when less than this remains.
constexpr base::Duration kRenewBefore = std::chrono::hours(24 * 30);

}  // namespace

base::Status validDomain(std::string_view domain) {
  auto invalid = [&] {
    return base::Failf("tlsmgr: invalid domain {} (hostname only: no scheme, port, path or IP)",
                       base::Quote(domain));
  };
  if (domain.empty() || domain.size() >= 254) return invalid();
  if (net::IsIPLiteral(domain)) return invalid();
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    // For "a..b" the first label is "a"; the second search starts at 2, finds the dot right there
    // and gives an empty label, which is refused. A trailing dot ends the same way.
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must come first, since front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63) return invalid();
    if (label.front() == '-' || label.back() == '-') return invalid();
    for (char c : label)
      if (!labelChar(c)) return invalid();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return base::Ok();
}

bool Issuable(std::string_view domain) {
  if (domain.empty() || net::IsIPLiteral(domain)) return false;
  if (domain.find('.') == std::string_view::npos) return false;
  // The leading dot makes this match whole labels at the end: "printer.local" is refused,
  // "local.example.com" is not. A bare "localhost" has already failed the dot test.
  for (std::string_view local : {"localhost", "local"})
    if (domain.ends_with("." + std::string(local))) return false;
  return true;
}

Manager::Manager(std::string domain, std::string email, std::string dataDir, std::string directory,
                 bool alpn, ManagerOptions opts)
    : st_(std::make_shared<state>()),
      email_(std::move(email)),
      dataDir_(std::move(dataDir)),
      directory_(std::move(directory)),
      alpn_(alpn),
      opts_(std::move(opts)) {
  st_->domain = std::move(domain);
  st_->ssName = st_->domain.empty() ? std::string(kFallbackName) : st_->domain;
  st_->now = base::Now;
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->minVersion = net::kVersionTLS12;
  cfg->sessionTicketsDisabled = true;
  cfg->nextProtos = {"http/1.1"};
  if (alpn_) cfg->nextProtos.push_back("acme-tls/1");
  // A client that opens a connection and never finishes its hello must not
  // hold one of the listener's connection slots for longer than this.
  cfg->handshakeTimeout = kHandshakeTimeout;
  cfg->getCertificate = [st = st_](const net::ClientHelloInfo& hello) {
    return st->getCertificate(hello);
  };
  tlsConfig_ = std::move(cfg);
}

Manager::~Manager() { Close(); }

base::Result<std::unique_ptr<Manager>> Manager::New(std::string_view domain, std::string_view email,
                                                    std::string_view dataDir, bool staging,
                                                    std::string_view directoryOverride, bool alpn) {
  return New(domain, email, dataDir, staging, directoryOverride, alpn, ManagerOptions{});
}

base::Result<std::unique_ptr<Manager>> Manager::New(std::string_view domain, std::string_view email,
                                                    std::string_view dataDir, bool staging,
                                                    std::string_view directoryOverride, bool alpn,
                                                    ManagerOptions opts) {
  // Must precede validDomain, which refuses upper case. The handshake callback also relies on a
  // lower-case domain when it compares names.
  std::string d = base::ToLower(base::TrimSpace(domain));
  if (dataDir.empty()) return base::Fail(base::NewError("tlsmgr: data dir is required"));
  if (!d.empty()) TW_RETURN_IF_ERROR(validDomain(d));
  std::string dir = !directoryOverride.empty() ? std::string(directoryOverride)
                    : staging                  ? std::string(kStagingDirectory)
                                               : std::string(kProductionDirectory);
  return std::unique_ptr<Manager>(new Manager(std::move(d), std::string(base::TrimSpace(email)),
                                              std::string(dataDir), std::move(dir), alpn,
                                              std::move(opts)));
}

base::Status Manager::Start(const base::Context& ctx) {
  if (st_->domain.empty()) return base::Ok();
  if (!Issuable(st_->domain)) {
    // Every order would fail, again and again at a growing pause: the
    // self-signed certificate (in that name) is all there is for it.
    base::log::Info(
        "tlsmgr: no public certificate can be issued for this name; serving a "
        "self-signed certificate",
        {{"domain", st_->domain}});
    return base::Ok();
  }
  std::lock_guard<std::mutex> lock(runMu_);
  if (started_) return base::Ok();
  started_ = true;
  loadStored();
  auto [runCtx, cancel] = base::WithCancel(ctx);
  // The thread uses this, so the manager may not go away before it is joined; the destructor sees
  // to that through Close.
  auto worker = base::StartThread([this, c = runCtx] { run(c); });
  if (!worker) {
    cancel();
    started_ = false;  // a later Start tries again
    return base::Failf("tlsmgr: start: {}", worker.error());
  }
  // Set only once the thread runs: after a failed start cancel_ stays empty and Close skips it.
  cancel_ = cancel;
  worker_ = std::move(*worker);
  return base::Ok();
}

void Manager::Close() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(runMu_);
    started_ = true;  // a Close before Start leaves nothing to start
    if (cancel_) cancel_();
    // Taking the thread out under the lock gives it to one caller alone; a later Close gets a
    // thread that is not joinable. The join itself happens after runMu_ is released.
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

void Manager::onEvent(std::string_view name, const Event& data) {
  if (name == "cert_failed") {
    base::Error err = data.error;
    // A null lastErr means that no failure is pending, so a failure reported without an error gets
    // one made here; otherwise Status would show nothing wrong.
    if (!err)
      err = base::NewError(fmt::format("certificate issuance failed for {}", data.identifier));
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->lastErr = err;
  } else if (name == "cert_obtained") {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->lastErr = base::Error();
    st_->nextTry = base::Time{};
  }
}

CertPtr Manager::state::current() {
  // The caller gets its own reference, so the certificate stays alive even if managed is replaced
  // right after the unlock.
  std::lock_guard<std::mutex> lock(mu);
  return managed;
}

base::Result<net::CertificateChoice> Manager::state::getCertificate(
    const net::ClientHelloInfo& hello) {
  std::string sni = base::ToLower(hello.serverName);
  bool acmeTLS = std::find(hello.supportedProtos.begin(), hello.supportedProtos.end(),
                           "acme-tls/1") != hello.supportedProtos.end();
  if (acmeTLS) {
    // The authority's validation handshake (RFC 8737): it offers only
    // acme-tls/1 and must get the validation certificate or nothing.
    std::lock_guard<std::mutex> lock(chMu);
    auto it = alpnCerts.find(sni);
    if (it != alpnCerts.end()) return net::CertificateChoice{it->second, "acme-tls/1"};
    return base::Failf("tlsmgr: no TLS-ALPN-01 challenge pending for {}", base::Quote(sni));
  }
  if (!domain.empty()) {
    CertPtr m = current();
    // A client that sends no name gets the managed certificate too; one that asks for another name
    // falls through to the self-signed one.
    if (m && (sni.empty() || sni == domain)) return net::CertificateChoice{std::move(m), ""};
    base::Error why = m ? base::NewError(fmt::format("no certificate for {}", base::Quote(sni)))
                        : base::NewError("no certificate obtained yet");
    base::log::Debug("tlsmgr: no managed certificate; using fallback",
                     {{"sni", hello.serverName}, {"err", why}});
  }
  // Reached with mu free, because current() has already released it; selfSigned locks it again.
  TW_ASSIGN_OR_RETURN(CertPtr cert, selfSigned());
  return net::CertificateChoice{std::move(cert), ""};
}

namespace {

// Whether the fallback line for this domain and name is yet to be said in
// this process: every start of the public side makes a manager of its own,
// and one line a run says it all.
bool firstFallbackLine(const std::string& domain, const std::string& name) {
  static std::mutex mu;  // guards said
  static std::set<std::pair<std::string, std::string>> said;
  std::lock_guard lock(mu);
  // The insertion is test and mark in one step: second is true only for the first caller with this
  // pair.
  return said.emplace(domain, name).second;
}

}  // namespace

base::Result<CertPtr> Manager::state::selfSigned() {
  // Held while the certificate is made, so handshakes arriving together wait and then share one
  // certificate instead of each making a key.
  std::lock_guard<std::mutex> lock(mu);
  base::Time t = now();
  // With 90 days of validity, a certificate made on day 0 is reused on day 59 (31 days left) and
  // on day 60 (exactly 30), and replaced on day 61 (29 left).
  if (ssCert && ssCert->NotAfter() - t >= kRenewBefore) return ssCert;
  if (firstFallbackLine(domain, ssName))
    base::log::Info(
        fmt::format("tlsmgr: no issued certificate for {} yet; serving a self-signed "
                    "fallback certificate for {}",
                    base::Quote(domain), base::Quote(ssName)));
  TW_ASSIGN_OR_RETURN(CertPtr cert, genSelfSigned(ssName, t));
  ssCert = cert;
  return cert;
}

CertStatus Manager::Status() {
  base::Error last;
  base::Time next{};
  CertPtr m;
  {
    // Copies are taken in a block of their own because selfSigned below locks the same mutex and
    // would deadlock inside it.
    std::lock_guard<std::mutex> lock(st_->mu);
    last = st_->lastErr;
    if (last) next = st_->nextTry;
    m = st_->managed;
  }
  // Validity is not tested here, unlike in SigningCert: a managed certificate past its end still
  // shows its own expiry and issuer.
  if (!st_->domain.empty() && m) return CertStatus{m->NotAfter(), IssuerName(*m), last, next};
  auto ss = st_->selfSigned();
  if (!ss) return CertStatus{base::Time{}, "", ss.error(), base::Time{}};
  return CertStatus{(*ss)->NotAfter(), "self-signed", last, next};
}

std::pair<CertPtr, bool> Manager::SigningCert() {
  if (st_->domain.empty()) return {nullptr, false};
  CertPtr m = st_->current();
  if (!m || m->ChainDER().empty()) return {nullptr, false};
  base::Time t = st_->now();
  // Both ends count as valid, so a certificate can still sign at the exact instant of NotAfter.
  if (t < m->NotBefore() || t > m->NotAfter()) return {nullptr, false};
  // Certificates are immutable: the shared one is as good as a copy.
  return {m, true};
}

}  // namespace tarnwick::tlsmgr

namespace tarnwick::tlsmgr {

namespace {

void notFound(http::ResponseWriter& w) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(http::kStatusNotFound);
}

}  // namespace

http::Handler Manager::HTTPChallengeHandler() const {
  // Holds the shared state and not the manager, so the handler can still answer after the manager
  // is destroyed.
  return [st = st_](http::ResponseWriter& w, http::ServerRequest& r) {
    constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
    std::string_view path = r.url.path;
    if (!path.starts_with(kPrefix)) return notFound(w);
    // The whole rest of the path, slashes included, is looked up as one exact key; it is never
    // used as a file name.
    std::string token(path.substr(kPrefix.size()));
    std::string keyAuth;
    {
      std::lock_guard<std::mutex> lock(st->chMu);
      auto it = st->httpTokens.find(token);
      if (it == st->httpTokens.end()) return notFound(w);
      // Copied so that the reply is written without chMu, and a slow client cannot hold up
      // handshakes that look for a challenge certificate.
      keyAuth = it->second;
    }
    w.Headers().Set("Content-Type", "text/plain");
    w.Headers().Set("Content-Length", std::to_string(keyAuth.size()));
    w.WriteHeader(http::kStatusOK);
    // A HEAD request gets the same headers, with the length of the key authorization, but no body.
    if (r.method != "HEAD") (void)w.Write(keyAuth);
  };
}

}  // namespace tarnwick::tlsmgr
