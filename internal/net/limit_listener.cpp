#include "internal/net/limit_listener.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarnwick::net {
namespace {

using base::Result;
using base::Status;

struct Slots {
  std::mutex mu;  // guards free and closed
  std::condition_variable cv;
  int free;
  bool closed = false;

  explicit Slots(int n) : free(n) {}
  bool Acquire() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return free > 0 || closed; });
    if (closed) return false;
    --free;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      ++free;
    }
    cv.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

class LimitedConn final : public Conn {
 public:
  LimitedConn(std::unique_ptr<Conn> c, std::shared_ptr<Slots> slots)
      : c_(std::move(c)), slots_(std::move(slots)) {}
  ~LimitedConn() override { release(); }

  Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  Status Write(std::string_view data) override { return c_->Write(data); }
  Status Close() override {
    Status st = c_->Close();
    release();
    return st;
  }
  Status SetDeadline(base::MonoTime t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(base::MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(base::MonoTime t) override { return c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  void release() {
    if (!released_.exchange(true)) slots_->Release();
  }
  std::unique_ptr<Conn> c_;
  std::shared_ptr<Slots> slots_;
  std::atomic<bool> released_{false};
};

class Limited final : public Listener {
 public:
  Limited(std::shared_ptr<Listener> inner, int n)
      : inner_(std::move(inner)), slots_(std::make_shared<Slots>(n > 0 ? n : 1)) {}

  Result<std::unique_ptr<Conn>> Accept() override {
    if (!slots_->Acquire()) {
      // Closed: the inner listener fails at once; a connection it still hands
      // out is dropped.
      for (;;) {
        TW_ASSIGN_OR_RETURN(auto c, inner_->Accept());
        (void)c->Close();
      }
    }
    auto c = inner_->Accept();
    if (!c) {
      slots_->Release();
      return base::Fail(c.error());
    }
    return std::unique_ptr<Conn>(std::make_unique<LimitedConn>(std::move(*c), slots_));
  }
  Status Close() override {
    slots_->Close();
    return inner_->Close();
  }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace

std::unique_ptr<Listener> LimitListener(std::shared_ptr<Listener> inner, int n) {
  return std::make_unique<Limited>(std::move(inner), n);
}

}  // namespace tarnwick::net
