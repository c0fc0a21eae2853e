// Manager: the certificate source of the public TLS listener.
//
// For the server's public host name a manager is meant to obtain a
// certificate from the ACME certificate authority and keep it renewed; until
// such a certificate is at hand, and always for a manager without a domain,
// it serves a self-signed certificate that it makes itself (in memory only,
// made on first use and replaced when fewer than 30 days of it remain).
//
// Start runs one background thread that keeps the certificate: it uses a
// valid certificate already stored for the name (under the data folder's
// "certs"), orders one from the authority when there is none, and renews it
// when a third of its lifetime remains. A certificate the authority hands
// out that is not valid now by the manager's clock, or whose renewal time
// has already come, is a failed order: it is neither stored nor served.
// After a failed order it waits (1 minute, doubling up to 6 hours, or as
// long as the authority says, up to 7 days), and that wait is stored, so
// that a restart or a new manager for the same name does not ask the
// authority again before it has passed. Two orders of one manager are never
// closer together than the order spacing, whether or not the wait could be
// stored.
//
// Every operation may be called from any thread; the certificate callback of
// TLSConfig runs on every handshake thread at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/http/response.h"
#include "internal/net/tls.h"

namespace tarnwick::tlsmgr {

namespace acme {
class Client;
}

// The authority's directories when no other is given.
inline constexpr char kProductionDirectory[] = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr char kStagingDirectory[] =
    "https://acme-staging-v02.api.letsencrypt.org/directory";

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
  // When the next order goes out while err is pending; zero otherwise.
  base::Time nextTry{};
};

// A certificate with its parsed leaf, as handed to the enrollment page.
using CertPtr = std::shared_ptr<const net::Certificate>;

// What New needs beyond its arguments; the defaults are the running
// server's. Tests shorten the waits.
struct ManagerOptions {
  // PEM roots trusted for the authority's HTTPS; empty: the system's.
  std::string rootsPEM;
  // The first wait after a failed order; it doubles up to backoffMax.
  base::Duration backoffBase = std::chrono::minutes(1);
  base::Duration backoffMax = std::chrono::hours(6);
  // Two orders never start closer together than this, even when the one
  // before was cut off by a restart.
  base::Duration orderSpacing = std::chrono::seconds(30);
  // Between polls of the authority when it names no wait.
  base::Duration pollInterval = std::chrono::seconds(1);
  base::Duration requestTimeout = std::chrono::seconds(30);
  // How often the clock is read again during a long wait, so that a clock
  // set forward (or a test's clock) is noticed.
  base::Duration clockCheck = std::chrono::seconds(5);
  // The settings the certificate is asked for changed (another host, port,
  // e-mail or access mode): the first order goes out at once, whatever the
  // stored back-off after failures says. A wait the authority asked for
  // (Retry-After, a rate limit) still holds.
  bool newRequest = false;
};

// An event of the certificate's upkeep: "cert_obtained" or "cert_failed"
// with the name and, when known, the error.
struct Event {
  std::string identifier;
  base::Error error;
};

class Manager {
 public:
  // domain is trimmed and lower-cased; an empty one makes a manager that
  // serves only the self-signed certificate for "tarnwick.local". Errors:
  // "tlsmgr: data dir is required", "tlsmgr: invalid domain %q (hostname
  // only: no scheme, port, path or IP)".
  [[nodiscard]] static base::Result<std::unique_ptr<Manager>> New(
      std::string_view domain, std::string_view email, std::string_view dataDir, bool staging,
      std::string_view directoryOverride, bool alpn);
  [[nodiscard]] static base::Result<std::unique_ptr<Manager>> New(
      std::string_view domain, std::string_view email, std::string_view dataDir, bool staging,
      std::string_view directoryOverride, bool alpn, ManagerOptions opts);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Starts obtaining and renewing on a thread of its own; nothing for a
  // manager without a domain. A usable stored certificate is in place when
  // it returns. The thread ends when ctx ends or at Close. A second Start
  // does nothing.
  base::Status Start(const base::Context& ctx);
  // Stops the background work and waits for its thread; later calls do
  // nothing. Any thread but the manager's own.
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
  // with the key authorization of a pending challenge, and every other
  // request with 404 and an empty body.
  [[nodiscard]] http::Handler HTTPChallengeHandler() const;

  [[nodiscard]] const std::string& domain() const { return st_->domain; }
  [[nodiscard]] const std::string& ssName() const { return st_->ssName; }
  [[nodiscard]] bool alpn() const { return alpn_; }
  [[nodiscard]] const std::string& directoryURL() const { return directory_; }

  // The upkeep's events: "cert_failed" sets the error that Status reports,
  // "cert_obtained" clears it, any other does nothing.
  void onEvent(std::string_view name, const Event& data);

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
    std::mutex mu;  // guards ssCert, managed, lastErr and nextTry
    CertPtr ssCert;
    CertPtr managed;  // the certificate from the authority, once at hand
    base::Error lastErr;
    base::Time nextTry{};  // the next order after lastErr

    std::mutex chMu;  // guards httpTokens and alpnCerts
    // Pending HTTP-01 challenges: token -> key authorization.
    std::map<std::string, std::string> httpTokens;
    // Pending TLS-ALPN-01 challenges: name -> validation certificate.
    std::map<std::string, CertPtr> alpnCerts;

    base::Result<CertPtr> selfSigned();
    CertPtr current();
    base::Result<net::CertificateChoice> getCertificate(const net::ClientHelloInfo& hello);
  };

  Manager(std::string domain, std::string email, std::string dataDir, std::string directory,
          bool alpn, ManagerOptions opts);

  // Puts the stored certificate for the domain in place when it is usable
  // (renew.cpp). Called by Start before the worker starts, so that the
  // listener opened after Start presents it and profiles are signed with it
  // from the first request.
  void loadStored();
  // The background upkeep (renew.cpp).
  void run(const base::Context& ctx);
  // Waits on ctx until t by the manager's clock; false when ctx ended.
  bool waitUntil(const base::Context& ctx, base::Time t);
  base::Result<CertPtr> obtain(const base::Context& ctx);
  base::Status solve(const base::Context& ctx, acme::Client& c, const std::string& authzURL);
  void setNextTry(base::Time t);

  // Constant after construction.
  const std::shared_ptr<state> st_;
  const std::string email_;
  const std::string dataDir_;
  const std::string directory_;
  const bool alpn_;
  const ManagerOptions opts_;
  std::shared_ptr<const net::TLSConfig> tlsConfig_;

  std::mutex runMu_;  // guards worker_ and cancel_
  std::thread worker_;
  base::CancelFunc cancel_;
  bool started_ = false;
};

// Whether domain is a host name the ACME authority can certify: fewer than
// 254 characters of dot-separated labels (1 to 63 lower-case letters, digits
// and hyphens, not starting or ending with a hyphen), not an IP address.
[[nodiscard]] base::Status validDomain(std::string_view domain);

// Whether a public certificate authority can ever certify domain (a valid
// domain, lower case): not an IP address, not "localhost" or a name under
// it, not a multicast DNS name (under "local"), and not a single label. A
// manager orders no certificate for any other name: it serves its
// self-signed certificate for that name.
[[nodiscard]] bool Issuable(std::string_view domain);

// A new self-signed certificate for name, valid from now - 1 h to now + 90 d,
// with a fresh ECDSA P-256 key.
[[nodiscard]] base::Result<CertPtr> genSelfSigned(std::string_view name, base::Time now);

// When a certificate is renewed: once a third of its lifetime remains.
[[nodiscard]] base::Time renewalTime(const net::Certificate& cert);

// Whether a certificate just issued can be put in place at now: valid now
// and not yet due for renewal. The error names the dates and the clock.
[[nodiscard]] base::Status usableNow(const net::Certificate& cert, base::Time now);

}  // namespace tarnwick::tlsmgr
