// The job a spooler holds: the id kept while its outcome is not known, the
// attempt that follows that job instead of sending the document again, and
// the outcome write that outlasts a full disk.
#include <algorithm>

#include "internal/base/scope.h"
#include "internal/printers/busy.h"
#include "internal/printers/kept_forms.h"
#include "internal/queue/queue.h"
#include "internal/queue/rules.h"

namespace tarnwick::queue {

base::Result<std::unique_ptr<printers::Backend>> Queue::backendOf(const model::Printer& p) {
  if (!backendFor_) return base::Fail(base::NewError("queue: no backends"));
  return backendFor_(p);
}

bool Queue::keepSpoolerJob(model::Job& job, int64_t id) {
  // Id 0: the backend took its own copy back; nothing is to be followed.
  const base::Time now = id != 0 ? timing_.now() : base::Time{};
  // A mark told before the id (a job the printer names only once it is
  // known cut) is that job's, and goes in the same write: a crash after it
  // never leaves the job followed as a whole one.
  if (id == 0 || (job.SpoolerJobID != 0 && job.SpoolerJobID != id)) job.SpoolerJobMark.clear();
  job.SpoolerJobID = id;
  job.SpoolerSentAt = now;
  if (auto st = st_->SetJobSpoolerID(job.ID, id, now, job.SpoolerJobMark); !st)
    logError("queue: keep spooler job; it is written with the outcome",
             {{"job", job.ID}, {"spooler_job", id}, {"err", st.error()}});
  return true;
}

void Queue::keepSpoolerMark(model::Job& job, std::string_view mark) {
  job.SpoolerJobMark = std::string(mark);
  // Before the id: written with it.
  if (job.SpoolerJobID == 0) return;
  if (auto st = st_->SetJobSpoolerID(job.ID, job.SpoolerJobID, job.SpoolerSentAt, mark); !st)
    logError("queue: keep spooler job; it is written with the outcome",
             {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}, {"err", st.error()}});
}

void Queue::keepSending(const model::Job& job, std::string_view mark) {
  if (auto st = st_->SetJobSpoolerID(job.ID, printers::kUnansweredJob, timing_.now(), mark); !st)
    logError("queue: keep the send under way; a crash during it may send the job again",
             {{"job", job.ID}, {"err", st.error()}});
}

void Queue::forgetSpoolerJob(model::Job& job) {
  letGo(job);
  // Forgotten before the new send, which keeps its own id.
  if (auto st = st_->SetJobSpoolerID(job.ID, 0); !st)
    logError("queue: keep spooler job", {{"job", job.ID}, {"spooler_job", 0}, {"err", st.error()}});
  job.SpoolerJobID = 0;
  job.SpoolerSentAt = {};
  job.SpoolerJobMark.clear();
}

printers::KeptJob Queue::keptOf(model::Job& job) {
  printers::KeptJob kept{job.SpoolerJobID, job.SpoolerSentAt,
                         [this, &job](std::string_view r) { showWaiting(job, r); }};
  kept.Title = job.Title;
  kept.Mark = job.SpoolerJobMark;
  kept.Copies = std::max<int64_t>(job.Copies, 1);
  kept.Marked = [this, &job](std::string_view mark) { keepSpoolerMark(job, mark); };
  // The job an unanswered send made, once found at the printer, is
  // followed under its own id from here, also after a start.
  kept.Found = [this, &job](int64_t id, std::string_view mark) {
    job.SpoolerJobID = id;
    keepSpoolerMark(job, mark);
  };
  kept.Others = othersAt(job);
  kept.CutHeld = [this, &job](std::string_view state, base::Duration limit) {
    logInfo(
        "queue: waiting for the printer to end the job cut as it went out",
        {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}, {"state", state}, {"limit", limit}});
  };
  std::lock_guard lock(keptMu_);
  if (auto it = silent_.find(job.ID); it != silent_.end()) kept.SilentSince = it->second;
  return kept;
}

namespace {
// How long a printer's job that a row let go of stays another send's.
constexpr base::Duration kHadFor = std::chrono::minutes(10);
}  // namespace

std::vector<int64_t> Queue::othersAt(const model::Job& job) {
  std::vector<int64_t> out;
  if (job.PrinterID == 0) return out;
  if (auto held = st_->JobsHeldAt(job.PrinterID)) {
    for (const model::Job& other : *held)
      if (other.ID != job.ID) out.push_back(other.SpoolerJobID);
  } else {
    logWarn("queue: read the printer's jobs other rows hold",
            {{"job", job.ID}, {"err", held.error()}});
  }
  const base::MonoTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(keptMu_);
  if (auto it = had_.find(job.PrinterID); it != had_.end()) {
    std::erase_if(it->second, [&](const hadJob& h) { return now - h.at > kHadFor; });
    for (const hadJob& h : it->second) out.push_back(h.id);
  }
  return out;
}

void Queue::letGo(const model::Job& job) {
  if (job.PrinterID == 0 || job.SpoolerJobID <= 0) return;
  std::lock_guard lock(keptMu_);
  had_[job.PrinterID].push_back({job.SpoolerJobID, std::chrono::steady_clock::now()});
}

void Queue::showWaiting(model::Job& job, std::string_view reasons) {
  // Nothing holds it any more (it prints): the note goes.
  std::string text =
      reasons.empty() ? "" : std::string(model::kWaitingAtPrinter) + std::string(reasons);
  if (job.PrinterID != 0) {
    if (reasons.empty()) {
      endWaiting(job.PrinterID, job.ID);
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      waitingAt_[job.PrinterID] = {job.ID, std::string(reasons)};
    }
  }
  if (job.Error == text) return;
  conditionChanged(job.PrinterID);
  // Only the text: the row is this worker's while it prints, and a failed
  // write costs nothing but the note.
  if (auto st = st_->SetJobError(job.ID, text); !st) {
    logWarn("queue: note the printer's reasons", {{"job", job.ID}, {"err", st.error()}});
    return;
  }
  job.Error = std::move(text);
}

base::Error Queue::resume(const base::Context& ctx, model::Job& job, const model::Printer& p,
                          bool& printed) {
  printed = false;
  if (!printers::KnownKept(p.Kind, job.SpoolerJobID, job.SpoolerJobMark)) {
    logWarn(
        "queue: the job kept at the printer is in a form this version does not know; failed "
        "as one that may have printed",
        {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}, {"mark", job.SpoolerJobMark}});
    return base::WrapErrors(std::string(kErrUnknownKept), {printers::ErrEndedAtPrinter});
  }
  auto backend = backendOf(p);
  if (!backend) return backend.error();
  const base::MonoTime asked = timing_.mono();
  auto got = (*backend)->Resume(ctx, keptOf(job));
  {
    // Silence counts from the first question in a row that got no answer:
    // an error that is neither the printer's end of the job nor its busy
    // answer nor our stop.
    std::lock_guard lock(keptMu_);
    if (!got && !printers::Permanent(got.error()) && !printers::Busy(got.error()) && !ctx.Done())
      silent_.try_emplace(job.ID, asked);
    else
      silent_.erase(job.ID);
  }
  // The job stays where it is, its error the reason its owner reads; the
  // log tells why the search for it makes no progress.
  if (!got && base::Is(got.error(), printers::ErrJobListUnread))
    logWarn("queue: the printer's job list could not be read",
            {{"job", job.ID}, {"printer", p.Slug}, {"err", got.error()}});
  if (!got) return got.error();  // still there, or not to be asked now: the id stays
  if (*got == printers::Resumed::kPrinted) {
    logInfo("queue: spooler job printed", {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}});
    printed = true;
    return {};
  }
  // It will not print: lost at the printer (or spooler), counted as a
  // send the printer lost.
  const int64_t spoolerJob = job.SpoolerJobID;
  if (base::Error last =
          lostSend(job, base::Errorf("the spooler or printer no longer has job {}", spoolerJob)))
    return last;
  logInfo("queue: spooler job will not print; sending again",
          {{"job", job.ID}, {"spooler_job", spoolerJob}});
  return {};
}

base::Status Queue::WithdrawCancelled(const base::Context& ctx, int64_t jobID) {
  TW_ASSIGN_OR_RETURN(model::Job job, st_->JobByID(jobID));
  if (job.State != model::kStateFailed || job.Error != model::kErrCanceled) return base::Ok();
  {
    // An attempt under way ends first; its worker then takes the copy back,
    // with the id the printer may only just have given.
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = attempts_.find(jobID); it != attempts_.end()) {
      if (it->second.cancelled) {
        // Another withdraw (Run's round, a second cancel) found it ended
        // already: the printer is told once; this one returns once it has
        // been, within that tell's own limit.
        settledCv_.wait(lock, [&] {
          auto at = attempts_.find(jobID);
          return at == attempts_.end() || !at->second.telling;
        });
        return base::Ok();
      }
      it->second.cancelled = true;
      it->second.telling = true;
      base::CancelFunc stop = it->second.stop;
      const base::MonoTime since = it->second.since;
      const std::shared_ptr<printers::CancelTaken> taken = it->second.taken;
      lock.unlock();
      // The printer is told before the send ends: what it holds of the
      // document then does not print, and it ends the job as cancelled
      // rather than as a document cut short.
      (void)cancelAtPrinter(ctx, job, since, taken);
      stop();
      {
        std::lock_guard<std::mutex> relock(mu_);
        if (auto at = attempts_.find(jobID); at != attempts_.end()) at->second.telling = false;
      }
      settledCv_.notify_all();
      return base::Ok();
    }
    if (!withdrawing_.insert(jobID).second) return base::Ok();
  }
  base::ScopeExit done([&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      withdrawing_.erase(jobID);
    }
    settledCv_.notify_all();
  });
  // A cancelled job is never followed again: its printer's silence goes
  // with it.
  base::ScopeExit unsilence([&] {
    std::lock_guard lock(keptMu_);
    silent_.erase(jobID);
  });
  // Read again now that no other withdraw runs: one that just ended has
  // forgotten the id it took back.
  TW_ASSIGN_OR_RETURN(job, st_->JobByID(jobID));
  if (job.SpoolerJobID == 0) return base::Ok();
  auto p = st_->PrinterByID(job.PrinterID);
  if (!p) {
    // A printer removed meanwhile has nobody left to tell.
    if (base::Is(p.error(), store::ErrNotFound)) return st_->SetJobSpoolerID(job.ID, 0);
    return base::Fail(p.error());
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<printers::Backend> backend, backendOf(*p));
  auto withdrawn = backend->WithdrawKept(ctx, keptOf(job));
  if (!withdrawn && base::Is(withdrawn.error(), printers::ErrPrintedBeforeCancel)) {
    // It printed before the cancel reached the printer: the job is done,
    // as its owner then finds it in the tray.
    logInfo("queue: spooler job of a cancelled job had printed",
            {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}, {"err", withdrawn.error()}});
    job.State = std::string(model::kStateDone);
    job.Error.clear();
    if (!job.DoneAt) job.DoneAt = timing_.now();
    job.SpoolerJobID = 0;
    return st_->UpdateJob(job);
  }
  if (!withdrawn && base::Is(withdrawn.error(), printers::ErrPastCancelling)) {
    logWarn("queue: spooler job of a cancelled job is past cancelling",
            {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}, {"err", withdrawn.error()}});
    job.Error = std::string(kErrCancelTooLate) + ": " + withdrawn.error().Text();
    job.SpoolerJobID = 0;
    return st_->UpdateJob(job);
  }
  // The id stays until the spooler has answered: the next try comes at the
  // retry pause, and after a start.
  TW_RETURN_IF_ERROR(withdrawn);
  logInfo("queue: spooler job of a cancelled job withdrawn",
          {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}});
  return st_->SetJobSpoolerID(job.ID, 0);
}

bool Queue::cancelAtPrinter(const base::Context& ctx, const model::Job& job, base::MonoTime since,
                            const std::shared_ptr<printers::CancelTaken>& taken) {
  auto p = st_->PrinterByID(job.PrinterID);
  if (!p) return false;
  auto backend = backendOf(*p);
  if (!backend) return false;
  // Read again: the printer may have named the job since.
  model::Job now = job;
  if (auto row = st_->JobByID(job.ID)) now = std::move(*row);
  // A job not named yet is looked for only at a printer that is sent a
  // document as it is made (it holds the job while the send goes on).
  if (now.SpoolerJobID == 0 && !(*backend)->Streams()) return false;
  printers::KeptJob kept = keptOf(now);
  kept.Waiting = nullptr;
  // A send under way kept as one to look for (Doc::Sending) is found as any
  // the printer has not named: only a job the printer shows counts as
  // cancelled.
  if (kept.ID == printers::kUnansweredJob) {
    kept.ID = 0;
    kept.Mark.clear();
  }
  if (kept.ID == 0) kept.SentSteady = since;
  // Only the printer's word that it took the cancel of our very job lets
  // the send end as a whole body would; a job that was not ours, gone, or
  // not found leaves it to be cut.
  if (taken) kept.CancelTook = [taken] { taken->taken = true; };
  auto [cctx, cancel] = base::WithTimeout(ctx, kCancelFirstLimit);
  auto st = (*backend)->WithdrawKept(cctx, kept);
  cancel();
  // Best effort: the worker takes the copy back once its attempt has
  // ended, whatever came of this.
  if (!st) {
    logInfo("queue: cancel at the printer while the job is sent",
            {{"job", job.ID}, {"spooler_job", now.SpoolerJobID}, {"err", st.error()}});
    return false;
  }
  logInfo("queue: cancelled at the printer while the job is sent",
          {{"job", job.ID}, {"spooler_job", now.SpoolerJobID}});
  return true;
}

base::Status Queue::SettleCancelled(const base::Context& ctx, int64_t jobID) {
  base::Status st = WithdrawCancelled(ctx, jobID);
  // Woken when ctx ends; taking mu_ first means the end cannot fall
  // between the waiter's look at ctx and its wait.
  auto unwake = base::AfterFunc(ctx, [this] {
    { std::lock_guard<std::mutex> lock(mu_); }
    settledCv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    settledCv_.wait(lock, [&] {
      auto it = attempts_.find(jobID);
      const bool ending = it != attempts_.end() && it->second.cancelled;
      return ctx.Done() || (!ending && !settling_.contains(jobID) && !withdrawing_.contains(jobID));
    });
  }
  unwake();
  return st;
}

void Queue::withdrawAll(const base::Context& ctx) {
  auto jobs = st_->JobsToWithdraw();
  if (!jobs) {
    logError("queue: list cancelled jobs to withdraw", {{"err", jobs.error()}});
    return;
  }
  for (const auto& job : *jobs) {
    if (ctx.Done()) return;
    auto [actx, cancel] = base::WithTimeout(ctx, kWithdrawLimit);
    auto st = WithdrawCancelled(actx, job.ID);
    cancel();
    if (!st)
      logWarn("queue: withdraw the spooler job of a cancelled job; trying again later",
              {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}, {"err", st.error()}});
  }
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
    // Only while the row is the attempt's: a job cancelled meanwhile
    // stays cancelled, whatever the attempt came to. The store's reserve
    // is the room for it on a full disk.
    auto changed = spare([&] {
      return st_->UpdateJobIf(job, released ? model::kStatePending : model::kStatePrinting);
    });
    if (changed && !*changed) return base::Ok();  // cancelled, taken or removed meanwhile
    if (!changed) st = base::Fail(changed.error());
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
