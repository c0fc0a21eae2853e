// What a rollback to the version before this one leaves it: the jobs kept
// at a printer in forms that version would misread are settled first.
#include <unistd.h>

#include "internal/printers/kept_forms.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

base::Status Queue::SettleForEarlier() {
  TW_ASSIGN_OR_RETURN(std::vector<model::Job> held, st_->JobsKeepingSpoolerJobs());
  base::Status first = base::Ok();
  int settled = 0;
  for (model::Job job : held) {
    auto p = st_->PrinterByID(job.PrinterID);
    // A printer removed meanwhile is asked nothing by any version.
    if (!p) {
      if (!base::Is(p.error(), store::ErrNotFound) && first) first = base::Fail(p.error());
      continue;
    }
    if (printers::EarlierReadsKept(p->Kind, job.SpoolerJobID, job.SpoolerJobMark)) continue;
    const std::string from = job.State;
    const bool active = from == model::kStatePending || from == model::kStatePrinting;
    const bool cancelled = from == model::kStateFailed && job.Error == model::kErrCanceled;
    // A cancelled job is cancelled by its printer's job-id alike in every
    // version; only a search for one not named yet may take another's.
    if (!active && !(cancelled && job.SpoolerJobID <= 0)) continue;
    const int64_t kept = job.SpoolerJobID;
    const std::string mark = job.SpoolerJobMark;
    if (active) {
      job.State = std::string(model::kStateFailed);
      job.Error =
          std::string(printers::PartSentKept(mark) ? kErrRolledBackSending : kErrRolledBack);
      job.DoneAt = timing_.now();
      job.SpoolPath.clear();
    } else {
      job.Error = std::string(kErrRolledBackCancel);
    }
    job.SpoolerJobID = 0;
    job.SpoolerJobMark.clear();
    // State, reason and the kept job in one write: a crash between two
    // would leave the earlier version a row it misreads.
    auto written = spare([&] { return st_->UpdateJobIf(job, from); });
    if (!written) {
      logError("queue: settle a job for the earlier version",
               {{"job", job.ID}, {"err", written.error()}});
      if (first) first = base::Fail(written.error());
      continue;
    }
    if (!*written) continue;  // moved on meanwhile
    if (active) ::unlink(spoolPath(job.ID).c_str());
    settled++;
    logWarn(
        "queue: a job kept at the printer in a form the earlier version misreads; failed as one "
        "that may have printed",
        {{"job", job.ID}, {"state", from}, {"spooler_job", kept}, {"mark", mark}});
  }
  logInfo("queue: jobs settled for the earlier version", {{"jobs", settled}});
  return first;
}

}  // namespace tarnwick::queue
