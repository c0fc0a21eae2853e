// The dispatcher, the per-printer workers and one job's way through an
// attempt.
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "internal/base/scope.h"
#include "internal/printers/busy.h"
#include "internal/queue/attempt.h"
#include "internal/queue/queue.h"
#include "internal/queue/rules.h"

namespace tarnwick::queue {

void Queue::Run(const base::Context& ctx) {
  if (auto s = Purge(timing_.now()); !s) logError("queue: purge", {{"err", s.error()}});
  // The printers that could not be reached before a restart: every job of
  // theirs still waits for them, whenever it was taken.
  if (auto times = st_->PrinterRetryTimes(); !times) {
    logWarn("queue: read the retry times of printers", {{"err", times.error()}});
  } else {
    const base::Time now = timing_.now();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [pid, until] : *times)
      if (until > now) away_[pid] = until;
  }
  // Network work, off the dispatcher's thread; joined with the workers.
  if (auto st = wg_.Go([this, ctx] {
        for (;;) {
          withdrawAll(ctx);
          if (!base::Sleep(ctx, std::max(timing_.withdrawEvery, base::Duration(1)))) return;
        }
      });
      !st)
    logWarn("queue: no thread to withdraw cancelled jobs", {{"err", st.error()}});
  startConditionAskers(ctx);

  // The end of ctx must wake the wait below.
  auto unregister = base::AfterFunc(ctx, [this] {
    std::lock_guard<std::mutex> lock(wakeMu_);
    wakeCv_.notify_all();
  });

  using clock = std::chrono::steady_clock;
  auto period = [](base::Duration d) {
    return std::chrono::duration_cast<clock::duration>(std::max(d, base::Duration(1)));
  };
  const auto pollEvery = period(timing_.pollEvery);
  const auto sweepEvery = period(timing_.sweepEvery);
  const auto purgeEvery = period(timing_.purgeEvery);
  auto start = clock::now();
  auto nextPoll = start + pollEvery, nextSweep = start + sweepEvery, nextPurge = start + purgeEvery;
  // Like a ticker: a tick missed while busy is dropped, not made up.
  auto advance = [](clock::time_point& next, clock::duration every, clock::time_point now) {
    next += every;
    if (next <= now) next = now + every;
  };

  for (;;) {
    dispatch(ctx);

    enum { kEnd, kPurge, kSweep, kPoll, kWake } what;
    {
      std::unique_lock<std::mutex> lock(wakeMu_);
      for (;;) {
        if (ctx.Done()) {
          what = kEnd;
          break;
        }
        auto now = clock::now();
        if (now >= nextPurge) {
          advance(nextPurge, purgeEvery, now);
          what = kPurge;
          break;
        }
        if (now >= nextSweep) {
          advance(nextSweep, sweepEvery, now);
          what = kSweep;
          break;
        }
        if (now >= nextPoll) {
          advance(nextPoll, pollEvery, now);
          what = kPoll;
          break;
        }
        if (wakePending_) {
          wakePending_ = false;
          what = kWake;
          break;
        }
        wakeCv_.wait_until(lock, std::min({nextPurge, nextSweep, nextPoll}));
      }
    }
    if (what == kEnd) break;
    if (what == kPurge) {
      if (auto s = Purge(timing_.now()); !s) logError("queue: purge", {{"err", s.error()}});
    } else if (what == kSweep) {
      if (auto s = abortStale(timing_.now()); !s)
        logError("queue: abort stale jobs", {{"err", s.error()}});
      keepReserve();
      recoverLeft();
    }
  }

  unregister();
  wg_.Wait();
  dropAllPrepared();
}

void Queue::BeginStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // A worker that waits for its next job looks again, and leaves.
  signal();
}

bool Queue::noteSending(int64_t jobID, bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = attempts_.find(jobID);
    if (on && stopping_) return false;
    if (it == attempts_.end()) return true;
    if (it->second.sending == on) return true;
    it->second.sending = on;
  }
  if (!on) sendsCv_.notify_all();
  return true;
}

void Queue::WaitForSends(const base::Context& ctx) {
  auto sending = [this] {
    std::vector<int64_t> out;
    for (const auto& [id, r] : attempts_)
      if (r.sending) out.push_back(id);
    return out;
  };
  auto unregister = base::AfterFunc(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    sendsCv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<int64_t> jobs = sending();
  if (!jobs.empty()) {
    lock.unlock();
    const auto deadline = ctx.Deadline();
    const base::Duration left =
        deadline ? std::chrono::duration_cast<base::Duration>(std::max(
                       *deadline - std::chrono::steady_clock::now(), base::MonoTime::duration(0)))
                 : base::Duration(0);
    logInfo("queue: waiting for the sends under way to finish before the stop",
            {{"jobs", fmt::format("{}", fmt::join(jobs, ","))}, {"limit", left}});
    lock.lock();
  }
  sendsCv_.wait(lock, [&] { return ctx.Done() || sending().empty(); });
  jobs = sending();
  lock.unlock();
  unregister();
  // What is left is cut where it is, so that no printer takes the part it
  // has for the whole document, and sent again at the next start.
  if (!jobs.empty())
    logWarn("queue: sends still under way at the stop are cut",
            {{"jobs", fmt::format("{}", fmt::join(jobs, ","))}});
}

void Queue::dispatch(const base::Context& ctx) {
  if (stopping_) return;
  auto pending = st_->JobsInState(model::kStatePending);
  if (!pending) {
    logError("queue: list pending jobs", {{"err", pending.error()}});
    return;
  }
  const base::Time now = timing_.now();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& job : *pending) {
    if (job.PrinterID == 0 || job.NextTryAt > now) continue;  // never dispatched / not yet due
    // A printer that cannot be reached gets its worker too: it waits for
    // the printer to answer (waitAway).
    const int64_t pid = job.PrinterID;
    if (workers_[pid]) {
      kick_[pid] = true;
      continue;
    }
    workers_[pid] = true;
    if (auto st = wg_.Go([this, ctx, pid] { worker(ctx, pid); }); !st) {
      // The printer's jobs stay pending; the next poll tries again.
      workers_[pid] = false;
      logWarn("queue: no thread for a printer's worker; retrying at the next poll",
              {{"printer", pid}, {"err", st.error()}});
    }
  }
}

void Queue::worker(const base::Context& ctx, int64_t printerID) {
  // The worker's end, with mu_ held: the next job due starts another.
  auto leave = [&] {
    workers_.erase(printerID);
    kick_.erase(printerID);
    back_.erase(printerID);
  };
  for (;;) {
    base::Error err;
    bool due = false;
    model::Job job;
    bool away = false;
    if (!ctx.Done()) {
      std::lock_guard<std::mutex> lock(mu_);
      away = awayAt(printerID, timing_.now());
    }
    if (away) {
      if (waitAway(ctx, printerID)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (kick_[printerID] && !ctx.Done()) {
        kick_[printerID] = false;
        continue;
      }
      leave();
      return;
    }
    // Once the stop began, no further job is taken.
    if (!ctx.Done() && !away && !stopping_) {
      auto jobs = st_->DueJobs(printerID, timing_.now());
      if (!jobs) {
        err = jobs.error();
        logError("queue: due jobs", {{"printer", printerID}, {"err", err}});
      } else if (!jobs->empty()) {
        due = true;
        job = jobs->front();
        // The jobs that waited for the printer's return have gone once one
        // taken since comes up: a steady flow of new ones holds no Odoo job.
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = back_.find(printerID); it != back_.end() && job.ID > it->second)
          back_.erase(it);
      } else {
        // The jobs that waited for the printer's return have gone.
        std::lock_guard<std::mutex> lock(mu_);
        back_.erase(printerID);
      }
    }
    if (due) {
      // A printer that says it is busy gets the same job again once it is
      // ready, before any other of its jobs and without counting attempts.
      for (int pauses = 0;; pauses++) {
        auto busy = process(ctx, job);
        if (!busy || !*busy) dropPrepared(job.ID);
        if (!busy) {
          logError("queue: job", {{"job", job.ID}, {"err", busy.error()}});
          std::lock_guard<std::mutex> lock(mu_);
          leave();
          return;
        }
        if (!*busy) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          pausing_[printerID] = true;
        }
        const bool waited = waitBusy(ctx, **busy, pauses, base::Time{}, true);
        {
          std::lock_guard<std::mutex> lock(mu_);
          pausing_.erase(printerID);
        }
        if (!waited) {
          dropPrepared(job.ID);
          break;
        }
        // Cancelled or taken during the pause: the worker goes on with the
        // printer's other jobs.
        auto again = st_->JobByID(job.ID);
        if (!again || again->State != model::kStatePending) {
          dropPrepared(job.ID);
          break;
        }
        job = std::move(*again);
      }
      continue;
    }
    // Nothing due: a dispatch pass that saw a new job meanwhile has set the
    // kick, and this worker looks again rather than leave it unprinted.
    std::lock_guard<std::mutex> lock(mu_);
    if (kick_[printerID] && !err && !ctx.Done() && !stopping_) {
      kick_[printerID] = false;
      continue;
    }
    leave();
    return;
  }
}

bool Queue::awayAt(int64_t printerID, base::Time now) {
  auto it = away_.find(printerID);
  if (it == away_.end()) return false;
  if (it->second > now) return true;
  away_.erase(it);
  return false;
}

void Queue::markAway(int64_t printerID, base::Time until) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    away_[printerID] = until;
    back_.erase(printerID);
  }
  if (auto st = st_->SetPrinterRetryAt(printerID, until); !st)
    logWarn("queue: keep the retry time of a printer that cannot be reached",
            {{"printer", printerID}, {"err", st.error()}});
}

bool Queue::waitAway(const base::Context& ctx, int64_t printerID) {
  // No print work meanwhile, as for a busy printer (Idle).
  {
    std::lock_guard<std::mutex> lock(mu_);
    pausing_[printerID] = true;
  }
  auto done = [&](bool again) {
    std::lock_guard<std::mutex> lock(mu_);
    pausing_.erase(printerID);
    return again;
  };
  for (;;) {
    base::Time until;
    bool passed = false;  // its retry time has come
    {
      std::lock_guard<std::mutex> lock(mu_);
      passed = !awayAt(printerID, timing_.now());
      if (!passed)
        until = away_[printerID];
      else
        back_[printerID] = INT64_MAX;  // tried again with the jobs that waited, before Odoo's
    }
    if (passed) {
      queuedGoFirst(printerID);
      return done(true);
    }
    const base::Duration left = until - timing_.now();
    if (!timing_.sleep(
            ctx, std::clamp<base::Duration>(left, base::Duration(1),
                                            std::max(timing_.awayAskEvery, base::Duration(1)))))
      return done(false);
    // An edit of the printer is asked with its new address; a printer that
    // is gone fails its jobs at once.
    auto p = st_->PrinterByID(printerID);
    if (!p) {
      if (!base::Is(p.error(), store::ErrNotFound)) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        away_.erase(printerID);
      }
      return done(true);
    }
    // Nothing waits for the printer any more (cancelled): the next job
    // taken starts a worker that waits on.
    if (auto n = st_->CountJobs(printerID); n && n->Pending == 0) return done(false);
    auto asker = backendOf(*p);
    if (!asker) continue;
    auto* reporter = dynamic_cast<printers::StateReporter*>(asker->get());
    if (reporter == nullptr) continue;  // waits out its retry time
    // Any answer, busy or idle, says it is there again.
    if (auto ready = askReady(ctx, *reporter); !ready) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      passed = !away_.contains(printerID);
      if (!passed) {
        until = away_[printerID];
        away_.erase(printerID);
        back_[printerID] = INT64_MAX;
      }
    }
    if (passed) return done(true);
    logInfo("queue: the printer answers again; its jobs go now", {{"printer", printerID}});
    if (auto st = st_->PrinterBack(printerID, until, timing_.now()); !st)
      logWarn("queue: release the jobs of a printer that answers again",
              {{"printer", printerID}, {"err", st.error()}});
    queuedGoFirst(printerID);
    return done(true);
  }
}

void Queue::queuedGoFirst(int64_t printerID) {
  // Read outside the lock; until then the printer holds every Odoo job.
  auto jobs = st_->DueJobs(printerID, timing_.now());
  std::lock_guard<std::mutex> lock(mu_);
  if (!jobs) return;  // held until none is due
  if (jobs->empty())
    back_.erase(printerID);
  else
    back_[printerID] = jobs->back().ID;
}

void Queue::endWaiting(int64_t printerID, int64_t jobID) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = waitingAt_.find(printerID);
    if (it == waitingAt_.end() || it->second.job != jobID) return;
    waitingAt_.erase(it);
    back_[printerID] = INT64_MAX;
  }
  queuedGoFirst(printerID);
}

std::optional<base::Error> Queue::queuedFirst(int64_t printerID) {
  if (printerID == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (awayAt(printerID, timing_.now()))
    return base::WrapErrors(
        fmt::format("{}: its queued jobs wait for it to answer again", ErrPrinterAway.Text()),
        {ErrPrinterAway});
  // Its worker's job waits there (a printer away behind the spooler, out of
  // paper): the Odoo job would only wait behind it, and hold up the link's
  // other printers meanwhile.
  if (auto it = waitingAt_.find(printerID); it != waitingAt_.end())
    return base::WrapErrors(fmt::format("{}: a job waits at the printer ({}); its queued jobs go "
                                        "first",
                                        ErrPrinterBusy.Text(), it->second.reasons),
                            {ErrPrinterBusy});
  if (back_.contains(printerID))
    return base::WrapErrors(
        fmt::format("{}: the jobs queued while it could not be reached print first",
                    ErrPrinterBusy.Text()),
        {ErrPrinterBusy});
  return std::nullopt;
}

base::Status Queue::putBack(const base::Context& ctx, model::Job job) {
  job.State = std::string(model::kStatePending);
  return writeOutcome(ctx, job);
}

base::Result<std::optional<model::Printer>> Queue::process(const base::Context& ctx,
                                                           model::Job job) {
  // Registered before the claim, so that a cancel at any point of the
  // attempt finds it.
  auto [cctx, stop] = base::WithCancel(ctx);
  auto taken = std::make_shared<printers::CancelTaken>();
  const base::Context actx = printers::WithCancelTaken(cctx, taken);
  {
    std::lock_guard<std::mutex> lock(mu_);
    attempts_[job.ID] = running{stop, false, std::chrono::steady_clock::now(), taken};
  }
  auto out = attempt(ctx, actx, job);
  endWaiting(job.PrinterID, job.ID);
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled = attempts_[job.ID].cancelled;
    attempts_.erase(job.ID);
    // Whoever cancelled it waits for the copy to be taken back, not just
    // for the attempt to end.
    if (cancelled) settling_.insert(job.ID);
  }
  stop();
  if (!cancelled) return out;
  base::ScopeExit settled([&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      settling_.erase(job.ID);
    }
    settledCv_.notify_all();
  });
  // Cancelled while it printed: the row says so already (every write of
  // the attempt needs it printing), and a copy the printer or spooler took
  // goes back the way of any cancelled job's.
  logInfo("queue: job cancelled while printing", {{"job", job.ID}});
  if (taken->taken) {
    // The printer took the Cancel-Job of this very job: nothing of it is
    // left to take back, and a printer that purges a cancelled job at once
    // would only answer that it no longer knows it.
    if (auto row = st_->JobByID(job.ID); row && row->SpoolerJobID != 0) {
      letGo(*row);
      if (auto st = st_->SetJobSpoolerID(job.ID, 0); !st)
        logWarn("queue: forget the spooler job of a cancelled job",
                {{"job", job.ID}, {"err", st.error()}});
    }
    return std::nullopt;
  }
  auto [wctx, cancel] = base::WithTimeout(ctx, kWithdrawLimit);
  if (auto st = WithdrawCancelled(wctx, job.ID); !st)
    logWarn("queue: withdraw the spooler job of a cancelled job; trying again later",
            {{"job", job.ID}, {"err", st.error()}});
  cancel();
  return std::nullopt;
}

base::Result<std::optional<model::Printer>> Queue::attempt(const base::Context& ctx,
                                                           const base::Context& actx,
                                                           model::Job job) {
  TW_ASSIGN_OR_RETURN(bool claimed,
                      st_->SetJobState(job.ID, {model::kStatePending}, model::kStatePrinting));
  if (!claimed) return std::nullopt;  // cancelled or taken meanwhile
  // Printed from the spool folder as it is now: a path stored by an earlier
  // run goes stale when the data folder moves.
  job.SpoolPath = spoolPath(job.ID);

  // The attempt is counted as it starts, and as a crash until it settles,
  // so that one the process does not survive is still counted when Recover
  // finds the job printing. The follow of a job the printer holds is no
  // attempt; a send of it after all is counted as it begins (beginSend).
  const model::Job before = job;  // written back when the attempt does not happen
  job.State = std::string(model::kStatePrinting);
  if (job.SpoolerJobID == 0) job.Attempts++;
  job.Crashes++;
  auto counted = st_->UpdateJobIf(job, model::kStatePrinting);
  if (!counted) {
    // The row still holds what it held before the claim, but printing: left
    // so, it would wait for the next start. Only its state goes back, and
    // the next dispatch pass tries again.
    if (auto back = st_->SetJobState(job.ID, {model::kStatePrinting}, model::kStatePending); !back)
      logError("queue: put job back", {{"job", job.ID}, {"err", back.error()}});
    return base::Fail(counted.error());
  }
  if (!*counted) return std::nullopt;  // cancelled since the claim
  auto ending = [](base::Status s) -> base::Result<std::optional<model::Printer>> {
    if (!s) return base::Fail(s.error());
    return std::nullopt;
  };

  auto printer = st_->PrinterByID(job.PrinterID);
  if (!printer) {
    if (base::Is(printer.error(), store::ErrNotFound))
      return ending(settle(ctx, job, base::NewError(std::string(kErrPrinterGone)), false));
    TW_RETURN_IF_ERROR(putBack(ctx, before));
    return base::Fail(printer.error());
  }

  auto hold = lock(actx, *printer);
  if (!hold) return ending(putBack(ctx, before));  // the context ended while waiting

  bool permanent = false;
  base::Error err = printOnce(actx, job, *printer, permanent);
  hold->release();

  // Work cut short by shutdown is not an attempt; a job the spooler holds
  // stays with it, and the next start follows it by its id.
  if (err && (ctx.Done() || base::Is(err, errStopBegun())) && !permanent) {
    model::Job back = before;
    back.SpoolerJobID = job.SpoolerJobID;
    back.SpoolerSentAt = job.SpoolerSentAt;
    back.SpoolerJobMark = job.SpoolerJobMark;
    return ending(putBack(ctx, back));
  }
  // Nor is a printer that holds the job and cannot be reached (off, or
  // restarting): it is waited for as any printer that is away, asked every
  // awayAskEvery, and once it answers the job is followed there again
  // before the printer's later jobs and Odoo's. If it never answers, the
  // follow's limit of silence (counted from here) ends the job.
  if (err && !permanent && job.SpoolerJobID != 0 && connectError(err)) {
    model::Job away = before;
    away.Attempts = job.Attempts;
    away.SpoolerJobID = job.SpoolerJobID;
    away.SpoolerSentAt = job.SpoolerSentAt;
    away.SpoolerJobMark = job.SpoolerJobMark;
    away.LostSends = job.LostSends;
    away.Error = err.Text();
    away.NextTryAt = timing_.now() + timing_.retryDelay;
    {
      std::lock_guard lock(keptMu_);
      silent_.try_emplace(job.ID, timing_.mono());
    }
    conditionChanged(job.PrinterID);
    // Before the job's own write, so that no dispatch pass sees it due and
    // the printer not away.
    markAway(job.PrinterID, away.NextTryAt);
    logInfo("queue: the printer holding the job cannot be reached; its return is waited for",
            {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}, {"err", err}});
    return ending(putBack(ctx, std::move(away)));
  }
  // Nor is a printer's answer that it is busy: the job waits for it,
  // cancellable, with the answer as its error until it prints.
  if (err && !permanent && printers::Busy(err)) {
    // With the spooler id the attempt left: one resume cleared is not
    // asked about again.
    model::Job waiting = before;
    waiting.SpoolerJobID = job.SpoolerJobID;
    waiting.SpoolerSentAt = job.SpoolerSentAt;
    waiting.SpoolerJobMark = job.SpoolerJobMark;
    waiting.Error = err.Text();
    TW_RETURN_IF_ERROR(putBack(ctx, std::move(waiting)));
    return std::optional<model::Printer>(std::move(*printer));
  }
  return ending(settle(ctx, job, err, !permanent));
}

}  // namespace tarnwick::queue
