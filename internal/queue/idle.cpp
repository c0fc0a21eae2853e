// Idle: whether the updater may replace the program now.
#include "internal/queue/attempt.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

base::Result<bool> Queue::Idle() {
  // A worker that waits for its busy printer to be ready does no print work
  // meanwhile, and its printer's jobs are all pending: a restart loses none
  // of them, and a printer that stays busy for hours must not hold off an
  // update for as long.
  std::map<int64_t, bool> pausing;
  std::map<int64_t, base::Time> away;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [pid, running] : workers_)
      if (running && !pausing_.contains(pid)) return false;
    for (const auto& [key, s] : locks_)
      if (s->held()) return false;
    pausing = pausing_;
    away = away_;
  }
  for (auto state : {model::kStatePrinting, model::kStateReceiving, model::kStateCreated}) {
    TW_ASSIGN_OR_RETURN(bool any, st_->AnyJobInState(state));
    if (any) return false;
  }
  TW_ASSIGN_OR_RETURN(auto pending, st_->JobsInState(model::kStatePending));
  const base::Time now = timing_.now();
  for (const auto& job : pending)
    if (job.PrinterID != 0 && job.NextTryAt <= now && !pausing.contains(job.PrinterID) &&
        !(away.contains(job.PrinterID) && away[job.PrinterID] > now))
      return false;
  // A job waiting for a later try does not keep the queue busy.
  return true;
}

}  // namespace tarnwick::queue
