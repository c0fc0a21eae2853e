// Test peers for the client: a small HTTP/1.1 server on raw loopback
// sockets that each test scripts by hand (`openssl s_server` for TLS is
// testutil::TLSServer).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/io.h"

namespace tarnwick::http::testpeer {

// One request as the server read it.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string version;
  std::map<std::string, std::string> headers;  // keys lower-cased
  std::string body;
  int64_t bodyLength = 0;  // counted when the body was not kept
  uint64_t bodySum = 0;    // a position-weighted checksum of the body

  [[nodiscard]] std::string Header(const std::string& lowerKey) const {
    auto it = headers.find(lowerKey);
    return it == headers.end() ? "" : it->second;
  }
  [[nodiscard]] bool Has(const std::string& lowerKey) const { return headers.count(lowerKey); }
};

inline uint64_t SumStep(uint64_t sum, unsigned char c) { return sum * 1099511628211ULL + c; }

// The body bytes of PatternReader: a fixed function of the position.
inline char PatternByte(int64_t i) { return static_cast<char>((i * 7 + i / 4096) % 251); }

// Gives n bytes of the pattern in reads of at most chunk bytes.
class PatternReader : public base::io::Reader {
 public:
  explicit PatternReader(int64_t n, size_t chunk = 64 * 1024) : n_(n), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= n_) return base::Fail(base::ErrEOF);
    size_t k = std::min<size_t>({buf.size(), chunk_, static_cast<size_t>(n_ - pos_)});
    for (size_t i = 0; i < k; ++i) buf[i] = PatternByte(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  [[nodiscard]] int64_t Pos() const { return pos_; }

 private:
  int64_t n_;
  size_t chunk_;
  int64_t pos_ = 0;
};

inline uint64_t PatternSum(int64_t n) {
  uint64_t s = 0;
  for (int64_t i = 0; i < n; ++i) s = SumStep(s, static_cast<unsigned char>(PatternByte(i)));
  return s;
}

class TestServer;

// One accepted connection, driven by the test's handler on its own thread.
class ServerConn {
 public:
  ServerConn(int fd, TestServer* server) : fd_(fd), server_(server) {}

  // Reads a request head; false at the end of the connection.
  bool ReadHead(SeenRequest* r) {
    std::string head;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        break;
      }
      if (!fill()) return false;
    }
    *r = SeenRequest{};
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b == a) return false;
    r->method = line.substr(0, a);
    r->target = line.substr(a + 1, b - a - 1);
    r->version = line.substr(b + 1);
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string key = h.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      r->headers[key] = h.substr(v);
    }
    return true;
  }

  // Reads the body the head announces (Content-Length or chunked); keeps at
  // most keep bytes of it in r->body and counts and sums all of it.
  bool ReadBody(SeenRequest* r, size_t keep = 1 << 20) {
    auto take = [&](std::string_view d) {
      for (char c : d) r->bodySum = SumStep(r->bodySum, static_cast<unsigned char>(c));
      r->bodyLength += static_cast<int64_t>(d.size());
      if (r->body.size() < keep) r->body.append(d.substr(0, keep - r->body.size()));
    };
    if (r->Header("transfer-encoding") == "chunked") {
      for (;;) {
        std::string sizeLine;
        if (!readLine(&sizeLine)) return false;
        int64_t n = std::stoll(sizeLine, nullptr, 16);
        if (n == 0) {
          std::string trailer;
          do {
            if (!readLine(&trailer)) return false;
          } while (!trailer.empty());
          return true;
        }
        if (!readN(n, take)) return false;
        std::string crlf;
        if (!readLine(&crlf)) return false;
      }
    }
    std::string cl = r->Header("content-length");
    if (cl.empty()) return true;
    return readN(std::stoll(cl), take);
  }

  bool ReadRequest(SeenRequest* r) { return ReadHead(r) && ReadBody(r); }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A whole answer with a Content-Length.
  bool Respond(int code, std::string_view reason, std::string_view body,
               std::string_view extraHeaders = "") {
    std::string out = "HTTP/1.1 " + std::to_string(code);
    if (!reason.empty()) out += " " + std::string(reason);
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += extraHeaders;
    out += "\r\n";
    out += body;
    return Write(out);
  }

  // Drops the connection with a TCP reset. The descriptor number stays
  // taken (by /dev/null) until the server closes it.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, fd_);
    ::close(null);
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] TestServer& server() { return *server_; }

 private:
  bool fill() {
    char tmp[64 * 1024];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string* line) {
    for (;;) {
      size_t e = buf_.find("\r\n");
      if (e != std::string::npos) {
        *line = buf_.substr(0, e);
        buf_.erase(0, e + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  template <typename F>
  bool readN(int64_t n, F&& take) {
    while (n > 0) {
      if (buf_.empty() && !fill()) return false;
      size_t k = std::min<size_t>(buf_.size(), static_cast<size_t>(n));
      take(std::string_view(buf_).substr(0, k));
      buf_.erase(0, k);
      n -= static_cast<int64_t>(k);
    }
    return true;
  }

  int fd_;
  TestServer* server_;
  std::string buf_;
};

// Listens on 127.0.0.1 and runs the handler for every connection on a thread
// of its own; Stop (or the destructor) ends and joins them all.
class TestServer {
 public:
  using Handler = std::function<void(ServerConn&)>;

  explicit TestServer(Handler h, int backlog = 64, bool accept = true) : handler_(std::move(h)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::listen(lfd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (accept) acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() { Stop(); }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] int Connections() const { return accepted_.load(); }

  // Waits until Stop or d passes; true when stopping.
  bool WaitStop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return stopping_; });
  }
  // A flag the test and a handler use to take turns.
  void Signal() {
    std::lock_guard<std::mutex> lock(mu_);
    signaled_ = true;
    cv_.notify_all();
  }
  bool WaitSignal(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return signaled_ || stopping_; }) && signaled_;
  }

  // Requests seen by handlers that record them.
  void Record(const SeenRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(r);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_all();
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(lfd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      accepted_++;
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        ServerConn c(fd, this);
        handler_(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::atomic<int> accepted_{0};

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool signaled_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<SeenRequest> seen_;
};

}  // namespace tarnwick::http::testpeer
