// Test helpers for the server: a server on loopback and a raw client that
// speaks bytes. For tests only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/http/header.h"
#include "internal/http/server.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/testutil/latch.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::http::servertest {

using namespace std::chrono_literals;

inline base::MonoTime In(base::Duration d) { return std::chrono::steady_clock::now() + d; }

// Polls f every 5 ms until it holds or limit has passed; its last answer.
template <typename F>
bool Eventually(F f, base::Duration limit = 5s) {
  for (auto end = In(limit); std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Options with places for `places` requests (0: no limit) whose bodies and
// answers may stall for stall at most and must move minRate bytes a second
// over window.
inline ServerOptions PaceOptions(int places, base::Duration stall, base::Duration window,
                                 int64_t minRate) {
  ServerOptions o;
  o.maxPlaces = places;
  o.bodyStallTimeout = stall;
  o.bodyRateWindow = window;
  o.minBodyRate = minRate;
  return o;
}

// A server on 127.0.0.1 with its own port, serving on a thread of its own.
class ServerFixture {
 public:
  explicit ServerFixture(Handler h, ServerOptions o = {},
                         std::shared_ptr<const net::TLSConfig> tls = nullptr) {
    o.errorLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
      cv_.notify_all();
    };
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    addr_ = (*ln)->Addr();
    std::shared_ptr<net::Listener> l = std::move(*ln);
    if (tls) l = net::TLSListener(l, tls);
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    serving_ = std::async(std::launch::async, [this, l] { return server_->Serve(l); }).share();
  }
  ~ServerFixture() {
    (void)server_->Close();
    (void)serving_.wait_for(10s);
    server_.reset();
  }

  [[nodiscard]] const std::string& addr() const { return addr_; }
  [[nodiscard]] std::string port() const { return net::SplitHostPort(addr_).value().second; }
  [[nodiscard]] Server& server() { return *server_; }
  // The outcome of Serve, once it has returned.
  base::Status ServeResult() { return serving_.get(); }

  [[nodiscard]] std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Waits until a log line holds text; true when one did in time.
  bool WaitLog(std::string_view text, base::Duration limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : logs_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::unique_ptr<Server> server_;
  std::shared_future<base::Status> serving_;
  std::string addr_;
  std::mutex mu_;  // guards logs_
  std::condition_variable cv_;
  std::vector<std::string> logs_;
};

struct RawResponse {
  std::string statusLine;
  int code = 0;
  Header header;
  std::string body;
};

// A plain TCP client that writes and reads raw bytes.
class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    auto c = net::Dial(base::Context::Background(), addr);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) conn_ = std::move(*c);
    if (conn_) (void)conn_->SetDeadline(In(10s));
  }
  // From a chosen loopback address (such as 127.0.0.2), to tell clients
  // apart; addr is on 127.0.0.1.
  RawClient(const std::string& addr, const std::string& from) {
    auto hp = net::SplitHostPort(addr);
    int fd = hp ? testutil::ConnectFrom(from, std::stoi(hp->second)) : -1;
    EXPECT_GE(fd, 0) << "dial " << addr << " from " << from;
    if (fd >= 0) conn_ = net::NewTCPConn(fd);
    if (conn_) (void)conn_->SetDeadline(In(10s));
  }
  // Over a connection made already (a TLS client, say).
  explicit RawClient(std::unique_ptr<net::Conn> c) : conn_(std::move(c)) {
    EXPECT_TRUE(conn_) << "no connection";
    if (conn_) (void)conn_->SetDeadline(In(10s));
  }
  [[nodiscard]] net::Conn& conn() { return *conn_; }
  [[nodiscard]] bool ok() const { return conn_ != nullptr; }

  bool Send(std::string_view data) { return static_cast<bool>(conn_->Write(data)); }

  // Everything until the server closes (or the 10 s deadline).
  std::string ReadToEOF() {
    std::string out = std::move(buf_);
    buf_.clear();
    char b[16384];
    for (;;) {
      auto n = conn_->Read(b);
      if (!n) {
        lastErr_ = n.error();
        break;
      }
      out.append(b, *n);
    }
    return out;
  }
  [[nodiscard]] const base::Error& LastError() const { return lastErr_; }

  // True when the server closed the connection: a read ends with EOF (or a
  // reset) within the limit, with no bytes.
  bool ServerClosed(base::Duration limit = 5s) {
    (void)conn_->SetReadDeadline(In(limit));
    if (!buf_.empty()) return false;
    char b[256];
    auto n = conn_->Read(b);
    (void)conn_->SetReadDeadline(In(10s));
    if (n) {
      buf_.append(b, *n);
      return false;
    }
    return !net::IsTimeout(n.error());
  }

  // Nothing arrives within d.
  bool Quiet(base::Duration d) {
    if (!buf_.empty()) return false;
    (void)conn_->SetReadDeadline(In(d));
    char b[256];
    auto n = conn_->Read(b);
    (void)conn_->SetReadDeadline(In(10s));
    if (n) {
      buf_.append(b, *n);
      return false;
    }
    return net::IsTimeout(n.error());
  }

  // Reads one response; head means no body follows (an answer to HEAD).
  std::optional<RawResponse> ReadResponse(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    RawResponse r;
    std::string_view block(buf_.data(), end);
    size_t nl = block.find("\r\n");
    r.statusLine = std::string(block.substr(0, nl));
    if (r.statusLine.size() >= 12) r.code = std::stoi(r.statusLine.substr(9, 3));
    std::string_view rest = nl == std::string_view::npos ? "" : block.substr(nl + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      r.header.Add(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    buf_.erase(0, end + 4);
    if (head || r.code / 100 == 1 || r.code == 204 || r.code == 304) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < size + 2)
          if (!fill()) return std::nullopt;
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (r.header.Has("Content-Length")) {
      size_t n = std::stoul(r.header.Get("Content-Length"));
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      r.body = ReadToEOF();
    }
    return r;
  }

 private:
  bool fill() {
    char b[16384];
    auto n = conn_->Read(b);
    if (!n) {
      lastErr_ = n.error();
      return false;
    }
    buf_.append(b, *n);
    return true;
  }

  std::unique_ptr<net::Conn> conn_;
  std::string buf_;
  base::Error lastErr_;
};

// A one-shot signal between a test and a handler.
using ::tarnwick::testutil::Latch;

// A GET request head for path on a raw connection.
inline std::string Get(std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n\r\n", path);
}

}  // namespace tarnwick::http::servertest
