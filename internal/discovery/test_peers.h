// In-process peers on loopback for the discovery tests: a TCP server that
// runs a handler per connection and a UDP responder. For tests only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/net/tcp.h"
#include "internal/net/udp.h"

namespace tarnwick::discovery::testpeers {

// Starts fn on g; a test peer that gets no thread cannot go on.
inline void mustGo(base::ThreadGroup& g, std::function<void()> fn) {
  if (!g.Go(std::move(fn))) std::abort();
}

class TCPServer {
 public:
  using Handler = std::function<void(net::Conn&)>;
  explicit TCPServer(Handler h, const std::string& addr = "127.0.0.1:0") : handler_(std::move(h)) {
    auto l = net::Listen(addr);
    if (!l) return;
    ln_ = std::move(*l);
    mustGo(threads_, [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::shared_ptr<net::Conn> conn(std::move(*c));
        {
          std::lock_guard<std::mutex> lock(mu_);
          conns_.push_back(conn);
        }
        accepted_++;
        mustGo(threads_, [this, conn] {
          handler_(*conn);
          (void)conn->Close();
        });
      }
    });
  }
  ~TCPServer() {
    if (ln_) (void)ln_->Close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    threads_.Wait();
  }
  [[nodiscard]] bool ok() const { return ln_ != nullptr; }
  [[nodiscard]] int port() const {
    auto a = ln_->Addr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  Handler handler_;
  std::unique_ptr<net::Listener> ln_;
  std::mutex mu_;  // guards conns_
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::atomic<int> accepted_{0};
  base::ThreadGroup threads_;  // declared last, joined first
};

// Reads until the peer closes or the connection is closed.
inline void drain(net::Conn& c) {
  char buf[512];
  while (c.Read(std::span<char>(buf, sizeof buf))) {
  }
}

// Answers an HTTP request with the given body (read until the blank line).
// A request that starts with an empty line gets "400 Bad Request", as Go's
// servers (node exporter, Grafana, Prometheus) answer it.
inline TCPServer::Handler httpPage(std::string body, std::string extraHeaders = "",
                                   std::string status = "200 OK") {
  return [=](net::Conn& c) {
    std::string req;
    char buf[512];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(std::span<char>(buf, sizeof buf));
      if (!n) return;
      req.append(buf, *n);
      if (req.starts_with("\r\n")) {
        (void)c.Write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n400 Bad Request");
        return;
      }
    }
    (void)c.Write("HTTP/1.1 " + status +
                  "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
  };
}

class UDPResponder {
 public:
  // reply gets each datagram and returns the datagrams to send back.
  using Reply = std::function<std::vector<std::string>(const std::string&)>;
  explicit UDPResponder(Reply r) : reply_(std::move(r)) {
    auto pc = net::ListenUDP("127.0.0.1:0");
    if (!pc) return;
    pc_ = std::move(*pc);
    mustGo(threads_, [this] {
      std::string buf(65536, '\0');
      for (;;) {
        auto got = pc_->ReadFrom(std::span<char>(buf.data(), buf.size()));
        if (!got) return;
        received_++;
        for (const auto& d : reply_(buf.substr(0, got->first))) (void)pc_->WriteTo(d, got->second);
      }
    });
  }
  ~UDPResponder() {
    if (pc_) (void)pc_->Close();
    threads_.Wait();
  }
  [[nodiscard]] bool ok() const { return pc_ != nullptr; }
  [[nodiscard]] int port() const {
    auto a = pc_->LocalAddr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  [[nodiscard]] int received() const { return received_.load(); }

 private:
  Reply reply_;
  std::unique_ptr<net::PacketConn> pc_;
  std::atomic<int> received_{0};
  base::ThreadGroup threads_;
};

}  // namespace tarnwick::discovery::testpeers
