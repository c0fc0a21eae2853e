// TLS over any Conn, on OpenSSL 3 (kept out of this header).
//
// A TLSConn is made over an established Conn as server (TLSServer) or client
// (TLSClient). The handshake runs on the first Read or Write, or explicitly
// with Handshake; every handshake is bounded by the configuration's
// handshakeTimeout (10 s unless set), so a silent peer cannot hold a
// connection. Read and Write may run on two threads at once (a multiplexer
// reads while its streams write); Close from any thread unblocks both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/net/conn.h"

namespace tarnwick::net {

// A certificate chain (leaf first) with the leaf's private key. Immutable.
class Certificate {
 public:
  // Parses a PEM chain (leaf first, then intermediates) and a PEM private key
  // (PKCS#8, PKCS#1 or SEC 1). Fails when the key does not match the leaf:
  // "tls: private key does not match public key".
  [[nodiscard]] static base::Result<std::shared_ptr<const Certificate>> FromPEM(
      std::string_view certPEM, std::string_view keyPEM);
  // The same from DER: the chain leaf first, the key as PKCS#8 (or PKCS#1/SEC 1).
  [[nodiscard]] static base::Result<std::shared_ptr<const Certificate>> FromDER(
      const std::vector<std::string>& chainDER, std::string_view keyDER);
  // Reads FromPEM's two inputs from files.
  [[nodiscard]] static base::Result<std::shared_ptr<const Certificate>> LoadFiles(
      const std::string& certPath, const std::string& keyPath);

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  [[nodiscard]] std::string LeafDER() const;
  [[nodiscard]] std::vector<std::string> ChainDER() const;
  [[nodiscard]] std::string ChainPEM() const;
  // The private key as unencrypted PKCS#8 PEM.
  [[nodiscard]] std::string KeyPEM() const;
  [[nodiscard]] base::Time NotBefore() const;
  [[nodiscard]] base::Time NotAfter() const;
  // Distinguished names in one-line RFC 2253 form ("CN=example.com,O=Org").
  [[nodiscard]] std::string Subject() const;
  [[nodiscard]] std::string Issuer() const;
  // The leaf's DNS subject alternative names.
  [[nodiscard]] std::vector<std::string> DNSNames() const;

  // OpenSSL handles for code that speaks OpenSSL itself (CMS signing): the
  // leaf X509*, the EVP_PKEY* and the STACK_OF(X509)* of the intermediates
  // (may be empty). Owned by the certificate; valid while it lives.
  [[nodiscard]] void* NativeLeaf() const;
  [[nodiscard]] void* NativeKey() const;
  [[nodiscard]] void* NativeIntermediates() const;

  struct Impl;

 private:
  friend struct CertificateAccess;
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A set of trusted root certificates.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every certificate of a PEM text; fails when it holds none.
  base::Status AppendPEM(std::string_view pem);
  base::Status AddDER(std::string_view der);
  [[nodiscard]] size_t Size() const;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// What a server learns of a client before it chooses a certificate.
struct ClientHelloInfo {
  std::string serverName;                    // SNI as sent; empty when absent
  std::vector<std::string> supportedProtos;  // ALPN protocols offered, client order
  std::vector<uint16_t> supportedVersions;   // e.g. 0x0304, 0x0303
  std::string remoteAddr;
  std::string localAddr;
};

// The answer of a certificate callback.
struct CertificateChoice {
  // The certificate to present; null falls back to TLSConfig::certificates.
  std::shared_ptr<const Certificate> certificate;
  // The ALPN protocol to agree on, which the client must have offered (an
  // ACME TLS-ALPN-01 answer picks "acme-tls/1"); empty: chosen from
  // nextProtos in server preference order.
  std::string alpn;
};

// Called for every server handshake, on the connection's own thread, before
// a certificate is chosen. An error fails the handshake with that error.
using GetCertificateFunc =
    std::function<base::Result<CertificateChoice>(const ClientHelloInfo& hello)>;

// The settings of one side of TLS. Treat a configuration as read-only once a
// connection has used it (its OpenSSL context is built then and kept); copy
// it to change it.
struct TLSConfig {
  // Server side: the certificate callback, else the first of certificates.
  GetCertificateFunc getCertificate;
  std::vector<std::shared_ptr<const Certificate>> certificates;

  // Both sides. ALPN protocols in preference order; a server with a list
  // refuses a client whose offered protocols share none of them.
  std::vector<std::string> nextProtos;
  uint16_t minVersion = kVersionTLS12;
  uint16_t maxVersion = kVersionTLS13;
  // No session tickets (and so no resumption) on a server.
  bool sessionTicketsDisabled = false;
  // Bound of every handshake; zero or less means none.
  base::Duration handshakeTimeout = std::chrono::seconds(10);

  // Client side. serverName is sent as SNI (unless an IP address) and the
  // peer's certificate must be valid for it; rootCAs null means the system's
  // roots. insecureSkipVerify accepts any certificate.
  std::string serverName;
  std::shared_ptr<const CertPool> rootCAs;
  bool insecureSkipVerify = false;
  std::shared_ptr<const Certificate> clientCertificate;

  // The built OpenSSL context; a copy of the configuration starts without it.
  struct Cache {
    Cache() = default;
    Cache(const Cache&) {}
    Cache& operator=(const Cache&) { return *this; }
    std::mutex mu;
    std::shared_ptr<void> server, client;
  };
  mutable Cache cache;
};

struct ConnectionState {
  bool handshakeComplete = false;
  uint16_t version = 0;
  std::string cipherSuite;         // IANA name, "TLS_AES_128_GCM_SHA256"
  std::string serverName;          // the SNI the client sent (server) or asked for (client)
  std::string negotiatedProtocol;  // ALPN; empty when none was agreed
  std::vector<std::string> peerCertificates;  // DER, leaf first
};

class TLSConn final : public Conn {
 public:
  ~TLSConn() override;

  // Runs the handshake once; later calls return its outcome. The context
  // and the handshake time-out both bound it. Errors read "tls: ..." or are
  // the underlying connection's I/O error.
  base::Status Handshake(const base::Context& ctx);

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Write(std::string_view data) override;
  // The rest of the record being read or, when it is used up, the whole of
  // the next record if that has arrived complete, on the socket or taken
  // from it already (it is decrypted now).
  size_t Buffered() override;
  // Bytes of a record, decrypted or not, count as readable.
  bool WaitReadable(base::Duration limit) override;
  // Sends close_notify when no write is in progress, then closes the
  // underlying connection.
  base::Status Close() override;
  base::Status SetDeadline(base::MonoTime t) override;
  base::Status SetReadDeadline(base::MonoTime t) override;
  base::Status SetWriteDeadline(base::MonoTime t) override;
  // The content of the records that have arrived, as their bytes come
  // (each record's credited up to its size), without the records' own
  // framing: tiny records count for what they carry.
  Inflow Received() const override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  [[nodiscard]] ConnectionState State() const;
  [[nodiscard]] bool IsServer() const;
  // The connection underneath.
  [[nodiscard]] Conn& NetConn();

  // Made by TLSServer, TLSClient and DialTLS.
  struct Impl;
  explicit TLSConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Wraps conn as the server side; the handshake runs later.
[[nodiscard]] std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<Conn> conn,
                                                 std::shared_ptr<const TLSConfig> config);
// Wraps conn as the client side; the handshake runs later.
[[nodiscard]] std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> conn,
                                                 std::shared_ptr<const TLSConfig> config);

// Dials addr over TCP and completes a client handshake within ctx. An empty
// serverName in config is taken from addr's host.
[[nodiscard]] base::Result<std::unique_ptr<TLSConn>> DialTLS(
    const base::Context& ctx, std::string_view addr, std::shared_ptr<const TLSConfig> config);

// A listener whose every accepted connection is the server side of TLS. The
// handshake is not run by Accept: it runs on the connection's own thread.
[[nodiscard]] std::unique_ptr<Listener> TLSListener(std::shared_ptr<Listener> inner,
                                                    std::shared_ptr<const TLSConfig> config);

}  // namespace tarnwick::net
