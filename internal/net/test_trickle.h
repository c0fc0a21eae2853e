// A connection whose writes leave slowly, a piece at a time: under TLS it
// sends whole records at a chosen pace, as a phone on a weak uplink does.
// For tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/net/conn.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"

namespace tarnwick::net {

class TrickleConn final : public Conn {
 public:
  explicit TrickleConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}

  // From now on every Write sends piece bytes, then waits every before the
  // next; piece 0 writes at once.
  void SetPace(size_t piece, base::Duration every) {
    piece_ = piece;
    every_ = every;
  }
  // Makes a Write in progress return early with an error (the test is over).
  void Stop() { stop_ = true; }
  // Writes from the one numbered from (0: the first) on are kept, not sent,
  // until Let sends them.
  void HoldFrom(int from) { holdFrom_ = from; }
  size_t Held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Sends the first n bytes kept (all, if fewer are) in one write.
  base::Status Let(size_t n) {
    std::string part;
    {
      std::lock_guard lock(mu_);
      part = held_.substr(0, n);
      held_.erase(0, part.size());
    }
    return part.empty() ? base::Ok() : inner_->Write(part);
  }

  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Status Write(std::string_view data) override {
    if (const int from = holdFrom_; from >= 0 && writes_++ >= from) {
      std::lock_guard lock(mu_);
      held_.append(data);
      return base::Ok();
    }
    size_t piece = piece_.load();
    if (piece == 0) return inner_->Write(data);
    while (!data.empty()) {
      if (stop_) return base::Fail(base::NewError("trickle: stopped"));
      TW_RETURN_IF_ERROR(inner_->Write(data.substr(0, piece)));
      data.remove_prefix(std::min(piece, data.size()));
      for (auto next = std::chrono::steady_clock::now() + every_.load();
           !stop_ && std::chrono::steady_clock::now() < next;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return base::Ok();
  }
  base::Status Close() override { return inner_->Close(); }
  base::Status SetDeadline(base::MonoTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::MonoTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::MonoTime t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::atomic<size_t> piece_{0};
  std::atomic<base::Duration> every_{base::Duration::zero()};
  std::atomic<bool> stop_{false};
  std::atomic<int> holdFrom_{-1};
  int writes_ = 0;  // the writer's own
  mutable std::mutex mu_;
  std::string held_;  // guarded by mu_
};

// A TLS client over fd (a connected TCP socket) whose handshake is done and
// whose ciphertext then leaves through a TrickleConn; null when the
// handshake fails within limit.
// holdFrom as for TrickleConn::HoldFrom, from the first handshake write on.
inline std::unique_ptr<TLSConn> TrickleTLSClient(int fd, const std::string& serverName,
                                                 base::Duration limit = std::chrono::seconds(5),
                                                 int holdFrom = -1) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->insecureSkipVerify = true;
  cfg->serverName = serverName;
  auto trickle = std::make_unique<TrickleConn>(NewTCPConn(fd));
  trickle->HoldFrom(holdFrom);
  auto c = TLSClient(std::move(trickle), cfg);
  (void)c->SetDeadline(std::chrono::steady_clock::now() + limit);
  if (!c->Handshake(base::Context::Background())) return nullptr;
  (void)c->SetDeadline(kNoDeadline);
  return c;
}

// The TrickleConn under a client made by TrickleTLSClient.
inline TrickleConn& TrickleOf(TLSConn& c) { return dynamic_cast<TrickleConn&>(c.NetConn()); }

}  // namespace tarnwick::net
