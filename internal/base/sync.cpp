/*
 * Counts outstanding work and owns threads. Go starts a thread through StartThread and wraps fn so
 * that a finished flag is set once fn returns; reapLocked and Running read that flag. Threads are
 * moved out of tasks_ under mu_ but joined after it is released, so a running thread can still
 * call Go while another waits for it.
 */
#include "internal/base/sync.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

namespace tarnwick::base {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more Done than Add: a logic error that must not pass silently
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

namespace {

// The test seam: how many starts to let through, then how many to refuse.
std::mutex failMu;
int passBeforeFailing = 0;  // guarded by failMu
int failing = 0;            // guarded by failMu
std::atomic<bool> failArmed{false};

bool refuseThisStart() {
  // Unless a test has armed refusals, a start leaves here without taking the lock.
  if (!failArmed.load()) return false;
  std::lock_guard lk(failMu);
  if (failing == 0) return false;
  // FailThreadStarts(1, 2) lets two starts pass, refuses the third and disarms itself.
  if (passBeforeFailing > 0) {
    passBeforeFailing--;
    return false;
  }
  if (--failing == 0) failArmed.store(false);
  return true;
}

}  // namespace

namespace testing {
void FailThreadStarts(int n, int after) {
  std::lock_guard lk(failMu);
  failing = n;
  passBeforeFailing = after;
  failArmed.store(n > 0);
}
}  // namespace testing

Result<std::thread> StartThread(std::function<void()> fn) {
  if (refuseThisStart())
    return Fail(Errorf("{}: {}", ErrThreadStart, std::generic_category().message(EAGAIN)));
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("{}: {}", ErrThreadStart, e.code().message()));
  } catch (const std::bad_alloc&) {
    return Fail(Errorf("{}: {}", ErrThreadStart, std::generic_category().message(ENOMEM)));
  }
}

void ThreadGroup::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      // splice moves the node into out, and the iterator with it, so the next position is taken
      // first.
      auto next = std::next(it);
      out.splice(out.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

Status ThreadGroup::Go(std::function<void()> fn) {
  std::list<Task> done;
  Status st = Ok();
  {
    // The lock is held from the start of the thread until it is listed, so Wait cannot miss one in
    // between.
    std::lock_guard lk(mu_);
    reapLocked(done);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto t = StartThread([fn = std::move(fn), finished] {
      fn();
      finished->store(true);
    });
    if (t)
      tasks_.push_back(Task{std::move(*t), finished});
    else
      st = Fail(t.error());
  }
  for (auto& t : done) t.thread.join();
  return st;
}

void ThreadGroup::Wait() {
  // A thread being joined may have started another, so the list is checked again until it is
  // empty. A thread of the group must not call this, as it would join itself.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

void ThreadGroup::Reap() {
  std::list<Task> done;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
  }
  for (auto& t : done) t.thread.join();
}

size_t ThreadGroup::Running() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // tasks_ also holds finished threads not yet joined, so its size is not the answer.
  for (auto& t : tasks_)
    if (!t.finished->load()) n++;
  return n;
}

}  // namespace tarnwick::base
