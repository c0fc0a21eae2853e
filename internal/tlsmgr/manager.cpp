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
    : domain_(std::move(domain)),
      dataDir_(std::move(dataDir)),
      alpn_(alpn),
      ssName_(domain_.empty() ? std::string(kFallbackName) : domain_),
      now_(base::Now) {
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->minVersion = net::kVersionTLS12;
  cfg->sessionTicketsDisabled = true;
  cfg->nextProtos = {"http/1.1"};
  if (alpn_) cfg->nextProtos.push_back("acme-tls/1");
  // A client that opens a connection and never finishes its hello must not
  // hold one of the listener's connection slots for longer than this.
  cfg->handshakeTimeout = kHandshakeTimeout;
  // The callback runs only while a connection made with this configuration
  // lives, and the public side closes every such connection before it
  // destroys the manager.
  cfg->getCertificate = [this](const net::ClientHelloInfo& hello) { return getCertificate(hello); };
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
  if (domain_.empty()) return base::Ok();
  return base::Fail(ErrACMEUnavailable);
}

void Manager::Close() {
  std::call_once(closeOnce_, [] {
    // Nothing runs in the background without the ACME client.
  });
}

base::Result<net::CertificateChoice> Manager::getCertificate(const net::ClientHelloInfo& hello) {
  if (!domain_.empty()) {
    base::log::Debug("tlsmgr: no managed certificate; using fallback",
               {{"sni", hello.serverName}, {"err", ErrACMEUnavailable}});
  }
  TW_ASSIGN_OR_RETURN(CertPtr cert, selfSigned());
  return net::CertificateChoice{std::move(cert), ""};
}

base::Result<CertPtr> Manager::selfSigned() {
  std::lock_guard<std::mutex> lock(mu_);
  base::Time now = now_();
  if (ssCert_ && ssCert_->NotAfter() - now >= kRenewBefore) return ssCert_;
  base::log::Info(fmt::format("tlsmgr: no issued certificate for {} yet; serving a self-signed "
                        "fallback certificate for {}",
                        base::Quote(domain_), base::Quote(ssName_)));
  TW_ASSIGN_OR_RETURN(CertPtr cert, genSelfSigned(ssName_, now));
  ssCert_ = cert;
  return cert;
}

CertStatus Manager::Status() {
  base::Error last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = lastErr_;
  }
  // No managed certificate can exist without the ACME client.
  auto ss = selfSigned();
  if (!ss) return CertStatus{base::Time{}, "", ss.error()};
  return CertStatus{(*ss)->NotAfter(), "self-signed", last};
}

std::pair<CertPtr, bool> Manager::SigningCert() {
  // Only a certificate from the authority signs profiles; none exists yet.
  return {nullptr, false};
}

}  // namespace tarnwick::tlsmgr
