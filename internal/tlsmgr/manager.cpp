#include "internal/tlsmgr/manager.h"

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/net/addr.h"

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
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return invalid();
    if (label.front() == '-' || label.back() == '-') return invalid();
    for (char c : label)
      if (!labelChar(c)) return invalid();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return base::Ok();
}

Manager::Manager(std::string domain, std::string dataDir, bool alpn)
    : st_(std::make_shared<state>()), dataDir_(std::move(dataDir)), alpn_(alpn) {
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

base::Result<std::unique_ptr<Manager>> Manager::New(std::string_view domain, std::string_view,
                                                    std::string_view dataDir, bool,
                                                    std::string_view, bool alpn) {
  std::string d = base::ToLower(base::TrimSpace(domain));
  if (dataDir.empty()) return base::Fail(base::NewError("tlsmgr: data dir is required"));
  if (!d.empty()) TW_RETURN_IF_ERROR(validDomain(d));
  return std::unique_ptr<Manager>(new Manager(std::move(d), std::string(dataDir), alpn));
}

base::Status Manager::Start(const base::Context&) {
  if (st_->domain.empty()) return base::Ok();
  return base::Fail(ErrACMEUnavailable);
}

void Manager::Close() {
  std::call_once(closeOnce_, [] {
    // Nothing runs in the background without the ACME client.
  });
}

base::Result<net::CertificateChoice> Manager::state::getCertificate(
    const net::ClientHelloInfo& hello) {
  if (!domain.empty()) {
    base::log::Debug("tlsmgr: no managed certificate; using fallback",
                     {{"sni", hello.serverName}, {"err", ErrACMEUnavailable}});
  }
  TW_ASSIGN_OR_RETURN(CertPtr cert, selfSigned());
  return net::CertificateChoice{std::move(cert), ""};
}

base::Result<CertPtr> Manager::state::selfSigned() {
  std::lock_guard<std::mutex> lock(mu);
  base::Time t = now();
  if (ssCert && ssCert->NotAfter() - t >= kRenewBefore) return ssCert;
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
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    last = st_->lastErr;
  }
  // No managed certificate can exist without the ACME client.
  auto ss = st_->selfSigned();
  if (!ss) return CertStatus{base::Time{}, "", ss.error()};
  return CertStatus{(*ss)->NotAfter(), "self-signed", last};
}

std::pair<CertPtr, bool> Manager::SigningCert() {
  // Only a certificate from the authority signs profiles; none exists yet.
  return {nullptr, false};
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
  return [](http::ResponseWriter& w, http::ServerRequest& r) {
    // No challenge is ever pending without the ACME client, so a request
    // under the challenge path gets the same answer as any other.
    (void)r;
    notFound(w);
  };
}

}  // namespace tarnwick::tlsmgr
