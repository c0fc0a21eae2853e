// Certificates and certificate pools.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "internal/base/io.h"
#include "internal/net/tls.h"
#include "internal/net/tls_internal.h"

namespace tarnwick::net {

using base::Result;
using base::Status;

// Turns PEM or DER text into OpenSSL certificate and key objects, and turns those back into text,
// names and dates. Each way of loading a certificate fills an Impl step by step and passes it to
// Finish, which lets it become a Certificate only if key and leaf match; afterwards the getters
// just read it. CertPool gathers roots that the client context later copies into its verify store.
// OpenSSL's error queue is per thread and shared with the TLS connections, so failed parses empty
// it here, lest a later SSL_get_error pick up a stale entry.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_peek_last_error();
  std::string out;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    out = reason ? reason : fmt::format("error {:#x}", e);
  }
  ERR_clear_error();
  return out.empty() ? "internal error" : out;
}

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // intermediates
  EVP_PKEY* key = nullptr;
  // The OpenSSL free functions accept null, so an Impl abandoned halfway through loading releases
  // just what it had gathered.
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so s must outlive it.
BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// The data pointer belongs to the BIO, so the text is copied out before the caller frees it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string DerOf(X509* x) {
  // A first call with no buffer only measures the encoding; the second writes it.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  // i2d_X509 moves the pointer it is given past what it wrote, hence a separate p.
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

// The caller owns the result. On null the reason is still in the error queue, and the callers
// clear it.
X509* ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

base::Time AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm reads a null time as the current time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time{};
  // The broken-down time is UTC, so timegm converts it; mktime would apply the local zone.
  return base::FromUnix(timegm(&tm));
}

std::string NameText(const X509_NAME* name) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // Dropping ESC_MSB keeps non-ASCII letters as UTF-8: an é stays é and does not become \C3\A9.
  X509_NAME_print_ex(b.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return BioText(b.get());
}

// Takes ownership of impl; on a mismatch it is destroyed here with all its handles.
Result<std::shared_ptr<const Certificate>> Finish(std::unique_ptr<Certificate::Impl> impl) {
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: private key does not match public key"));
  }
  return std::shared_ptr<const Certificate>(CertificateAccess::Make(std::move(impl)));
}

}  // namespace

// Uses plain new because the constructor is private and open only to this friend, which
// std::make_shared could not use. The caller must take ownership.
Certificate* CertificateAccess::Make(std::unique_ptr<Certificate::Impl> impl) {
  return new Certificate(std::move(impl));
}

const Certificate::Impl& CertificateAccess::Get(const Certificate& c) { return *c.impl_; }

// These handles are borrowed. The SSL calls in tls_conn.cpp that receive them take references of
// their own.
X509* CertificateAccess::Leaf(const Certificate& c) { return c.impl_->leaf; }
EVP_PKEY* CertificateAccess::Key(const Certificate& c) { return c.impl_->key; }
STACK_OF(X509) * CertificateAccess::Chain(const Certificate& c) { return c.impl_->chain; }

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view certPEM,
                                                                std::string_view keyPEM) {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->chain = sk_X509_new_null();
  BioPtr cb = MemBio(certPEM);
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    // The first certificate is the leaf, the rest intermediates in input order: A, B, C gives leaf
    // A and chain B, C.
    if (!impl->leaf)
      impl->leaf = x;
    else
      sk_X509_push(impl->chain, x);
  }
  // The loop ends by failing to find another PEM block, which leaves an error queued even after a
  // good read.
  ERR_clear_error();
  if (!impl->leaf)
    return base::Fail(base::NewError("tls: failed to find any PEM data in certificate input"));
  BioPtr kb = MemBio(keyPEM);
  impl->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!impl->key) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: failed to find any PEM data in key input"));
  }
  return Finish(std::move(impl));
}

Result<std::shared_ptr<const Certificate>> Certificate::FromDER(
    const std::vector<std::string>& chainDER, std::string_view keyDER) {
  ERR_clear_error();
  if (chainDER.empty()) return base::Fail(base::NewError("tls: empty certificate chain"));
  auto impl = std::make_unique<Impl>();
  impl->chain = sk_X509_new_null();
  for (size_t i = 0; i < chainDER.size(); ++i) {
    X509* x = ParseDER(chainDER[i]);
    if (!x) {
      ERR_clear_error();
      // The index counts from 0, so a bad first intermediate is reported as certificate 1. Those
      // parsed before it are freed with impl.
      return base::Fail(base::NewError(fmt::format("tls: certificate {} does not parse", i)));
    }
    if (i == 0)
      impl->leaf = x;
    else
      sk_X509_push(impl->chain, x);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(keyDER.data());
  // Works out the key type from the DER structure, which is how one call serves the several
  // encodings.
  impl->key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDER.size()));
  if (!impl->key) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: private key does not parse"));
  }
  return Finish(std::move(impl));
}

Result<std::shared_ptr<const Certificate>> Certificate::LoadFiles(const std::string& certPath,
                                                                  const std::string& keyPath) {
  TW_ASSIGN_OR_RETURN(std::string cert, base::io::ReadFile(certPath));
  TW_ASSIGN_OR_RETURN(std::string key, base::io::ReadFile(keyPath));
  return FromPEM(cert, key);
}

std::string Certificate::LeafDER() const { return DerOf(impl_->leaf); }

std::vector<std::string> Certificate::ChainDER() const {
  std::vector<std::string> out{DerOf(impl_->leaf)};
  for (int i = 0; i < sk_X509_num(impl_->chain); ++i)
    out.push_back(DerOf(sk_X509_value(impl_->chain, i)));
  return out;
}

std::string Certificate::ChainPEM() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), impl_->leaf);
  for (int i = 0; i < sk_X509_num(impl_->chain); ++i)
    PEM_write_bio_X509(b.get(), sk_X509_value(impl_->chain, i));
  return BioText(b.get());
}

std::string Certificate::KeyPEM() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(b.get(), impl_->key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

base::Time Certificate::NotBefore() const { return AsnTime(X509_get0_notBefore(impl_->leaf)); }
base::Time Certificate::NotAfter() const { return AsnTime(X509_get0_notAfter(impl_->leaf)); }
std::string Certificate::Subject() const { return NameText(X509_get_subject_name(impl_->leaf)); }
std::string Certificate::Issuer() const { return NameText(X509_get_issuer_name(impl_->leaf)); }

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  // The decoded list is a fresh allocation, freed below; null means there are no names to return.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(impl_->leaf, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    // Other kinds of name, such as IP and e-mail addresses, are left out.
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    // Copied by explicit length, since an ASN.1 string need not end at a NUL byte.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

void* Certificate::NativeLeaf() const { return impl_->leaf; }
void* Certificate::NativeKey() const { return impl_->key; }
void* Certificate::NativeIntermediates() const { return impl_->chain; }

// ---- CertPool

CertPool::CertPool() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
CertPool::~CertPool() = default;

CertPool::Impl::~Impl() {
  for (X509* x : certs) X509_free(x);
}

Status CertPool::AppendPEM(std::string_view pem) {
  ERR_clear_error();
  BioPtr b = MemBio(pem);
  // Success is judged by growth: a pool of 3 that still holds 3 afterwards got nothing from this
  // text.
  size_t before = impl_->certs.size();
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) impl_->certs.push_back(x);
  ERR_clear_error();
  if (impl_->certs.size() == before)
    return base::Fail(base::NewError("tls: no certificate in PEM input"));
  return base::Ok();
}

Status CertPool::AddDER(std::string_view der) {
  X509* x = ParseDER(der);
  if (!x) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: certificate does not parse"));
  }
  // The pool now owns x. Duplicates are not looked for, so a root added twice counts twice in
  // Size.
  impl_->certs.push_back(x);
  return base::Ok();
}

size_t CertPool::Size() const { return impl_->certs.size(); }

}  // namespace tarnwick::net
