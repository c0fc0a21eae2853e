// Manager: the certificate source of the public TLS listener.
//
// For the server's public host name a manager is meant to obtain a
// certificate from the ACME certificate authority and keep it renewed; until
// such a certificate is at hand, and always for a manager without a domain,
// it serves a self-signed certificate that it makes itself (in memory only,
// made on first use and replaced when fewer than 30 days of it remain).
//
// The ACME client is not part of this build yet: a manager with a domain
// validates its name and serves the self-signed certificate for it, and
// Start reports ErrACMEUnavailable.
//
// Every operation may be called from any thread; the certificate callback of
// TLSConfig runs on every handshake thread at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/http/response.h"
#include "internal/net/tls.h"

namespace tarnwick::tlsmgr {

// Start of a manager with a domain while no ACME client is built in.
inline const base::Error ErrACMEUnavailable =
    base::NewError("tlsmgr: the ACME client is not available in this build");

// The name in the self-signed certificate of a manager without a domain.
inline constexpr std::string_view kFallbackName = "tarnwick.local";
// Every TLS handshake on the public side must finish within this.
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(10);

// The public certificate's state, for the admin UI's certificate card.
struct CertStatus {
  base::Time notAfter{};
  std::string issuer;
  // The last issuance failure; nil when none is pending.
  base::Error err;
};

// A certificate with its parsed leaf, as handed to the enrollment page.
using CertPtr = std::shared_ptr<const net::Certificate>;

class Manager {
 public:
  // domain is trimmed and lower-cased; an empty one makes a manager that
  // serves only the self-signed certificate for "tarnwick.local". Errors:
  // "tlsmgr: data dir is required", "tlsmgr: invalid domain %q (hostname
  // only: no scheme, port, path or IP)".
  [[nodiscard]] static base::Result<std::unique_ptr<Manager>> New(
      std::string_view domain, std::string_view email, std::string_view dataDir, bool staging,
      std::string_view directoryOverride, bool alpn);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Starts obtaining and renewing in the background; nothing for a manager
  // without a domain. Close runs when ctx ends.
  base::Status Start(const base::Context& ctx);
  // Stops the background work; later calls do nothing. Any thread.
  void Close();

  // The server configuration: TLS 1.2 and later, no session tickets, ALPN
  // "http/1.1" (then "acme-tls/1" when alpn), this manager's certificate
  // callback, and a handshake bound of kHandshakeTimeout. The same value on
  // every call; the manager must outlive every connection that uses it.
  [[nodiscard]] std::shared_ptr<const net::TLSConfig> TLSConfig() const { return tlsConfig_; }

  // Not-after, issuer name and the last issuance error. Without a managed
  // certificate: the self-signed certificate's expiry and "self-signed".
  [[nodiscard]] CertStatus Status();

  // The managed certificate when it is valid now; never the self-signed one.
  [[nodiscard]] std::pair<CertPtr, bool> SigningCert();

  // The certificate the callback presents when no managed one is at hand:
  // the current self-signed certificate, made when there is none or fewer
  // than 30 days of it remain.
  [[nodiscard]] base::Result<CertPtr> selfSigned() { return st_->selfSigned(); }

  // Answers HTTP-01 challenge requests under "/.well-known/acme-challenge/"
  // (none is ever pending without the ACME client) and every other request
  // with 404 and an empty body.
  [[nodiscard]] http::Handler HTTPChallengeHandler() const;

  [[nodiscard]] const std::string& domain() const { return st_->domain; }
  [[nodiscard]] const std::string& ssName() const { return st_->ssName; }
  [[nodiscard]] bool alpn() const { return alpn_; }

  // Replaces the clock; for tests, before the first handshake.
  void SetClockForTest(base::Clock now) { st_->now = std::move(now); }

 private:
  // What the certificate callback needs; shared with the TLS configuration
  // so that a handshake still running on an old connection stays safe after
  // the manager is gone.
  struct state {
    std::string domain;
    std::string ssName;
    base::Clock now;
    std::mutex mu;  // guards ssCert and lastErr
    CertPtr ssCert;
    base::Error lastErr;

    base::Result<CertPtr> selfSigned();
    base::Result<net::CertificateChoice> getCertificate(const net::ClientHelloInfo& hello);
  };

  Manager(std::string domain, std::string dataDir, bool alpn);

  // Constant after construction.
  const std::shared_ptr<state> st_;
  const std::string dataDir_;
  const bool alpn_;
  std::shared_ptr<const net::TLSConfig> tlsConfig_;

  std::once_flag closeOnce_;
};

// Whether domain is a host name the ACME authority can certify: fewer than
// 254 characters of dot-separated labels (1 to 63 lower-case letters, digits
// and hyphens, not starting or ending with a hyphen), not an IP address.
[[nodiscard]] base::Status validDomain(std::string_view domain);

// A new self-signed certificate for name, valid from now - 1 h to now + 90 d,
// with a fresh ECDSA P-256 key.
[[nodiscard]] base::Result<CertPtr> genSelfSigned(std::string_view name, base::Time now);

}  // namespace tarnwick::tlsmgr
