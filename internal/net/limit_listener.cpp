/*
 * Two listeners wrap another Listener and bound how many of its connections are open, one in total
 * and one by client key. Both hand out connections in a ReleasingConn, whose callback gives back
 * the place that was taken. The counts live in shared objects that the listener and the callbacks
 * own together, so a connection closed after its listener is gone still has a count to update. The
 * total limit waits before it accepts; the client limit accepts first, because it needs the
 * connection to find the key.
 */
#include "internal/net/limit_listener.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "internal/base/log.h"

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
  // Waits for a free slot and takes it. Close wins over a free slot: with free at 3 and closed
  // set, this returns false and takes nothing. free cannot fall below zero, since it is lowered
  // only under the lock that saw it above zero.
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

// A connection that gives back its place (whatever the listener counted it
// against) once: when it is closed or destroyed, whichever comes first.
class ReleasingConn final : public Conn {
 public:
  ReleasingConn(std::unique_ptr<Conn> c, std::function<void()> release)
      : c_(std::move(c)), release_(std::move(release)) {}
  ~ReleasingConn() override { release(); }

  Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  Status Write(std::string_view data) override { return c_->Write(data); }
  size_t Buffered() override { return c_->Buffered(); }
  Status Close() override {
    // The inner connection closes before the place is given back, so a newcomer is not let in
    // while this one is still open.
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
    // The exchange lets one caller through even when Close runs twice or on two threads, so a
    // place is not given back twice.
    if (!released_.exchange(true)) release_();
  }
  const std::unique_ptr<Conn> c_;
  const std::function<void()> release_;
  std::atomic<bool> released_{false};
};

class Limited final : public Listener {
 public:
  // A limit below 1 counts as 1, since with no slots Accept would wait until Close.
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
      // No connection will carry this slot, so it goes back here; otherwise each failed accept
      // would shrink the limit by one.
      slots_->Release();
      return base::Fail(c.error());
    }
    return std::unique_ptr<Conn>(
        std::make_unique<ReleasingConn>(std::move(*c), [slots = slots_] { slots->Release(); }));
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

// How many connections each client holds open; shared with the
// connections, which may outlive their listener.
struct ClientCounts {
  std::mutex mu;                              // guards open
  std::unordered_map<std::string, int> open;  // only clients with open connections

  // A new key starts at 0 and PerClient's cap is at least 1, so a refusal leaves no entry of 0
  // behind. With cap 2 the count goes 0, 1, 2 and the third Take is refused.
  bool Take(const std::string& key, int cap) {
    std::lock_guard lock(mu);
    int& n = open[key];
    if (n >= cap) return false;
    ++n;
    return true;
  }
  void Give(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = open.find(key);
    if (it != open.end() && --it->second <= 0) open.erase(it);
  }
};

class PerClient final : public Listener {
 public:
  PerClient(std::shared_ptr<Listener> inner, int cap, ClientKeyFunc key)
      : inner_(std::move(inner)),
        cap_(cap > 0 ? cap : 1),
        key_(std::move(key)),
        counts_(std::make_shared<ClientCounts>()) {}

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      TW_ASSIGN_OR_RETURN(auto c, inner_->Accept());
      std::string key = key_(*c);
      if (counts_->Take(key, cap_)) {
        return std::unique_ptr<Conn>(std::make_unique<ReleasingConn>(
            std::move(c), [counts = counts_, key] { counts->Give(key); }));
      }
      base::log::Debug("net: client over its connection cap; closed",
                       {{"addr", inner_->Addr()}, {"client", key}, {"cap", cap_}});
      (void)c->Close();
    }
  }
  Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  const std::shared_ptr<Listener> inner_;
  const int cap_;
  const ClientKeyFunc key_;
  const std::shared_ptr<ClientCounts> counts_;
};

}  // namespace

std::unique_ptr<Listener> LimitPerClient(std::shared_ptr<Listener> inner, int perClient,
                                         ClientKeyFunc key) {
  return std::make_unique<PerClient>(std::move(inner), perClient, std::move(key));
}

std::unique_ptr<Listener> LimitListener(std::shared_ptr<Listener> inner, int n) {
  return std::make_unique<Limited>(std::move(inner), n);
}

}  // namespace tarnwick::net
