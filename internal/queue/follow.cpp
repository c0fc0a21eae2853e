// The job a spooler holds: the id kept while its outcome is not known, the
// attempt that follows that job instead of sending the document again, and
// the outcome write that outlasts a full disk.
#include <algorithm>

#include "internal/queue/queue.h"
#include "internal/queue/rules.h"

namespace tarnwick::queue {

base::Result<std::unique_ptr<printers::Backend>> Queue::backendOf(const model::Printer& p) {
  if (!backendFor_) return base::Fail(base::NewError("queue: no backends"));
  return backendFor_(p);
}

bool Queue::keepSpoolerJob(model::Job& job, int64_t id) {
  if (auto st = st_->SetJobSpoolerID(job.ID, id); !st) {
    logError("queue: keep spooler job",
             {{"job", job.ID}, {"spooler_job", id}, {"err", st.error()}});
    return false;
  }
  job.SpoolerJobID = id;
  return true;
}

base::Error Queue::resume(const base::Context& ctx, model::Job& job, const model::Printer& p,
                          bool& printed) {
  printed = false;
  auto backend = backendOf(p);
  if (!backend) return backend.error();
  auto got = (*backend)->Resume(ctx, job.SpoolerJobID);
  if (!got) return got.error();  // still there, or not to be asked now: the id stays
  if (*got == printers::Resumed::kPrinted) {
    logInfo("queue: spooler job printed", {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}});
    printed = true;
    return {};
  }
  logInfo("queue: spooler job will not print; sending again",
          {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}});
  // Forgotten before the new send, which keeps its own id.
  if (auto st = st_->SetJobSpoolerID(job.ID, 0); !st)
    logError("queue: keep spooler job", {{"job", job.ID}, {"spooler_job", 0}, {"err", st.error()}});
  job.SpoolerJobID = 0;
  return {};
}

base::Status Queue::WithdrawCancelled(const base::Context& ctx, int64_t jobID) {
  TW_ASSIGN_OR_RETURN(model::Job job, st_->JobByID(jobID));
  if (job.State != model::kStateFailed || job.Error != model::kErrCanceled || job.SpoolerJobID == 0)
    return base::Ok();
  TW_ASSIGN_OR_RETURN(model::Printer p, st_->PrinterByID(job.PrinterID));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<printers::Backend> backend, backendOf(p));
  TW_RETURN_IF_ERROR(backend->Withdraw(ctx, job.SpoolerJobID));
  logInfo("queue: spooler job of a cancelled job withdrawn",
          {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}});
  return st_->SetJobSpoolerID(job.ID, 0);
}

base::Status Queue::writeOutcome(const base::Context& ctx, const model::Job& job) {
  // A full disk frees again; until then the document stays, and the job
  // neither prints again nor waits for the next start. A job that waits
  // for another try is pending meanwhile where a write of its state alone
  // gets through, so that it can be cancelled; a cancel then stands.
  const bool toPending = job.State == model::kStatePending;
  bool released = false;  // the row is pending already
  base::Duration pause = std::chrono::seconds(1);
  for (;;) {
    base::Status st = base::Ok();
    if (released) {
      auto changed = st_->UpdateJobIf(job, model::kStatePending);
      if (changed && !*changed) return base::Ok();  // cancelled or taken meanwhile
      if (!changed) st = base::Fail(changed.error());
    } else {
      st = st_->UpdateJob(job);
    }
    if (st || base::Is(st.error(), store::ErrNotFound)) return st;
    if (toPending && !released) {
      auto moved = st_->SetJobState(job.ID, {model::kStatePrinting}, model::kStatePending);
      released = moved && *moved;
    }
    logWarn("queue: write job outcome; trying again",
            {{"job", job.ID}, {"state", job.State}, {"in", pause}, {"err", st.error()}});
    if (!timing_.sleep(ctx, pause)) return st;
    pause = std::min<base::Duration>(pause * 2, kRetryDelay);
  }
}

}  // namespace tarnwick::queue
