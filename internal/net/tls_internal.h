// OpenSSL-side views of the TLS types. Internal to net (.cpp files only).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/net/tls.h"

namespace tarnwick::net {

struct CertPool::Impl {
  ~Impl();
  std::vector<X509*> certs;
};

struct CertificateAccess {
  static Certificate* Make(std::unique_ptr<Certificate::Impl> impl);
  static const Certificate::Impl& Get(const Certificate& c);
  static X509* Leaf(const Certificate& c);
  static EVP_PKEY* Key(const Certificate& c);
  static STACK_OF(X509) * Chain(const Certificate& c);
};

// The reason text of the last OpenSSL error on this thread (and clears the
// queue); "internal error" when there is none.
std::string OpenSSLErrorText();

}  // namespace tarnwick::net
