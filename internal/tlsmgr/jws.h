// The account and certificate keys of the ACME client (ECDSA P-256) and what
// is signed with them: JWS messages (ES256), certificate requests and the
// TLS-ALPN-01 validation certificate. OpenSSL 3 underneath.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/net/tls.h"

struct evp_pkey_st;

namespace tarnwick::tlsmgr {

// An ECDSA P-256 private key. Immutable; copies share the key.
class ECKey {
 public:
  [[nodiscard]] static base::Result<ECKey> Generate();
  // A PEM private key (PKCS#8 or SEC 1); anything else than a P-256 key is
  // refused: "not an ECDSA P-256 private key".
  [[nodiscard]] static base::Result<ECKey> FromPEM(std::string_view pem);

  // Unencrypted PKCS#8 PEM.
  [[nodiscard]] std::string PEM() const;
  // The public key as a JWK in its canonical form (RFC 7638: members in
  // lexicographic order, no white space).
  [[nodiscard]] const std::string& JWK() const { return jwk_; }
  // Base64url of the SHA-256 of JWK(): the account's thumbprint.
  [[nodiscard]] std::string Thumbprint() const;
  // ES256: the 64-byte r || s signature of the SHA-256 of data.
  [[nodiscard]] base::Result<std::string> Sign(std::string_view data) const;
  [[nodiscard]] evp_pkey_st* native() const { return key_.get(); }

 private:
  ECKey(std::shared_ptr<evp_pkey_st> key, std::string jwk)
      : key_(std::move(key)), jwk_(std::move(jwk)) {}
  std::shared_ptr<evp_pkey_st> key_;
  std::string jwk_;
};

// A JWS in flattened JSON serialisation: protectedJSON and payload are
// base64url-encoded and signed with key. An empty payload stays empty
// (ACME's POST-as-GET).
[[nodiscard]] base::Result<std::string> SignJWS(const ECKey& key, std::string_view protectedJSON,
                                                std::string_view payload);

// A DER certificate request for domain (subject CN and one DNS name).
[[nodiscard]] base::Result<std::string> MakeCSR(const ECKey& key, std::string_view domain);

// The TLS-ALPN-01 validation certificate for domain (RFC 8737): self-signed,
// one DNS name, and the critical acmeIdentifier extension holding the
// SHA-256 of the key authorization.
[[nodiscard]] base::Result<std::shared_ptr<const net::Certificate>> MakeALPNCert(
    std::string_view domain, std::string_view keyAuth, base::Time now);

// The common name of the certificate's issuer, else its whole name.
[[nodiscard]] std::string IssuerName(const net::Certificate& cert);


}  // namespace tarnwick::tlsmgr
