// Crowds that do not read their answers, a phone that asks on a fresh
// connection each time, and what serve holds meanwhile, for the tests of the
// serve command. For tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/test_flood.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"

namespace tarnwick::cmd {

// A TCP connection from a chosen address to 127.0.0.1:port whose receive
// buffer is 4 KiB, so that a client that does not read stops the server's
// writes soon; -1 when it fails.
inline int connectSmallWindow(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that send requests (pipelined, each one's answer large) and
// never read the answers: perAddress from each of addresses addresses
// (firstAddress on, as 127.0.0.x), over TLS for serverName or plain when it
// is empty. Each connection is held for `hold` and then dropped and opened
// again, as a client that gives up and comes back. One thread a
// connection, until destroyed.
class UnreadFlood {
 public:
  UnreadFlood(int port, int firstAddress, int addresses, int perAddress, std::string requests,
              std::string serverName, base::Duration hold)
      : port_(port), requests_(std::move(requests)), name_(std::move(serverName)), hold_(hold) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < perAddress; ++i)
        threads_.emplace_back(
            [this, from = "127.0.0." + std::to_string(firstAddress + a)] { run(from); });
  }
  ~UnreadFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Connections whose requests were all sent so far.
  [[nodiscard]] int Sent() const { return sent_.load(); }

 private:
  void run(const std::string& from) {
    using namespace std::chrono_literals;
    while (!stop_) {
      int fd = connectSmallWindow(from, port_);
      if (fd < 0) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      std::unique_ptr<net::Conn> c = net::NewTCPConn(fd);
      if (!name_.empty()) {
        auto cfg = std::make_shared<net::TLSConfig>();
        cfg->insecureSkipVerify = true;
        cfg->serverName = name_;
        auto tc = net::TLSClient(std::move(c), cfg);
        (void)tc->SetDeadline(std::chrono::steady_clock::now() + 5s);
        if (!tc->Handshake(base::Context::Background())) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        c = std::move(tc);
      }
      (void)c->SetDeadline(std::chrono::steady_clock::now() + 5s);
      if (c->Write(requests_)) ++sent_;
      for (auto end = std::chrono::steady_clock::now() + hold_;
           !stop_ && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
      // Closed with its answers unread: the server sees a reset.
      (void)c->Close();
    }
  }

  const int port_;
  const std::string requests_;
  const std::string name_;
  const base::Duration hold_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

// A phone's one request on a fresh HTTPS connection from `from`: the status
// line of the answer, or "" when there was none within the limit (the
// handshake included).
inline std::string askOnce(const std::string& from, int port, const std::string& serverName,
                           const std::string& request, base::Duration limit) {
  int fd = connectBetween(from, "127.0.0.1", port);
  if (fd < 0) return "";
  auto end = std::chrono::steady_clock::now() + limit;
  std::unique_ptr<net::Conn> c = net::NewTCPConn(fd);
  if (!serverName.empty()) {
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->insecureSkipVerify = true;
    cfg->serverName = serverName;
    auto tc = net::TLSClient(std::move(c), cfg);
    (void)tc->SetDeadline(end);
    if (!tc->Handshake(base::Context::Background())) return "";
    c = std::move(tc);
  }
  (void)c->SetDeadline(end);
  if (!c->Write(request)) return "";
  std::string got;
  char b[4096];
  while (got.find("\r\n") == std::string::npos) {
    auto n = c->Read(b);
    if (!n) return "";
    got.append(b, *n);
  }
  return got.substr(0, got.find("\r\n"));
}

}  // namespace tarnwick::cmd
