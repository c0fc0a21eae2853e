// The spool shares' pieces that intake and the Odoo entry use. Internal to
// the queue.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

// The spool as one sender finds it.
struct Queue::roomView {
  int64_t disk = 0;    // the size of the spool's disk
  int64_t room = 0;    // its free space and every unprinted document
  int64_t stored = 0;  // what the owner's stored jobs hold
  int64_t held = 0;    // the same and the owner's uploads under way
  int64_t share = 0;   // ShareOf for this room
};

// An upload under way, whose bytes count for its sender from before they are
// written until the upload ends (by then its row holds them).
class Queue::upload {
 public:
  // limit: what the sender's uploads under way may hold together; stored:
  // what its stored jobs held as the upload began. An upload of a sender
  // that held nothing, alone, passes any limit.
  upload(Queue& q, SpoolOwner owner, int64_t stored, int64_t limit)
      : q_(q), owner_(owner), stored_(stored), limit_(limit) {}
  upload(const upload&) = delete;
  upload& operator=(const upload&) = delete;
  ~upload();
  // Counts n more bytes; false (and nothing counted) when they would pass
  // the limit.
  [[nodiscard]] bool add(int64_t n);

 private:
  Queue& q_;
  const SpoolOwner owner_;
  const int64_t stored_;
  const int64_t limit_;
  int64_t n_ = 0;
};

}  // namespace tarnwick::queue
