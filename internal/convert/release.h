// Memory given back once conversions stop.
//
// A burst of jobs leaves both processes large: the allocator keeps what the
// pages and their coding used, and the engine MuPDF's caches besides. Once
// the last conversion in flight has ended and none has started for a quiet
// period, the release runs (the renderer's Trim and this process's
// allocator trim, see TrimProcess). Releasing between the jobs of a burst
// would only have the next job fault the same memory in again, so a job
// that follows within the quiet period finds everything as the last left it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/time.h"

namespace tarnwick::convert {

// How long no conversion may run before memory goes back: long enough that
// the jobs of a burst (the queue's dispatcher looks every 2 s) find it still
// there.
inline constexpr base::Duration kReleaseQuiet = std::chrono::seconds(5);

// Gives this process's free heap memory back to the system.
void TrimProcess();

class Releaser {
 public:
  // release runs on the releaser's own thread, quiet after the conversions
  // fall idle. Without a thread to be had nothing is ever released.
  Releaser(std::function<void()> release, base::Duration quiet);
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  // Joins the thread; a release that is due but has not run is dropped.
  ~Releaser();

  // Marks one conversion in flight while it lives. Any thread.
  class Hold {
   public:
    explicit Hold(Releaser& r) : r_(&r) { r_->begin(); }
    Hold(Hold&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (r_) r_->end();
    }

   private:
    Releaser* r_;
  };
  [[nodiscard]] Hold Begin() { return Hold(*this); }

 private:
  void begin();
  void end();
  void run();

  // Constant after construction.
  const std::function<void()> release_;
  const base::Duration quiet_;

  std::mutex mu_;  // guards everything below but the thread
  std::condition_variable cv_;
  int busy_ = 0;                // conversions in flight
  bool due_ = false;            // something ran since the last release
  bool stop_ = false;           // the releaser is going
  base::MonoTime idleSince_{};  // when busy_ last fell to 0

  std::thread thread_;
};

}  // namespace tarnwick::convert
