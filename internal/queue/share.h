// The spool shares' pieces that intake and the Odoo entry use. Internal to
// the queue.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

// The spool as one sender finds it.
struct Queue::roomView {
  int64_t disk = 0;     // the size of the spool's disk
  int64_t free = 0;     // its free space, less what uploads took and have not written yet
  int64_t room = 0;     // its free space and every unprinted document
  int64_t stored = 0;   // what the owner's stored jobs hold (see storedOf)
  int64_t held = 0;     // the same and the owner's uploads under way
  int64_t created = 0;  // the owner's jobs waiting for their document
  int64_t share = 0;    // ShareOf for this room
  int64_t reserve = 0;  // what is kept free of the disk for senders that hold little
  int64_t little = 0;   // what a sender may hold and still write into the reserve
  int64_t journal = 0;  // what the store's journal may still grow by
};

// Why more bytes of a sender do not fit.
enum class Queue::misfit {
  kNone,   // they fit
  kShare,  // past its share
  // into the reserve, and the sender holds more than little
  kReserve,
};

// An upload under way, whose bytes count for its sender from before they are
// written until the upload ends (by then its row holds them).
class Queue::upload {
 public:
  // room: the sender's room as the upload began (none: not known, and no
  // limit). An upload of a sender that held nothing, alone, passes its
  // share, but not into the reserve.
  upload(Queue& q, SpoolOwner owner, const std::optional<roomView>& room);
  upload(const upload&) = delete;
  upload& operator=(const upload&) = delete;
  ~upload();
  // Takes n more bytes, before they are written: false (and nothing taken)
  // when they do not fit; why() then tells.
  [[nodiscard]] bool add(int64_t n);
  // n bytes that add took are written (or failed to be).
  void wrote(int64_t n);
  [[nodiscard]] misfit why() const { return why_; }

 private:
  Queue& q_;
  const SpoolOwner owner_;
  const int64_t stored_;
  const int64_t limit_;
  const int64_t reserve_;
  const int64_t little_;
  int64_t n_ = 0;
  misfit why_ = misfit::kNone;
};

}  // namespace tarnwick::queue
