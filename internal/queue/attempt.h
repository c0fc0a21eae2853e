// The pieces of one print attempt that the workers and SubmitOdoo share:
// the per-target lock and the prepared document. Internal to the queue.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/printers/backend.h"
#include "internal/printers/busy.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

// A one-slot lock: holding it means its one slot is full.
class Queue::slot {
 public:
  // Fills the slot: at once when it is empty (even when ctx has ended),
  // else when it empties; ctx's error when ctx ends first.
  base::Status acquire(const base::Context& ctx);
  void release();
  [[nodiscard]] bool held();

 private:
  std::mutex mu_;  // guards full_
  std::condition_variable cv_;
  bool full_ = false;
};

// A held target lock; released once, by release() or when dropped.
class Queue::lockHold {
 public:
  explicit lockHold(std::shared_ptr<slot> s) : s_(std::move(s)) {}
  lockHold(lockHold&& o) noexcept : s_(std::move(o.s_)) {}
  lockHold& operator=(lockHold&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  lockHold(const lockHold&) = delete;
  lockHold& operator=(const lockHold&) = delete;
  ~lockHold() { release(); }
  void release() {
    if (s_) s_->release();
    s_.reset();
  }

 private:
  std::shared_ptr<slot> s_;
};

// What a backend is given, and the conversion output to delete after the
// attempt (empty when the document went unchanged).
struct Queue::prepared {
  printers::Doc doc;
  std::string output;
  void cleanup() const;
};

// A prepared document kept for the next send of a job to the printer that
// answered busy.
struct Queue::keptDoc {
  model::Printer printer;
  prepared doc;
};

// What a printer that can tell its state says of it (true: ready), asked
// within the busy wait's bound for one question.
[[nodiscard]] base::Result<bool> askReady(const base::Context& ctx,
                                          printers::StateReporter& reporter);

}  // namespace tarnwick::queue
