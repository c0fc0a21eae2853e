// Cheap connection floods and a phone that keeps its connection, for the
// tests of the serve command. For tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/test_serve.h"
#include "internal/net/tcp.h"
#include "internal/net/test_trickle.h"
#include "internal/net/tls.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {

// Connections to 127.0.0.1:port that send nothing, perAddress from each of
// addresses addresses (127.0.0.10 on), each opened again as soon as the
// server closes it. Runs on a thread of its own until destroyed.
class SilentFlood {
 public:
  SilentFlood(int port, int addresses, int perAddress) : port_(port) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < perAddress; ++i)
        socks_.push_back({"127.0.0." + std::to_string(a + 10), -1});
    for (auto& s : socks_) open(s);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
    for (auto& s : socks_)
      if (s.fd >= 0) ::close(s.fd);
  }

 private:
  struct Sock {
    std::string from;
    int fd;
  };
  void open(Sock& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ::close(s.fd);
      s.fd = -1;
    }
  }
  void run() {
    std::vector<pollfd> fds(socks_.size());
    while (!stop_) {
      for (size_t i = 0; i < socks_.size(); ++i) {
        if (socks_[i].fd < 0) open(socks_[i]);
        fds[i] = {socks_[i].fd, POLLIN, 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < socks_.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char b[64];
        if (::read(fds[i].fd, b, sizeof b) > 0) continue;
        ::close(socks_[i].fd);
        socks_[i].fd = -1;
      }
    }
  }

  const int port_;
  std::vector<Sock> socks_;  // used by the flood's thread only once it runs
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP connection from one local address to another (both on lo), as a
// descriptor; -1 when it fails.
inline int connectBetween(const std::string& from, const std::string& to, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTPS client connection from a chosen address to 127.0.0.1:port, its
// handshake done for serverName within the limit; null when that failed.
inline std::unique_ptr<net::TLSConn> dialTLS(const std::string& from, int port,
                                             const std::string& serverName, base::Duration limit) {
  int fd = testutil::ConnectFrom(from, port);
  if (fd < 0) return nullptr;
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->insecureSkipVerify = true;
  cfg->serverName = serverName;
  auto c = net::TLSClient(net::NewTCPConn(fd), cfg);
  (void)c->SetDeadline(std::chrono::steady_clock::now() + limit);
  if (!c->Handshake(base::Context::Background())) return nullptr;
  (void)c->SetDeadline(net::kNoDeadline);
  return c;
}

// How a SlowBodyFlood's connections send their bodies: piece bytes of body
// (then "x" once it is used up) every so often, each piece one TLS record;
// piece 0 sends nothing.
struct BodyTrickle {
  size_t piece = 0;
  base::Duration every = std::chrono::seconds(1);
  std::string body;
};

// HTTPS connections that each send a request head announcing a body and
// then the body at its trickle's pace (nothing, or a byte a second):
// perAddress from each of addresses addresses (127.0.0.x from firstAddress
// on), each opened again as soon as the server closes it (or after
// `again`). One thread a connection, until destroyed.
class SlowBodyFlood {
 public:
  SlowBodyFlood(int port, int addresses, int perAddress, std::string head, BodyTrickle trickle,
                std::string serverName, base::Duration again = {}, int firstAddress = 10)
      : port_(port),
        head_(std::move(head)),
        trickle_(std::move(trickle)),
        name_(std::move(serverName)),
        again_(again) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < perAddress; ++i)
        threads_.emplace_back(
            [this, from = "127.0.0." + std::to_string(a + firstAddress)] { run(from); });
  }
  ~SlowBodyFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Connections the server ended so far.
  [[nodiscard]] int Closed() const { return closed_.load(); }

 private:
  void run(const std::string& from) {
    while (!stop_) {
      auto c = dialTLS(from, port_, name_, std::chrono::seconds(5));
      if (!c || !c->Write(head_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      char b[4096];
      size_t at = 0;
      auto next = std::chrono::steady_clock::now() + trickle_.every;
      while (!stop_) {
        auto wait = std::chrono::steady_clock::now() + 1s;
        (void)c->SetReadDeadline(trickle_.piece > 0 ? std::min(next, wait) : wait);
        auto n = c->Read(b);
        if (n) continue;  // an answer: the server closes after it
        if (!net::IsTimeout(n.error())) break;
        if (trickle_.piece == 0 || std::chrono::steady_clock::now() < next) continue;
        next += trickle_.every;
        std::string piece = at < trickle_.body.size() ? trickle_.body.substr(at, trickle_.piece)
                                                      : std::string(trickle_.piece, 'x');
        at += piece.size();
        if (!c->Write(piece)) break;
      }
      ++closed_;
      for (auto end = std::chrono::steady_clock::now() + again_;
           !stop_ && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const int port_;
  const std::string head_;
  const BodyTrickle trickle_;
  const std::string name_;
  const base::Duration again_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::vector<std::thread> threads_;
};

// The resident memory of process pid in KiB (VmRSS), or -1.
inline int64_t rssKiBOf(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long long n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %lld kB", &n) == 1) break;
  std::fclose(f);
  return n;
}

// Waits until process pid has kept the same number of threads for half a
// second (at most 30 s): a flood it takes in, a thread per connection, is
// then in. A fixed sleep is too short for a loaded sanitizer build.
inline void waitTakenIn(int pid) {
  using namespace std::chrono_literals;
  int last = testutil::ThreadsOf(pid);
  auto stable = std::chrono::steady_clock::now();
  for (auto end = stable + 30s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    int now = testutil::ThreadsOf(pid);
    if (now != last) {
      last = now;
      stable = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stable >= 500ms) {
      return;
    }
  }
}

// A kept-alive HTTPS connection from a chosen address.
class Phone {
 public:
  // Connects to 127.0.0.1:port and completes the TLS handshake for
  // serverName within the limit.
  Phone(const std::string& from, int port, const std::string& serverName, base::Duration limit) {
    int fd = testutil::ConnectFrom(from, port);
    if (fd < 0) {
      err_ = "connect from " + from + " failed";
      return;
    }
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->insecureSkipVerify = true;
    cfg->serverName = serverName;
    host_ = serverName;
    conn_ = net::TLSClient(net::NewTCPConn(fd), cfg);
    (void)conn_->SetDeadline(std::chrono::steady_clock::now() + limit);
    if (auto st = conn_->Handshake(base::Context::Background()); !st) {
      err_ = "handshake: " + st.error().Text();
      conn_.reset();
    }
  }
  [[nodiscard]] const std::string& Err() const { return err_; }

  // Fetches path within the limit; the status line and headers, or "" with
  // Err set.
  std::string Get(const std::string& path, base::Duration limit) {
    if (!conn_) return "";
    (void)conn_->SetDeadline(std::chrono::steady_clock::now() + limit);
    if (auto st = conn_->Write("GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"); !st) {
      err_ = "write: " + st.error().Text();
      return "";
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length)
      if (!fill()) return "";
    buf_.erase(0, length);
    return head;
  }

 private:
  bool fill() {
    char b[16384];
    auto n = conn_->Read(b);
    if (!n) {
      err_ = "read: " + n.error().Text();
      return false;
    }
    buf_.append(b, *n);
    return true;
  }
  std::unique_ptr<net::TLSConn> conn_;
  std::string host_;
  std::string buf_;
  std::string err_;
};

// An HTTPS request whose body goes out in TLS records of record bytes, the
// ciphertext piece bytes every 100 ms (a phone on a weak uplink), on a
// thread of its own; then its answer's status line is read.
class SlowTLSUpload {
 public:
  SlowTLSUpload(const std::string& from, int port, const std::string& serverName, std::string head,
                std::string body, size_t record, size_t piece) {
    conn_ = net::TrickleTLSClient(testutil::ConnectFrom(from, port), serverName);
    if (!conn_) {
      status_ = "handshake failed";
      done_ = true;
      return;
    }
    thread_ = std::thread([this, head = std::move(head), body = std::move(body), record, piece] {
      run(head, body, record, piece);
    });
  }
  ~SlowTLSUpload() {
    if (conn_) net::TrickleOf(*conn_).Stop();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the answer (at most limit): its status line, or what failed.
  std::string Status(base::Duration limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         !done_ && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done_) return "no answer in time";
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  void run(const std::string& head, const std::string& body, size_t record, size_t piece) {
    (void)conn_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(2));
    if (auto st = conn_->Write(head); !st) return finish("write: " + st.error().Text());
    net::TrickleOf(*conn_).SetPace(piece, std::chrono::milliseconds(100));
    for (size_t at = 0; at < body.size(); at += record)
      if (auto st = conn_->Write(std::string_view(body).substr(at, record)); !st)
        return finish("write after " + std::to_string(at) + " bytes: " + st.error().Text());
    std::string got;
    char b[4096];
    while (got.find("\r\n") == std::string::npos) {
      auto n = conn_->Read(b);
      if (!n) return finish("read: " + n.error().Text());
      got.append(b, *n);
    }
    finish(got.substr(0, got.find("\r\n")));
  }
  void finish(std::string status) {
    status_ = std::move(status);
    done_ = true;
  }

  std::unique_ptr<net::TLSConn> conn_;
  std::string status_;  // written by the thread before done_
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Waits until srv serves both sides: the admin side comes up after the
// public one, and the public listener answers once its certificate is made,
// so both lines are waited for and then asset is fetched over TLS as name.
inline bool servedUp(ServeProcess& srv, int port, const std::string& name,
                     const std::string& asset) {
  using namespace std::chrono_literals;
  if (!srv.WaitFor("msg=\"app: public listener up\"") || !srv.WaitFor("msg=\"tarnwick: serving\""))
    return false;
  for (int i = 0; i < 100; ++i) {
    Phone p("127.0.0.1", port, name, 2s);
    if (p.Err().empty() && p.Get(asset, 2s).starts_with("HTTP/1.1 200")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace tarnwick::cmd
