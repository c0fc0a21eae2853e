// Pebble, the ACME test authority, with pebble-challtestsrv as its DNS
// server (every name resolves to 127.0.0.1), on loopback ports. Its HTTPS
// certificate is made here with openssl; its issuing roots are new at every
// start and are fetched from its management port. Only inside a private
// network namespace (it refuses otherwise). For tests only.
#pragma once

#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace tarnwick::testutil {

class Pebble {
 public:
  struct Options {
    // Where its validation authority connects for HTTP-01 and TLS-ALPN-01.
    int httpPort = 5002;
    int tlsPort = 5001;
    // Lifetime of issued certificates; 0 keeps pebble's default.
    int validitySeconds = 0;
    // Names it refuses to certify.
    std::vector<std::string> blocklist;
    // More environment for pebble ("PEBBLE_WFE_NONCEREJECT=50").
    std::vector<std::string> env;
  };

  Pebble(const std::string& dir, Options opts);
  ~Pebble() = default;
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string directoryURL() const;
  // The file holding the certificate that signs pebble's HTTPS certificate.
  [[nodiscard]] const std::string& caFile() const { return caFile_; }
  // The PEM root that issues this run's certificates (fetched at start).
  [[nodiscard]] const std::string& rootPEM() const { return rootPEM_; }
  // pebble's own output so far.
  [[nodiscard]] std::string Log() const;
  // How many times pebble's log shows text.
  [[nodiscard]] int Count(const std::string& text) const;

 private:
  std::string dir_;
  int port_ = 0;
  int mgmtPort_ = 0;
  bool ok_ = false;
  std::string error_;
  std::string caFile_;
  std::string rootPEM_;
  Process dns_;
  Process pebble_;
};

}  // namespace tarnwick::testutil
