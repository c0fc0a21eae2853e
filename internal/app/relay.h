// The relay runner's parts that need no server: its back-off and the
// listener that keeps the tunnel's streams apart from the HTTP server's
// stop. Internal to app.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/net/conn.h"

namespace tarnwick::app {

// The wait before relay attempt n (0, 1, 2, ...): 1, 2, 4, 8, 16, 32 s, then
// 60 s, each plus a jitter drawn uniformly from 0 to a quarter of it.
[[nodiscard]] base::Duration relayBackoff(int attempt);

// The wait after the relay refused this server's relay name as in use.
inline constexpr base::Duration kSlugInUseWait = std::chrono::minutes(10);

// One relay-mode start's runner task.
struct relayRunner {
  base::CancelFunc cancel;
  // Ends when the runner task has returned.
  base::Context done = base::Context::Background();
  base::CancelFunc fireDone;
  // The drain limit of the last drain, in nanoseconds; set by stop.
  std::atomic<int64_t> wait{0};

  // Hands the drain limit to the runner, ends its context and waits for
  // its task. REQUIRES: not on the runner's own task.
  void stop(base::Duration drainLimit) {
    wait.store(drainLimit.count());
    cancel();
    done.Wait();
  }
};

// Passes the tunnel's streams on to an HTTP server, so that closing that
// server's listener (its graceful stop) leaves the tunnel and its running
// streams alone: Close only stops the hand-over; the tunnel is closed by the
// runner's drain or ends by itself. The pump runs on tasks; without a
// thread for it, the error (wrapping base::ErrThreadStart).
[[nodiscard]] base::Result<std::shared_ptr<net::Listener>> newSessionListener(
    std::shared_ptr<net::Listener> inner, base::ThreadGroup& tasks);

}  // namespace tarnwick::app
