// Reaches the queue's internals from its tests.
#pragma once

#include "internal/queue/attempt.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

// Hands each call straight to the queue's method of the same name, so a test can run one internal
// step, or hold a printer's lock, without going through Run.
class QueueTestPeer {
 public:
  using Hold = Queue::lockHold;
  static base::Status abortStale(Queue& q, base::Time now) { return q.abortStale(now); }
  static base::Status sweepSpool(Queue& q) { return q.sweepSpool(); }
  static void keepReserve(Queue& q) { q.keepReserve(); }
  static base::Result<Hold> lock(Queue& q, const base::Context& ctx, const model::Printer& p) {
    return q.lock(ctx, p);
  }
};

}  // namespace tarnwick::queue
