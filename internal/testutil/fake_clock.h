// A wall clock that moves only when the test says so. For tests only.
#pragma once

#include <mutex>

#include "internal/base/time.h"

namespace tarnwick::testutil {

// Thread-safe: the code under test may read it from its own threads.
class FakeClock {
 public:
  // The default start is a fixed whole second (as the store keeps times).
  explicit FakeClock(base::Time start = base::FromUnix(1'800'000'000)) : t_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  base::Time Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return t_;
  }
  void Set(base::Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    t_ = t;
  }
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    t_ += d;
  }
  // Now as an injectable clock; the clock must outlive what holds it.
  [[nodiscard]] base::Clock Func() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;  // guards t_
  base::Time t_;
};

}  // namespace tarnwick::testutil
