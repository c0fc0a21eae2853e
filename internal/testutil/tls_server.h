// `openssl s_server` on 127.0.0.1 as a TLS peer for client tests, with a
// certificate for the DNS name printer.test signed by a CA made for the
// test. For tests only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tarnwick::testutil {

// Keeps its keys, certificates and what it receives in dir. Stopped by its
// pid when the object goes.
class TLSServer {
 public:
  explicit TLSServer(const std::filesystem::path& dir) : dir_(dir) {}
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  ~TLSServer() { Stop(); }

  // Makes the keys and certificates and starts the server; false (with
  // why()) when openssl is missing or fails. With www it answers every
  // request with a status page; without, it answers nothing and writes what
  // it receives to Received().
  bool Start(bool www = true);
  void Stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string Received() const;
  [[nodiscard]] std::string CAPath() const { return (dir_ / "ca.pem").string(); }
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdinWrite_ = -1;
  int port_ = 0;
  std::string why_;
};

}  // namespace tarnwick::testutil
