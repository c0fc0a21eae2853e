// WaitGroup and an owned group of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/error.h"

namespace tarnwick::base {

// The system refused a new thread (a task or pids limit, or no memory for its
// stack). Starting a thread never throws; it fails with this error instead.
inline const Error ErrThreadStart = NewError("cannot start a thread");

// Starts fn on a new thread the caller owns (and must join).
[[nodiscard]] Result<std::thread> StartThread(std::function<void()> fn);

namespace testing {
// Makes n thread starts of this process fail with ErrThreadStart, as a task
// limit would, after the next `after` have started. For tests only.
void FailThreadStarts(int n, int after = 0);
}  // namespace testing

// Counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Threads owned by one object: Go starts one, Wait joins all of them. The
// destructor waits. Finished threads are joined as new ones start, so a
// server that runs one thread per connection does not accumulate them.
// Go fails (ErrThreadStart) when the system refuses the thread; fn has then
// not run and never will, and the caller must clean up what fn would have.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { Wait(); }

  [[nodiscard]] Status Go(std::function<void()> fn);
  // Joins every thread started so far (and any started while waiting).
  void Wait();
  // Number of threads that have not finished yet.
  [[nodiscard]] size_t Running();
  // Joins the threads that have finished, giving back their stacks now
  // rather than at the next Go (after a flood there may be no next one for
  // a long time). A thread of the group may call it: it is not finished.
  void Reap();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked(std::list<Task>& out);

  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace tarnwick::base
