// The self-signed fallback certificate, made with OpenSSL.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/digest.h"
#include "internal/base/random.h"
#include "internal/net/openssl.h"
#include "internal/tlsmgr/jws.h"
#include "internal/tlsmgr/manager.h"

namespace tarnwick::tlsmgr {

namespace {

using PKeyPtr = net::OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = net::OpenSSLPtr<X509, X509_free>;
using BNPtr = net::OpenSSLPtr<BIGNUM, BN_free>;
using ExtPtr = net::OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;

// A serial number drawn uniformly from 1 to 2^127 - 1: X.509 requires it to
// be positive, and 127 bits keep its DER encoding within the 20 octets that
// RFC 5280 allows.
base::Result<BNPtr> randomSerial() {
  for (;;) {
    TW_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(16));
    // BN_bin2bn reads big-endian, so bytes[0] is the most significant byte: 0xff becomes 0x7f,
    // which bounds the number at 2^127 - 1.
    bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) & 0x7f);
    BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<int>(bytes.size()), nullptr));
    if (!bn) return base::Fail(base::NewError(net::OpenSSLError("tlsmgr: serial number")));
    if (!BN_is_zero(bn.get())) return bn;
  }
}

// value is in OpenSSL's extension configuration syntax, where a leading "critical," sets that flag
// and commas part the entries. cert is passed as issuer and subject alike, since it signs itself.
// X509_add_ext stores a copy, so ext still frees its own.
bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A self-signed certificate for name from nb to na with a fresh P-256 key;
// with acmeHash, the critical acmeIdentifier extension holding it.
base::Result<CertPtr> build(std::string_view name, base::Time now, base::Duration validity,
                            std::string_view acmeHash) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return base::Fail(base::NewError(net::OpenSSLError("tlsmgr: generate key")));
  TW_ASSIGN_OR_RETURN(BNPtr serial, randomSerial());

  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(base::NewError(net::OpenSSLError("tlsmgr: self-signed")));
  // X.509 counts versions from zero: 2 means v3, which extensions require. From here ok gathers
  // the outcome; after a failure the later steps are skipped, and the one check before signing
  // reports it.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
  // Both ends come from the given time so that an injected clock holds.
  time_t nb = static_cast<time_t>(unixSeconds(now - std::chrono::hours(1)));
  // As nb lies an hour back, a peer whose clock lags by less than that already accepts the
  // certificate. A validity of 7 days thus puts 169 hours between nb and na.
  time_t na = static_cast<time_t>(unixSeconds(now + validity));
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert.get()), nb) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), na) != nullptr;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  std::string cn(name);
  ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                        0) == 1;
  // The issuer name is copied from subject, so the CN must already be in it.
  ok = ok && X509_set_issuer_name(cert.get(), subject) == 1 &&
       X509_set_pubkey(cert.get(), key.get()) == 1;
  std::string san = "DNS:" + cn;
  ok = ok && addExt(cert.get(), NID_key_usage, "critical,digitalSignature") &&
       addExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
       addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(cert.get(), NID_subject_alt_name, san.c_str());
  // inner is 0x04 (OCTET STRING), 0x20 (32 bytes) and the hash, 34 bytes in all. That length is
  // fixed, so acmeHash must be the raw 32-byte digest, not its hex form.
  if (ok && !acmeHash.empty()) {
    // id-pe-acmeIdentifier: its value is the DER OCTET STRING of the hash.
    std::string inner = std::string("\x04\x20", 2) + std::string(acmeHash);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ok = oid != nullptr && value != nullptr &&
         ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()),
                               static_cast<int>(inner.size())) == 1;
    // The 1 marks the extension critical. It takes copies of oid and value, and cert takes a copy
    // of ext, so all three are freed here; the free functions accept null, which lets one cleanup
    // serve a failure at any step.
    X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value) : nullptr;
    ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  if (!ok) return base::Fail(base::NewError(net::OpenSSLError("tlsmgr: self-signed")));
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for <= 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return base::Failf("tlsmgr: self-signed: {}",
                       base::NewError(net::OpenSSLError("sign certificate")));

  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0)
    return base::Fail(base::NewError(net::OpenSSLError("tlsmgr: encode certificate")));
  std::string certDER(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  unsigned char* kder = nullptr;
  int keyLen = i2d_PrivateKey(key.get(), &kder);
  if (keyLen <= 0) return base::Fail(base::NewError(net::OpenSSLError("tlsmgr: encode key")));
  std::string keyDER(reinterpret_cast<char*>(kder), static_cast<size_t>(keyLen));
  OPENSSL_clear_free(kder, static_cast<size_t>(keyLen));

  return net::Certificate::FromDER({certDER}, keyDER);
}

}  // namespace

base::Result<CertPtr> genSelfSigned(std::string_view name, base::Time now) {
  return build(name, now, std::chrono::hours(24 * 90), "");
}

// The certificate answers a tls-alpn-01 challenge by carrying the SHA-256 of keyAuth.
// Manager::solve keeps it in alpnCerts just for the length of the attempt, which seven days amply
// cover.
base::Result<CertPtr> MakeALPNCert(std::string_view domain, std::string_view keyAuth,
                                   base::Time now) {
  std::string hash = base::SHA256(keyAuth);
  return build(domain, now, std::chrono::hours(24 * 7), hash);
}

}  // namespace tarnwick::tlsmgr
