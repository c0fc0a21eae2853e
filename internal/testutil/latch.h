// A one-shot signal between a test and the code it drives (a handler, a
// backend, a scripted peer). For tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnwick::testutil {

// Thread-safe.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  // Waits until it is open; false when limit passes first. The limit makes
  // a fault show as a failure rather than a hang.
  bool Wait(std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace tarnwick::testutil
