/*
 * Counts conversions under mu_ and lets one background thread call the release after the count has
 * stayed at zero for the quiet period; begin() and end() only change state, and run() decides.
 */
#include "internal/convert/release.h"

#include <malloc.h>

#include <chrono>
#include <utility>

#include "internal/base/sync.h"

namespace tarnwick::convert {

void TrimProcess() { malloc_trim(0); }

Releaser::Releaser(std::function<void()> release, base::Duration quiet)
    : release_(std::move(release)), quiet_(quiet) {
  if (auto t = base::StartThread([this] { run(); })) thread_ = std::move(*t);
}

Releaser::~Releaser() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Releaser::begin() {
  std::lock_guard l(mu_);
  // No notify is needed: run() rechecks busy_ after its timed wait.
  ++busy_;
}

void Releaser::end() {
  {
    std::lock_guard l(mu_);
    if (--busy_ > 0) return;
    due_ = true;
    idleSince_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void Releaser::run() {
  std::unique_lock l(mu_);
  for (;;) {
    if (stop_) return;
    if (!due_ || busy_ > 0) {
      cv_.wait(l);
      continue;
    }
    // A conversion that starts and ends within the wait moves idleSince_ on.
    const auto at = idleSince_ + quiet_;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(l, at);
      continue;
    }
    // Cleared before unlocking, so an end() during release_ sets it again and earns another
    // release.
    due_ = false;
    l.unlock();
    release_();
    l.lock();
  }
}

}  // namespace tarnwick::convert
