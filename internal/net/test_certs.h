// Test certificates made on the fly: a root, and leaves it signs. For tests
// only (the test binaries link OpenSSL themselves).
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace tarnwick::net::testing {

struct PemPair {
  std::string cert;  // PEM
  std::string key;   // PEM
};

inline std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  // d points into memory the BIO owns, so the text is copied out before BIO_free.
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string KeyToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted, so MakeCert can load it again
  // without a prompt.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The context gives OpenSSL both certificates because some values are computed from them: "hash"
// is derived from the public key of cert, which must be set by then.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Makes a certificate for cn with the given subject alternative names
// ("DNS:a.example,IP:127.0.0.1"), signed by issuer (self-signed when null).
inline PemPair MakeCert(const std::string& cn, const std::string& san, bool isCA,
                        const PemPair* issuer = nullptr, long days = 30) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // Kept across calls so that certificates made in one process get different serials: 1001, 1002
  // and so on.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Starts an hour in the past, so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), days * 86400);
  X509_set_pubkey(x, key);
  // This is the certificate's own name object, edited in place and not freed here.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Self-signed unless an issuer is given: both pointers then alias x and key, which is why they
  // are freed separately only when issuer is set.
  X509* issuerCert = x;
  EVP_PKEY* issuerKey = key;
  if (issuer) {
    BIO* cb = BIO_new_mem_buf(issuer->cert.data(), static_cast<int>(issuer->cert.size()));
    issuerCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->key.data(), static_cast<int>(issuer->key.size()));
    issuerKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
  }
  // Needs the CN in place first, since a self-signed certificate copies its own subject here.
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (isCA) {
    AddExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, issuerCert, NID_key_usage, "critical,digitalSignature");
    AddExt(x, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  AddExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (!san.empty()) AddExt(x, issuerCert, NID_subject_alt_name, san.c_str());
  // The signature covers the names, dates, key and extensions, so it comes after the last change
  // to them.
  X509_sign(x, issuerKey, EVP_sha256());
  PemPair out{ToPEM(x), KeyToPEM(key)};
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace tarnwick::net::testing
