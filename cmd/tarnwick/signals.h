// A context that the console's interrupt and a termination request end.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"

namespace tarnwick::cmd {

// A context that ends on SIGINT or SIGTERM, for as long as the object
// lives. Both signals are blocked in every thread (make it before any other
// thread starts, so that they inherit the mask) and taken by one watcher
// thread; the destructor stops the watcher and restores the old mask, so
// that a signal after the server has stopped acts as usual again.
class SignalContext {
 public:
  SignalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, kStopSignal);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto t = base::StartThread([this] { watch(); });
    if (t) {
      watcher_ = std::move(*t);
    } else {
      // Without a watcher the signals keep their default action: they end
      // the process at once rather than being lost.
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      base::log::Warn("tarnwick: no thread to watch for signals; a stop ends the process at once",
                      {{"err", t.error()}});
    }
  }
  ~SignalContext() {
    if (watcher_.joinable()) {
      pthread_kill(watcher_.native_handle(), kStopSignal);
      watcher_.join();
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    cancel_();
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  [[nodiscard]] const base::Context& ctx() const { return ctx_; }

 private:
  // Wakes the watcher to end it; only a signal this process sent to the
  // watcher thread counts, not one from outside.
  static inline const int kStopSignal = SIGRTMIN + 1;

  void watch() {
    for (;;) {
      siginfo_t info;
      int sig = sigwaitinfo(&set_, &info);
      if (sig == kStopSignal) {
        if (info.si_pid == getpid()) return;
        continue;
      }
      // Further signals after the first are taken too (and change nothing)
      // until the server has stopped.
      if (sig == SIGINT || sig == SIGTERM) cancel_();
    }
  }

  sigset_t set_{};
  sigset_t old_{};
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace tarnwick::cmd
