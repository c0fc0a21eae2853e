/*
 * Holds the P-256 key work behind signed JSON requests and certificate requests, plus a helper
 * that names a certificate's issuer. A key is either generated or read from PEM, and both paths
 * build its public JWK text once, which is later hashed for the thumbprint. SignJWS encodes its
 * two parts and passes them to ECKey::Sign, while MakeCSR hands the native key straight to
 * OpenSSL. Failures come back as results, except that PEM() returns an empty string.
 */
#include "internal/tlsmgr/jws.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/digest.h"
#include "internal/base/random.h"
#include "internal/net/openssl.h"

namespace tarnwick::tlsmgr {

namespace {

using BIOPtr = net::OpenSSLPtr<BIO, BIO_free_all>;
using BNPtr = net::OpenSSLPtr<BIGNUM, BN_free>;
using MDCtxPtr = net::OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using SigPtr = net::OpenSSLPtr<ECDSA_SIG, ECDSA_SIG_free>;
using ReqPtr = net::OpenSSLPtr<X509_REQ, X509_REQ_free>;

base::Error sslError(std::string_view what) { return base::NewError(net::OpenSSLError(what)); }

// Takes over the caller's reference: the key is freed when the last copy of the pointer goes, so
// callers must not free it themselves.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* k) { return {k, EVP_PKEY_free}; }

// Returns one public coordinate as exactly 32 big-endian bytes. A number drops its leading zeros,
// so a value that fits in 31 bytes comes out as one zero byte followed by those 31.
base::Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return base::Fail(sslError("tlsmgr: key"));
  BNPtr bn(raw);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32)
    return base::Fail(sslError("tlsmgr: key"));
  return out;
}

// The thumbprint hashes this exact text, so the members must stay in alphabetical order with no
// spaces; any change to the layout gives the same key another thumbprint.
base::Result<std::string> canonicalJWK(EVP_PKEY* key) {
  TW_ASSIGN_OR_RETURN(std::string x, coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X));
  TW_ASSIGN_OR_RETURN(std::string y, coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y));
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", base::Base64URL(x),
                     base::Base64URL(y));
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1)
    return false;
  // OpenSSL reports P-256 under this name, even for a key generated as "P-256".
  return std::string_view(group, len) == "prime256v1";
}

}  // namespace

base::Result<ECKey> ECKey::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) return base::Fail(sslError("tlsmgr: generate key"));
  auto key = own(k);
  TW_ASSIGN_OR_RETURN(std::string jwk, canonicalJWK(key.get()));
  return ECKey(std::move(key), std::move(jwk));
}

base::Result<ECKey> ECKey::FromPEM(std::string_view pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail(sslError("tlsmgr: read key"));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  // A failed parse leaves entries in the thread's OpenSSL error queue; they are dropped here so
  // that they can't surface in a later, unrelated error.
  ERR_clear_error();
  if (k == nullptr) return base::Fail(base::NewError("not an ECDSA P-256 private key"));
  auto key = own(k);
  // Must come before the JWK is built, which names the curve as P-256 and allows 32 bytes per
  // coordinate; a P-384 coordinate can need 48.
  if (!isP256(key.get())) return base::Fail(base::NewError("not an ECDSA P-256 private key"));
  TW_ASSIGN_OR_RETURN(std::string jwk, canonicalJWK(key.get()));
  return ECKey(std::move(key), std::move(jwk));
}

std::string ECKey::PEM() const {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::string ECKey::Thumbprint() const { return base::Base64URL(base::SHA256(jwk_)); }

// Signs the SHA-256 of data and returns 64 raw bytes, r then s.
base::Result<std::string> ECKey::Sign(std::string_view data) const {
  MDCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1)
    return base::Fail(sslError("tlsmgr: sign"));
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // With no output buffer this only asks for the largest possible size. The second call sets len
  // to the real one, which can be smaller, for example 70 after 72, and only that many bytes are
  // parsed below.
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1)
    return base::Fail(sslError("tlsmgr: sign"));
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in,
                     data.size()) != 1)
    return base::Fail(sslError("tlsmgr: sign"));
  // JWS wants the two integers side by side, not the DER sequence.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return base::Fail(sslError("tlsmgr: sign"));
  std::string out(64, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  // Both halves are padded to 32 bytes, so s starts at offset 32 even when r is short. The two
  // numbers still belong to sig.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32)
    return base::Fail(sslError("tlsmgr: sign"));
  return out;
}

// The signature covers the encoded parts joined by a dot, not the raw JSON, so the same strings
// must go into the output. An empty payload stays an empty string, and the signed text then ends
// in the dot.
base::Result<std::string> SignJWS(const ECKey& key, std::string_view protectedJSON,
                                  std::string_view payload) {
  std::string prot = base::Base64URL(protectedJSON);
  std::string pay = base::Base64URL(payload);
  TW_ASSIGN_OR_RETURN(std::string sig, key.Sign(prot + "." + pay));
  return fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", prot, pay,
                     base::Base64URL(sig));
}

// Returns the request in DER, with domain both as the common name and as the only DNS alternative
// name.
base::Result<std::string> MakeCSR(const ECKey& key, std::string_view domain) {
  ReqPtr req(X509_REQ_new());
  if (!req) return base::Fail(sslError("tlsmgr: csr"));
  std::string cn(domain);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // Version 0 is how the format writes version 1. The subject is owned by the request and is
  // edited in place.
  bool ok = X509_REQ_set_version(req.get(), 0) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_REQ_set_pubkey(req.get(), key.native()) == 1;
  if (!ok) return base::Fail(sslError("tlsmgr: csr"));
  std::string san = "DNS:" + cn;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return base::Fail(sslError("tlsmgr: csr"));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  ok = X509_REQ_add_extensions(req.get(), exts) == 1;
  // The request keeps its own encoding of the extensions, so the stack and its entry are freed
  // whether or not adding them worked.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because it covers everything set above. It returns the signature's length,
  // so success is any positive number, not 1.
  if (!ok || X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0)
    return base::Fail(sslError("tlsmgr: csr"));
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return base::Fail(sslError("tlsmgr: csr"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string IssuerName(const net::Certificate& cert) {
  auto* leaf = static_cast<X509*>(cert.NativeLeaf());
  X509_NAME* issuer = X509_get_issuer_name(leaf);
  // Starting at -1 searches from the first entry; 0 would skip it.
  int i = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (i >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n > 0) {
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      if (!cn.empty()) return cn;
    }
  }
  // Reached when the issuer has no common name, or one that is empty or can't be converted.
  return cert.Issuer();
}

}  // namespace tarnwick::tlsmgr
