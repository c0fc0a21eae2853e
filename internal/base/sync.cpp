#include "internal/base/sync.h"

#include <cstdlib>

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

void ThreadGroup::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      auto next = std::next(it);
      out.splice(out.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void ThreadGroup::Go(std::function<void()> fn) {
  std::list<Task> done;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
                            fn();
                            finished->store(true);
                          }),
                          finished});
  }
  for (auto& t : done) t.thread.join();
}

void ThreadGroup::Wait() {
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

size_t ThreadGroup::Running() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& t : tasks_)
    if (!t.finished->load()) n++;
  return n;
}

}  // namespace tarnwick::base
