// Idle: whether the updater may replace the program now.
#include "internal/queue/attempt.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

base::Result<bool> Queue::Idle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!workers_.empty()) return false;
    for (const auto& [key, s] : locks_)
      if (s->held()) return false;
  }
  for (auto state : {model::kStatePrinting, model::kStateReceiving, model::kStateCreated}) {
    TW_ASSIGN_OR_RETURN(auto jobs, st_->JobsInState(state));
    if (!jobs.empty()) return false;
  }
  TW_ASSIGN_OR_RETURN(auto pending, st_->JobsInState(model::kStatePending));
  const base::Time now = timing_.now();
  for (const auto& job : pending)
    if (job.PrinterID != 0 && job.NextTryAt <= now) return false;
  // A job waiting for a later try does not keep the queue busy.
  return true;
}

}  // namespace tarnwick::queue
