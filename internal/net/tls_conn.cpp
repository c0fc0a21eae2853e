// TLS connections over memory BIOs: OpenSSL never touches the socket, so
// reads and writes can run on two threads (each takes the SSL lock only for
// the short, non-blocking OpenSSL calls) and every blocking wait is the
// underlying Conn's, with its deadlines and Close.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "internal/base/text.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/net/tls_internal.h"

namespace tarnwick::net {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kRawBuf = 16 * 1024 + 512;  // one full TLS record and then some
constexpr size_t kWriteSlice = 64 * 1024;

// Empties this thread's OpenSSL error queue before a call whose failure is
// read from it. Emptying walks every slot of the queue; a look at its head
// costs a fraction of that, and the queue is empty on nearly every call.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

int ExIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::string WireProtos(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<char>(p.size()));
    out.append(p);
  }
  return out;
}

std::vector<std::string> ParseProtoList(const unsigned char* in, size_t len) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < len) {
    size_t n = in[i++];
    if (n == 0 || i + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(in + i), n);
    i += n;
  }
  return out;
}

int ClientHelloCallback(SSL* s, int* alert, void* arg);
int AlpnSelectCallback(SSL* s, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void* arg);

void SetVersions(SSL_CTX* ctx, const TLSConfig& cfg) {
  int minV = std::max<int>(cfg.minVersion, TLS1_2_VERSION);
  SSL_CTX_set_min_proto_version(ctx, minV);
  if (cfg.maxVersion >= minV) SSL_CTX_set_max_proto_version(ctx, cfg.maxVersion);
}

Result<SSL_CTX*> ServerContext(const TLSConfig& cfg) {
  std::lock_guard lock(cfg.cache.mu);
  if (cfg.cache.server) return static_cast<SSL_CTX*>(cfg.cache.server.get());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), CtxFree());
  if (!ctx) return base::Fail(base::NewError("tls: " + OpenSSLErrorText()));
  SSL_CTX* c = ctx.get();
  SetVersions(c, cfg);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No server-side session cache; resumption, when allowed, is by ticket only.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (cfg.sessionTicketsDisabled) {
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);
  }
  SSL_CTX_set_client_hello_cb(c, ClientHelloCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(c, AlpnSelectCallback, nullptr);
  cfg.cache.server = std::static_pointer_cast<void>(ctx);
  return c;
}

Result<SSL_CTX*> ClientContext(const TLSConfig& cfg) {
  std::lock_guard lock(cfg.cache.mu);
  if (cfg.cache.client) return static_cast<SSL_CTX*>(cfg.cache.client.get());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), CtxFree());
  if (!ctx) return base::Fail(base::NewError("tls: " + OpenSSLErrorText()));
  SSL_CTX* c = ctx.get();
  SetVersions(c, cfg);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  if (!cfg.insecureSkipVerify) {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (cfg.rootCAs) {
      X509_STORE* store = X509_STORE_new();
      for (X509* x : cfg.rootCAs->impl().certs) X509_STORE_add_cert(store, x);
      SSL_CTX_set_cert_store(c, store);
    } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
      return base::Fail(base::NewError("tls: load system roots: " + OpenSSLErrorText()));
    }
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  std::string alpn = WireProtos(cfg.nextProtos);
  if (!alpn.empty())
    SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  if (cfg.clientCertificate) {
    const Certificate& cc = *cfg.clientCertificate;
    if (SSL_CTX_use_cert_and_key(c, CertificateAccess::Leaf(cc), CertificateAccess::Key(cc),
                                 CertificateAccess::Chain(cc), 1) != 1)
      return base::Fail(base::NewError("tls: client certificate: " + OpenSSLErrorText()));
  }
  cfg.cache.client = std::static_pointer_cast<void>(ctx);
  return c;
}

base::MonoTime Earliest(base::MonoTime a, base::MonoTime b) {
  if (a == kNoDeadline) return b;
  if (b == kNoDeadline) return a;
  return std::min(a, b);
}

}  // namespace

namespace {

// What the records that arrive carry for the reader: each application
// record's content counts as its bytes come (credited up to the content's
// size), its framing (header, tag, padding room) never, so that a client
// sending tiny records is measured by what it sends, not by the records'
// overhead. Fed by the one reader; read by any thread.
class RecordMeter {
 public:
  // The handshake is done: records from now on carry overhead bytes each
  // beside their content. A client sends its first request right behind its
  // last handshake message, so the first application record can have begun
  // in a piece taken before the handshake was seen to end, when its content
  // was not known: what of it has come is credited now, and the rest as it
  // comes. Called by the reader, before it hands over the next piece.
  void SetOverhead(size_t overhead) {
    overhead_.store(static_cast<int64_t>(overhead), std::memory_order_relaxed);
    if (hdrHave_ < kHeader || recLeft_ == 0 || recMetered_ || hdr_[0] != kApplicationData) return;
    recMetered_ = true;
    if (recLen_ <= overhead) return;
    const size_t content = recLen_ - overhead;
    const size_t came = std::min(content, recLen_ - recLeft_);
    room_.store(static_cast<int64_t>(content - came), std::memory_order_relaxed);
    if (came > 0) content_.Add(came);
  }
  // A piece of ciphertext as it was taken from the connection. overhead is
  // the bytes of each application record that are not content (0 before
  // the handshake is done: such records carry no content yet).
  void Took(const char* p, size_t n, size_t overhead) {
    int64_t credit = 0;
    while (n > 0) {
      if (hdrHave_ < kHeader) {
        size_t take = std::min(n, kHeader - hdrHave_);
        std::copy_n(p, take, hdr_ + hdrHave_);
        hdrHave_ += take;
        p += take;
        n -= take;
        if (hdrHave_ < kHeader) break;
        size_t len = (static_cast<size_t>(static_cast<unsigned char>(hdr_[3])) << 8) |
                     static_cast<unsigned char>(hdr_[4]);
        recLeft_ = len;
        recLen_ = len;
        recMetered_ = overhead > 0;
        size_t content =
            hdr_[0] == kApplicationData && overhead > 0 && len > overhead ? len - overhead : 0;
        room_.store(static_cast<int64_t>(content), std::memory_order_relaxed);
        if (len == 0) hdrHave_ = 0;
        rawLeft_.store(static_cast<int64_t>(len), std::memory_order_relaxed);
        continue;
      }
      size_t take = std::min(n, recLeft_);
      int64_t room = room_.load(std::memory_order_relaxed);
      int64_t c = std::min<int64_t>(room, static_cast<int64_t>(take));
      if (c > 0) {
        room_.store(room - c, std::memory_order_relaxed);
        credit += c;
      }
      recLeft_ -= take;
      rawLeft_.store(static_cast<int64_t>(recLeft_), std::memory_order_relaxed);
      p += take;
      n -= take;
      if (recLeft_ == 0) {
        hdrHave_ = 0;
        room_.store(0, std::memory_order_relaxed);
      }
    }
    if (credit > 0) content_.Add(static_cast<size_t>(credit));
  }
  // The content counted so far, plus what of the records still coming has
  // reached the connection underneath (pending bytes there, not taken yet):
  // the rest of the record under way up to its content, and what lies
  // beyond it as if it were one record, whose header is not seen yet.
  [[nodiscard]] Inflow Get(int64_t pending, int64_t pendingNs) const {
    Inflow in = content_.Get();
    if (pending <= 0) return in;
    int64_t left = rawLeft_.load(std::memory_order_relaxed);
    int64_t extra = std::min(pending, room_.load(std::memory_order_relaxed));
    int64_t overhead = overhead_.load(std::memory_order_relaxed);
    if (int64_t beyond = pending - left - static_cast<int64_t>(kHeader) - overhead;
        beyond > 0 && overhead > 0)
      extra += beyond;
    if (extra > 0) {
      in.bytes += extra;
      in.lastNs = std::max(in.lastNs, pendingNs);
    }
    return in;
  }

 private:
  static constexpr size_t kHeader = 5;
  static constexpr char kApplicationData = 23;
  InflowCounter content_;
  // Content of the record under way not credited yet, the bytes of that
  // record still to come, and the overhead of a record.
  std::atomic<int64_t> room_{0};
  std::atomic<int64_t> rawLeft_{0};
  std::atomic<int64_t> overhead_{0};
  // The reader's own.
  char hdr_[kHeader] = {};
  size_t hdrHave_ = 0;
  size_t recLeft_ = 0;       // bytes of the record under way after its header
  size_t recLen_ = 0;        // and all of them
  bool recMetered_ = false;  // its content known when its header came
};

// The bytes of each application record that are not its content, for the
// protocol and cipher that the handshake chose. REQUIRES: the handshake done.
size_t RecordOverhead(const SSL* ssl) {
  // The tag and the hidden content type.
  if (SSL_version(ssl) >= TLS1_3_VERSION) return 17;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (c == nullptr) return 0;
  if (SSL_CIPHER_is_aead(c))
    return SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305 ? 16 : 24;  // + explicit nonce
  // A block cipher: its IV, the MAC and at least one byte of padding.
  const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(c));
  return 16 + static_cast<size_t>(md ? EVP_MD_get_size(md) : 20) + 1;
}

}  // namespace

struct TLSConn::Impl {
  std::unique_ptr<Conn> inner;
  std::shared_ptr<const TLSConfig> cfg;
  bool server = false;
  std::string clientName;  // client: SNI and the name to verify
  std::string local, remote;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // bytes from the network, read by OpenSSL
  BIO* wbio = nullptr;  // bytes OpenSSL wants sent
  Error setupErr;

  // Lock order: hsMu, readMu, writeMu, sslMu; dlMu is taken alone.
  std::mutex hsMu;  // guards hsDone, hsErr
  bool hsDone = false;
  Error hsErr;
  std::atomic<bool> hsOk{false};

  std::mutex readMu;  // one reader; guards raw, readErr
  std::vector<char> raw = std::vector<char>(kRawBuf);
  Error readErr;
  // The content of the records taken from inner, and inner's own count as
  // the last read from it left it (its bytes beyond that are not taken yet).
  RecordMeter meter;
  std::atomic<int64_t> innerSeen{0};
  size_t overhead = 0;  // guarded by sslMu; set once the handshake is done

  std::mutex writeMu;  // one writer and the order of records on the wire; guards writeErr
  Error writeErr;

  std::mutex sslMu;  // guards ssl and both BIOs; never held across blocking I/O

  std::mutex dlMu;  // guards the deadlines below and applies them to inner
  base::MonoTime userRead = kNoDeadline, userWrite = kNoDeadline;
  base::MonoTime hsDeadline = kNoDeadline;

  // Written by the hello callback during the handshake (server side).
  std::string sni;
  std::string chosenAlpn;
  std::shared_ptr<const Certificate> cert;
  Error callbackErr;

  std::atomic<bool> closed{false};

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }

  // REQUIRES: sslMu held, the handshake done.
  void setOverheadLocked() {
    overhead = RecordOverhead(ssl);
    meter.SetOverhead(overhead);
  }

  // Hands n bytes taken from inner to OpenSSL, counting them first.
  // REQUIRES: readMu held.
  void took(size_t n) {
    if (Inflow in = inner->Received(); in.Counted())
      innerSeen.store(in.bytes, std::memory_order_relaxed);
    std::lock_guard lock(sslMu);
    if (overhead == 0 && SSL_is_init_finished(ssl)) setOverheadLocked();
    meter.Took(raw.data(), n, overhead);
    BIO_write(rbio, raw.data(), static_cast<int>(n));
  }

  void applyDeadlinesLocked() {
    (void)inner->SetReadDeadline(Earliest(userRead, hsDeadline));
    (void)inner->SetWriteDeadline(Earliest(userWrite, hsDeadline));
  }

  // Takes what OpenSSL produced. REQUIRES: sslMu held.
  std::string drainLocked() {
    std::string out;
    size_t n = BIO_ctrl_pending(wbio);
    if (n == 0) return out;
    // The records are copied straight in, without zeroing the room first.
    out.resize_and_overwrite(n, [this](char* p, size_t room) {
      int got = BIO_read(wbio, p, static_cast<int>(room));
      return got > 0 ? static_cast<size_t>(got) : 0;
    });
    return out;
  }

  // Sends whatever OpenSSL has queued. REQUIRES: writeMu held.
  Status flushLocked() {
    std::string out;
    {
      std::lock_guard lock(sslMu);
      out = drainLocked();
    }
    if (out.empty()) return base::Ok();
    return inner->Write(out);
  }

  Error failure(int sslErr, const std::string& text) {
    if (callbackErr) return callbackErr;
    if (!server && ssl) {
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK)
        return base::NewError(fmt::format("tls: failed to verify certificate: x509: {}",
                                          X509_verify_cert_error_string(vr)));
    }
    (void)sslErr;
    return base::NewError("tls: " + text);
  }

  Status handshakeLoop() {
    for (;;) {
      int r, e;
      std::string text, out;
      {
        std::lock_guard lock(sslMu);
        ERR_clear_error();
        r = SSL_do_handshake(ssl);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        // Known from now on, also for what arrived with the peer's last
        // handshake message and is not taken again.
        if (r == 1) setOverheadLocked();
        if (r != 1 && e != SSL_ERROR_WANT_READ) text = OpenSSLErrorText();
        out = drainLocked();
      }
      if (!out.empty()) TW_RETURN_IF_ERROR(inner->Write(out));
      if (r == 1) return base::Ok();
      if (e != SSL_ERROR_WANT_READ) return base::Fail(failure(e, text));
      auto n = inner->Read(raw);
      if (!n) return base::Fail(n.error());
      took(*n);
    }
  }
};

namespace {

int ClientHelloCallback(SSL* s, int* alert, void*) {
  auto* impl = static_cast<TLSConn::Impl*>(SSL_get_ex_data(s, ExIndex()));
  if (!impl) return SSL_CLIENT_HELLO_ERROR;
  ClientHelloInfo hello;
  hello.remoteAddr = impl->remote;
  hello.localAddr = impl->local;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 2) {
    size_t listLen = (size_t{p[0]} << 8) | p[1];
    size_t i = 2;
    size_t end = std::min(len, listLen + 2);
    while (i + 3 <= end) {
      unsigned type = p[i];
      size_t n = (size_t{p[i + 1]} << 8) | p[i + 2];
      i += 3;
      if (i + n > end) break;
      if (type == TLSEXT_NAMETYPE_host_name) {
        hello.serverName.assign(reinterpret_cast<const char*>(p + i), n);
        break;
      }
      i += n;
    }
  }
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) ==
          1 &&
      len >= 2) {
    size_t listLen = (size_t{p[0]} << 8) | p[1];
    hello.supportedProtos = ParseProtoList(p + 2, std::min(len - 2, listLen));
  }
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_supported_versions, &p, &len) == 1 && len >= 1) {
    size_t n = std::min<size_t>(p[0], len - 1);
    for (size_t i = 1; i + 1 <= n; i += 2)
      hello.supportedVersions.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
  } else {
    hello.supportedVersions.push_back(
        static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(s)));
  }
  impl->sni = hello.serverName;

  const TLSConfig& cfg = *impl->cfg;
  std::shared_ptr<const Certificate> cert;
  if (cfg.getCertificate) {
    auto choice = cfg.getCertificate(hello);
    if (!choice) {
      impl->callbackErr = choice.error();
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    cert = std::move(choice->certificate);
    if (!choice->alpn.empty()) {
      if (std::find(hello.supportedProtos.begin(), hello.supportedProtos.end(), choice->alpn) ==
          hello.supportedProtos.end()) {
        impl->callbackErr = base::NewError(
            fmt::format("tls: protocol {} chosen for the connection was not offered by the client",
                        base::Quote(choice->alpn)));
        *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
        return SSL_CLIENT_HELLO_ERROR;
      }
      impl->chosenAlpn = choice->alpn;
    }
  }
  if (!cert && !cfg.certificates.empty()) cert = cfg.certificates.front();
  if (!cert) {
    impl->callbackErr = base::NewError("tls: no certificates configured");
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (SSL_use_cert_and_key(s, CertificateAccess::Leaf(*cert), CertificateAccess::Key(*cert),
                           CertificateAccess::Chain(*cert), 1) != 1) {
    impl->callbackErr = base::NewError("tls: use certificate: " + OpenSSLErrorText());
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  impl->cert = std::move(cert);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int AlpnSelectCallback(SSL* s, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void*) {
  auto* impl = static_cast<TLSConn::Impl*>(SSL_get_ex_data(s, ExIndex()));
  if (!impl) return SSL_TLSEXT_ERR_NOACK;
  auto pick = [&](std::string_view want) {
    size_t i = 0;
    while (i < inlen) {
      size_t n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return true;
      }
      i += 1 + n;
    }
    return false;
  };
  if (!impl->chosenAlpn.empty() && pick(impl->chosenAlpn)) return SSL_TLSEXT_ERR_OK;
  const auto& protos = impl->cfg->nextProtos;
  if (protos.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (const auto& p : protos)
    if (pick(p)) return SSL_TLSEXT_ERR_OK;
  impl->callbackErr = base::NewError("tls: client requested unsupported application protocols");
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::unique_ptr<TLSConn::Impl> NewImpl(std::unique_ptr<Conn> conn,
                                       std::shared_ptr<const TLSConfig> cfg, bool server,
                                       std::string clientName) {
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->local = conn->LocalAddr();
  impl->remote = conn->RemoteAddr();
  impl->inner = std::move(conn);
  if (Inflow in = impl->inner->Received(); in.Counted()) impl->innerSeen = in.bytes;
  impl->cfg = cfg ? std::move(cfg) : std::make_shared<TLSConfig>();
  impl->server = server;
  impl->clientName = std::move(clientName);
  auto ctx = server ? ServerContext(*impl->cfg) : ClientContext(*impl->cfg);
  if (!ctx) {
    impl->setupErr = ctx.error();
    return impl;
  }
  impl->ssl = SSL_new(*ctx);
  if (!impl->ssl) {
    impl->setupErr = base::NewError("tls: " + OpenSSLErrorText());
    return impl;
  }
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(impl->rbio, -1);
  BIO_set_mem_eof_return(impl->wbio, -1);
  SSL_set_bio(impl->ssl, impl->rbio, impl->wbio);
  SSL_set_ex_data(impl->ssl, ExIndex(), impl.get());
  if (server) {
    SSL_set_accept_state(impl->ssl);
  } else {
    SSL_set_connect_state(impl->ssl);
    const std::string& name = impl->clientName;
    if (name.empty() && !impl->cfg->insecureSkipVerify) {
      impl->setupErr = base::NewError(
          "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
      return impl;
    }
    bool ip = IsIPLiteral(name);
    if (!name.empty() && !ip) SSL_set_tlsext_host_name(impl->ssl, name.c_str());
    if (!name.empty() && !impl->cfg->insecureSkipVerify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
      if (ip)
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  return impl;
}

}  // namespace

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConn::~TLSConn() = default;

std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<Conn> conn,
                                   std::shared_ptr<const TLSConfig> config) {
  return std::unique_ptr<TLSConn>(
      new TLSConn(NewImpl(std::move(conn), std::move(config), true, "")));
}

std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> conn,
                                   std::shared_ptr<const TLSConfig> config) {
  std::string name = config ? config->serverName : std::string();
  return std::unique_ptr<TLSConn>(
      new TLSConn(NewImpl(std::move(conn), std::move(config), false, std::move(name))));
}

Status TLSConn::Handshake(const base::Context& ctx) {
  Impl& m = *impl_;
  if (m.hsOk.load(std::memory_order_acquire)) return base::Ok();
  std::lock_guard hs(m.hsMu);
  if (m.hsDone) {
    if (m.hsErr) return base::Fail(m.hsErr);
    return base::Ok();
  }
  auto finish = [&](Error err) -> Status {
    m.hsDone = true;
    m.hsErr = err;
    m.hsOk.store(!err, std::memory_order_release);
    if (err) return base::Fail(err);
    return base::Ok();
  };
  if (m.setupErr) return finish(m.setupErr);
  if (m.closed.load())
    return finish(base::WrapErrors("tls: use of closed connection", {base::ErrClosed}));
  if (Error err = ctx.Err()) return finish(err);

  std::lock_guard rl(m.readMu);
  std::lock_guard wl(m.writeMu);
  {
    std::lock_guard dl(m.dlMu);
    base::MonoTime limit = kNoDeadline;
    if (m.cfg->handshakeTimeout > base::Duration::zero())
      limit = std::chrono::steady_clock::now() + m.cfg->handshakeTimeout;
    if (auto cd = ctx.Deadline()) limit = Earliest(limit, *cd);
    m.hsDeadline = limit;
    m.applyDeadlinesLocked();
  }
  // Ending the context expires the deadline, which wakes the blocked read.
  struct Interrupt {
    std::mutex mu;  // guards live and fired
    bool live = true;
    bool fired = false;
  };
  auto intr = std::make_shared<Interrupt>();
  auto stop = base::AfterFunc(ctx, [intr, &m] {
    std::lock_guard il(intr->mu);
    if (!intr->live) return;
    intr->fired = true;
    std::lock_guard dl(m.dlMu);
    m.hsDeadline = base::MonoTime(base::Duration(1));
    m.applyDeadlinesLocked();
  });
  Status st = m.handshakeLoop();
  stop();
  bool fired;
  {
    std::lock_guard il(intr->mu);
    intr->live = false;
    fired = intr->fired;
  }
  {
    std::lock_guard dl(m.dlMu);
    m.hsDeadline = kNoDeadline;
    m.applyDeadlinesLocked();
  }
  if (!st && fired && ctx.Err()) return finish(ctx.Err());
  return finish(st ? Error() : st.error());
}

Result<size_t> TLSConn::Read(std::span<char> buf) {
  Impl& m = *impl_;
  TW_RETURN_IF_ERROR(Handshake(base::Context::Background()));
  if (buf.empty()) return size_t{0};
  std::lock_guard rl(m.readMu);
  if (m.readErr) return base::Fail(m.readErr);
  int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    int n, e;
    bool pending;
    std::string text;
    {
      std::lock_guard lock(m.sslMu);
      ClearErrors();
      n = SSL_read(m.ssl, buf.data(), want);
      e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, n);
      if (n <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN)
        text = OpenSSLErrorText();
      pending = BIO_ctrl_pending(m.wbio) > 0;
    }
    if (pending) {
      // A post-handshake answer (a key update): send it in record order.
      std::lock_guard wl(m.writeMu);
      if (!m.writeErr) {
        Status st = m.flushLocked();
        if (!st) m.writeErr = st.error();
      }
    }
    if (n > 0) return static_cast<size_t>(n);
    if (e == SSL_ERROR_ZERO_RETURN) {
      m.readErr = base::ErrEOF;
      return base::Fail(m.readErr);
    }
    if (e != SSL_ERROR_WANT_READ) {
      m.readErr = m.failure(e, text);
      return base::Fail(m.readErr);
    }
    auto got = m.inner->Read(m.raw);
    if (!got) {
      Error err = got.error();
      if (base::Is(err, base::ErrEOF)) {
        std::lock_guard lock(m.sslMu);
        // A connection that ends between records ends the stream; one that
        // ends inside a record lost data.
        err = BIO_ctrl_pending(m.rbio) > 0 ? base::ErrUnexpectedEOF : base::ErrEOF;
      }
      if (!base::Is(err, base::ErrTimeout)) m.readErr = err;
      return base::Fail(err);
    }
    m.took(*got);
  }
}

bool TLSConn::WaitReadable(base::Duration limit) {
  Impl& m = *impl_;
  if (!m.hsOk.load(std::memory_order_acquire)) return false;
  {
    std::lock_guard rl(m.readMu);
    if (m.readErr) return false;
    std::lock_guard lock(m.sslMu);
    if (SSL_pending(m.ssl) > 0 || BIO_ctrl_pending(m.rbio) > 0) return true;
  }
  return m.inner->WaitReadable(limit);
}

size_t TLSConn::Buffered() {
  Impl& m = *impl_;
  if (!m.hsOk.load(std::memory_order_acquire)) return 0;
  std::lock_guard rl(m.readMu);
  if (m.readErr) return 0;
  size_t waiting = 0;
  {
    std::lock_guard lock(m.sslMu);
    int n = SSL_pending(m.ssl);
    if (n > 0) return static_cast<size_t>(n);
    if (BIO_ctrl_pending(m.rbio) == 0) waiting = m.inner->Buffered();
  }
  if (waiting > 0) {
    // Bytes that have reached the socket: this read takes them at once.
    auto got = m.inner->Read(std::span<char>(m.raw.data(), std::min(waiting, m.raw.size())));
    if (!got) return 0;  // the next Read meets the same error
    m.took(*got);
  }
  std::lock_guard lock(m.sslMu);
  if (BIO_ctrl_pending(m.rbio) == 0) return 0;
  // A peek decrypts the next record if all of it is here and takes
  // nothing; a partial record or an alert is left for the next Read.
  char c;
  ClearErrors();
  int n = SSL_peek(m.ssl, &c, 1) > 0 ? SSL_pending(m.ssl) : 0;
  ClearErrors();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

Status TLSConn::Write(std::string_view data) {
  Impl& m = *impl_;
  TW_RETURN_IF_ERROR(Handshake(base::Context::Background()));
  std::lock_guard wl(m.writeMu);
  if (m.writeErr) return base::Fail(m.writeErr);
  while (!data.empty()) {
    std::string_view slice = data.substr(0, kWriteSlice);
    std::string out;
    {
      std::lock_guard lock(m.sslMu);
      ClearErrors();
      int r = SSL_write(m.ssl, slice.data(), static_cast<int>(slice.size()));
      if (r <= 0) {
        int e = SSL_get_error(m.ssl, r);
        m.writeErr = m.failure(e, OpenSSLErrorText());
        return base::Fail(m.writeErr);
      }
      out = m.drainLocked();
    }
    Status st = m.inner->Write(out);
    if (!st) {
      // Part of a record may have gone out: the stream cannot be resumed.
      m.writeErr = st.error();
      return st;
    }
    data.remove_prefix(slice.size());
  }
  return base::Ok();
}

Status TLSConn::Close() {
  Impl& m = *impl_;
  if (m.closed.exchange(true)) return base::Ok();
  if (m.hsOk.load() && m.writeMu.try_lock()) {
    std::lock_guard wl(m.writeMu, std::adopt_lock);
    if (!m.writeErr) {
      {
        std::lock_guard lock(m.sslMu);
        ERR_clear_error();
        SSL_shutdown(m.ssl);
        ERR_clear_error();
      }
      {
        // close_notify is a courtesy; a peer that does not read cannot hold Close.
        std::lock_guard dl(m.dlMu);
        (void)m.inner->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      }
      (void)m.flushLocked();
    }
  }
  return m.inner->Close();
}

Status TLSConn::SetDeadline(base::MonoTime t) {
  std::lock_guard dl(impl_->dlMu);
  impl_->userRead = impl_->userWrite = t;
  impl_->applyDeadlinesLocked();
  return base::Ok();
}

Status TLSConn::SetReadDeadline(base::MonoTime t) {
  std::lock_guard dl(impl_->dlMu);
  impl_->userRead = t;
  impl_->applyDeadlinesLocked();
  return base::Ok();
}

Status TLSConn::SetWriteDeadline(base::MonoTime t) {
  std::lock_guard dl(impl_->dlMu);
  impl_->userWrite = t;
  impl_->applyDeadlinesLocked();
  return base::Ok();
}

Inflow TLSConn::Received() const {
  // The connection underneath may see bytes before a read of ours takes
  // them (a multiplexed stream counts the pieces of a frame as they come):
  // they belong to the record under way.
  const Impl& m = *impl_;
  Inflow below = m.inner->Received();
  int64_t pending = 0;
  if (below.Counted()) pending = below.bytes - m.innerSeen.load(std::memory_order_relaxed);
  return m.meter.Get(pending, below.lastNs);
}

std::string TLSConn::LocalAddr() const { return impl_->local; }
std::string TLSConn::RemoteAddr() const { return impl_->remote; }
bool TLSConn::IsServer() const { return impl_->server; }
Conn& TLSConn::NetConn() { return *impl_->inner; }

ConnectionState TLSConn::State() const {
  ConnectionState st;
  Impl& m = *impl_;
  st.handshakeComplete = m.hsOk.load(std::memory_order_acquire);
  if (!st.handshakeComplete || !m.ssl) return st;
  std::lock_guard lock(m.sslMu);
  st.version = static_cast<uint16_t>(SSL_version(m.ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(m.ssl)) {
    const char* name = SSL_CIPHER_standard_name(c);
    st.cipherSuite = name ? name : SSL_CIPHER_get_name(c);
  }
  st.serverName = m.server ? m.sni : m.clientName;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(m.ssl, &proto, &len);
  if (proto) st.negotiatedProtocol.assign(reinterpret_cast<const char*>(proto), len);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(m.ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      int n = i2d_X509(x, nullptr);
      if (n <= 0) continue;
      std::string der(static_cast<size_t>(n), '\0');
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(x, &p);
      st.peerCertificates.push_back(std::move(der));
    }
  }
  return st;
}

Result<std::unique_ptr<TLSConn>> DialTLS(const base::Context& ctx, std::string_view addr,
                                         std::shared_ptr<const TLSConfig> config) {
  if (!config) config = std::make_shared<TLSConfig>();
  TW_ASSIGN_OR_RETURN(auto conn, Dial(ctx, addr));
  std::string name = config->serverName;
  if (name.empty()) {
    auto hp = SplitHostPort(addr);
    if (hp) name = hp->first;
  }
  auto tc = std::unique_ptr<TLSConn>(
      new TLSConn(NewImpl(std::move(conn), std::move(config), false, std::move(name))));
  Status st = tc->Handshake(ctx);
  if (!st) {
    (void)tc->Close();
    return base::Fail(st.error());
  }
  return tc;
}

namespace {

class TLSListenerImpl final : public Listener {
 public:
  TLSListenerImpl(std::shared_ptr<Listener> inner, std::shared_ptr<const TLSConfig> cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    TW_ASSIGN_OR_RETURN(auto c, inner_->Accept());
    return std::unique_ptr<Conn>(TLSServer(std::move(c), cfg_));
  }
  Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<const TLSConfig> cfg_;
};

}  // namespace

std::unique_ptr<Listener> TLSListener(std::shared_ptr<Listener> inner,
                                      std::shared_ptr<const TLSConfig> config) {
  return std::make_unique<TLSListenerImpl>(std::move(inner), std::move(config));
}

}  // namespace tarnwick::net
