// acme::Client: the ACME protocol (RFC 8555) as this server needs it: one
// account, orders for one DNS name, HTTP-01 and TLS-ALPN-01 challenges,
// finalisation with a certificate request and the chain's download.
//
// Every request is a JWS signed with the account key (ES256) and sent over
// the HTTP client; a badNonce refusal is retried with the fresh nonce it
// carries, and polling follows the authority's Retry-After. A problem
// document becomes an Error carrying a Problem (base::As<Problem>). One
// thread at a time per Client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/http/client.h"
#include "internal/tlsmgr/jws.h"

namespace tarnwick::tlsmgr::acme {

// An error document of the authority (RFC 7807), or a refusal it sent
// without one. retryAfter is its Retry-After, when it sent one.
struct Problem {
  int status = 0;
  std::string type;
  std::string detail;
  std::optional<base::Duration> retryAfter;
};

inline constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";
inline constexpr char kAccountDoesNotExist[] = "urn:ietf:params:acme:error:accountDoesNotExist";
inline constexpr char kRateLimited[] = "urn:ietf:params:acme:error:rateLimited";

// The longest wait an authority's Retry-After is taken for: a larger (or
// mistaken) value must not keep the server from ever asking again.
inline constexpr base::Duration kMaxRetryAfter = std::chrono::hours(24 * 7);

struct Challenge {
  std::string type;  // "http-01", "tls-alpn-01", ...
  std::string url;
  std::string token;
  std::string status;
  std::string error;  // the problem's text when the challenge failed
};

struct Authorization {
  std::string url;
  std::string status;  // pending, valid, invalid, ...
  std::string identifier;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string error;
};

struct ClientOptions {
  std::string directoryURL;
  // Trusted roots of the authority's HTTPS (PEM); empty: the system's.
  std::string rootsPEM;
  base::Duration requestTimeout = std::chrono::seconds(30);
  // Wait between polls when the authority names none.
  base::Duration pollInterval = std::chrono::seconds(1);
  // Longest wait for an authorization or order to settle.
  base::Duration pollLimit = std::chrono::minutes(3);
  // The clock a Retry-After date is measured against.
  base::Clock now = base::Now;
};

class Client {
 public:
  // accountURL: the account of key known from an earlier run; empty when
  // none is known (Register finds or makes it).
  Client(ClientOptions opts, ECKey key, std::string accountURL);

  // Reads the directory (once; later calls do nothing).
  base::Status Discover(const base::Context& ctx);
  // Makes the account for the key, or finds the one the authority already
  // holds for it (the same key never makes a second account), agreeing to
  // the terms of service. Returns its URL.
  base::Result<std::string> Register(const base::Context& ctx, const std::string& email);
  [[nodiscard]] const std::string& AccountURL() const { return accountURL_; }

  base::Result<Order> NewOrder(const base::Context& ctx, const std::string& domain);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, const std::string& url);
  // Tells the authority that the challenge can be validated now.
  base::Status Accept(const base::Context& ctx, const std::string& challengeURL);
  // Polls until the authorization is no longer pending; an invalid one is
  // an error naming the failed challenge's problem.
  base::Result<Authorization> WaitAuthorization(const base::Context& ctx, const std::string& url);
  // Polls until the order's status is neither pending nor processing.
  base::Result<Order> WaitOrder(const base::Context& ctx, const std::string& url);
  base::Result<Order> Finalize(const base::Context& ctx, const Order& order,
                               const std::string& csrDER);
  // The PEM chain, leaf first.
  base::Result<std::string> FetchCertificate(const base::Context& ctx, const std::string& url);

  // token + "." + the account key's thumbprint.
  [[nodiscard]] std::string KeyAuthorization(const std::string& token) const;

  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };

 private:
  base::Result<Reply> post(const base::Context& ctx, const std::string& url,
                           const std::optional<std::string>& payload, bool withJWK);
  base::Result<std::string> nonce(const base::Context& ctx);
  base::Result<Order> getOrder(const base::Context& ctx, const std::string& url);

  const ClientOptions opts_;
  const ECKey key_;
  http::Client http_;
  std::string accountURL_;
  bool discovered_ = false;
  std::string newNonceURL_, newAccountURL_, newOrderURL_;
  std::string nonce_;
};

// A Retry-After value: delay seconds or an HTTP date (relative to now; a
// date that has passed is no wait), never more than kMaxRetryAfter. None
// when v is empty or neither form.
[[nodiscard]] std::optional<base::Duration> ParseRetryAfter(std::string_view v, base::Time now);

}  // namespace tarnwick::tlsmgr::acme
