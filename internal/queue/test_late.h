// A proxy in front of a printer (ippeveprinter) that gives it one oddity of
// real printers: it reads a whole document at once and answers it late, or
// never. Questions (small requests) pass as they are; a document sent
// chunked (Send-Document of one made as it is sent) passes on as it comes
// and is answered late, in either mode. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/net/conn.h"
#include "internal/net/tcp.h"

namespace tarnwick::queue::testing {

class LateProxy {
 public:
  enum class Mode {
    kLate,   // passes the document on at once and the printer's answer after delay
    kNever,  // reads the document and neither passes it on nor answers
  };
  // In front of the printer at upstream ("127.0.0.1:<port>"); a request whose
  // body is longer than bigger is a document.
  LateProxy(std::string upstream, Mode mode, std::chrono::milliseconds delay,
            size_t bigger = 8 << 10)
      : upstream_(std::move(upstream)), mode_(mode), delay_(delay), bigger_(bigger) {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) {
      ADD_FAILURE() << "proxy: " << l.error().Text();
      return;
    }
    listener_ = std::move(*l);
    const std::string addr = listener_->Addr();
    const std::string_view port = std::string_view(addr).substr(addr.rfind(':') + 1);
    std::from_chars(port.data(), port.data() + port.size(), port_);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~LateProxy() {
    if (listener_) (void)listener_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : threads_) t.join();
  }
  LateProxy(const LateProxy&) = delete;
  LateProxy& operator=(const LateProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string uri() const {
    return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print";
  }
  // Documents read whole so far.
  [[nodiscard]] int documents() const { return documents_.load(); }

 private:
  void accept() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<net::Conn> client(std::move(*c));
      auto up = net::Dial(base::Context::Background(), upstream_);
      if (!up) {
        (void)client->Close();
        continue;
      }
      std::shared_ptr<net::Conn> printer(std::move(*up));
      std::lock_guard lock(mu_);
      conns_.push_back(client);
      conns_.push_back(printer);
      auto late = std::make_shared<std::atomic<bool>>(false);
      threads_.emplace_back([this, client, printer, late] { requests(*client, *printer, *late); });
      threads_.emplace_back([this, client, printer, late] { answers(*printer, *client, *late); });
    }
  }

  // Reads request after request (head, then a body of Content-Length),
  // passing each on unless it is a document that is never to be answered.
  void requests(net::Conn& client, net::Conn& printer, std::atomic<bool>& late) {
    std::string buf;
    char chunk[16384];
    auto fill = [&]() -> bool {
      auto n = client.Read(chunk);
      if (!n || *n == 0) return false;
      buf.append(chunk, *n);
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return stop(client, printer);
      std::string head = buf.substr(0, end + 4);
      size_t length = 0;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        size_t v = at + 17;
        while (v < lower.size() && lower[v] == ' ') v++;
        std::from_chars(lower.data() + v, lower.data() + lower.size(), length);
      }
      if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // A document sent as it is made: passed on as it comes, and
        // answered late once its last chunk has gone.
        late = true;
        buf.erase(0, head.size());
        if (!printer.Write(head) || !passChunks(buf, fill, printer)) return stop(client, printer);
        documents_++;
        continue;
      }
      while (buf.size() < head.size() + length)
        if (!fill()) return stop(client, printer);
      const std::string request = buf.substr(0, head.size() + length);
      buf.erase(0, request.size());
      const bool document = length > bigger_;
      if (document) documents_++;
      if (document && mode_ == Mode::kNever) continue;
      if (document) late = true;
      if (!printer.Write(request)) return stop(client, printer);
    }
  }

  // Passes a chunked body on to the printer as it comes, up to and with
  // its last (empty) chunk; whether all of it went.
  template <typename Fill>
  static bool passChunks(std::string& buf, Fill& fill, net::Conn& printer) {
    auto pass = [&](size_t n) {
      const bool ok = static_cast<bool>(printer.Write(std::string_view(buf).substr(0, n)));
      buf.erase(0, n);
      return ok;
    };
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
      size_t size = 0;
      std::from_chars(buf.data(), buf.data() + eol, size, 16);
      if (size == 0) {
        while (buf.size() < eol + 4)
          if (!fill()) return false;
        return pass(eol + 4);
      }
      if (!pass(eol + 2)) return false;
      for (size_t left = size + 2; left > 0;) {
        if (buf.empty() && !fill()) return false;
        const size_t n = std::min(left, buf.size());
        if (!pass(n)) return false;
        left -= n;
      }
    }
  }

  // The printer's answers back to the client, the one to a document late.
  void answers(net::Conn& printer, net::Conn& client, std::atomic<bool>& late) {
    char chunk[16384];
    for (;;) {
      auto n = printer.Read(chunk);
      if (!n || *n == 0) return stop(client, printer);
      if (late.exchange(false)) std::this_thread::sleep_for(delay_);
      if (!client.Write(std::string_view(chunk, *n))) return stop(client, printer);
    }
  }

  static void stop(net::Conn& a, net::Conn& b) {
    (void)a.Close();
    (void)b.Close();
  }

  const std::string upstream_;
  const Mode mode_;
  const std::chrono::milliseconds delay_;
  const size_t bigger_;
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::atomic<int> documents_{0};
  std::mutex mu_;  // guards conns_ and threads_
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarnwick::queue::testing
