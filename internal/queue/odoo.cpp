// SubmitOdoo: the synchronous entry of the Odoo pollers.
#include <unistd.h>

#include <string>

#include "internal/base/scope.h"
#include "internal/printers/busy.h"
#include "internal/queue/attempt.h"
#include "internal/queue/queue.h"
#include "internal/queue/rules.h"

namespace tarnwick::queue {

base::Status Queue::SubmitOdoo(const base::Context& ctx, model::Job job, std::string_view doc,
                               base::Time batchDeadline) {
  const base::Time start = timing_.now();
  const base::Time retryDeadline = start + timing_.odooTimeout - kOdooRetryMargin;
  auto [sctx, cancel] = base::WithTimeout(ctx, timing_.odooTimeout);
  base::ScopeExit endSubmission([&cancel] { cancel(); });

  // Odoo offers a job again when it got no outcome: an earlier copy that
  // printed, or that the spooler still holds, is not printed again.
  if (auto earlier = earlierCopy(job)) return *earlier;
  // A link whose documents that have not printed fill its share of the
  // spool leaves the job for a later poll, as a full disk does.
  if (auto refused = admit({0, job.OdooLinkID}, static_cast<int64_t>(doc.size())))
    return base::Fail(*refused);

  auto printer = odooPrinter(job);
  // The jobs queued for a printer while it could not be reached go first.
  if (auto later = queuedFirst(job.PrinterID); later && printer) return base::Fail(*later);

  std::optional<lockHold> hold;
  if (printer) {
    base::Context lctx = sctx;
    base::CancelFunc lcancel = [] {};
    if (!base::IsZero(batchDeadline)) {
      auto [c, f] = base::WithTimeout(sctx, batchDeadline - timing_.now());
      lctx = c;
      lcancel = f;
    }
    // Waited for in short steps: a printer whose worker's job comes to wait
    // there meanwhile (its printer away behind the spooler) is left at once,
    // not waited for to the batch's end.
    base::Result<lockHold> held = base::Fail(ErrPrinterBusy);
    for (;;) {
      auto [step, stepEnd] = base::WithTimeout(lctx, kOdooLockStep);
      held = lock(step, *printer);
      stepEnd();
      if (held || lctx.Done()) break;
      if (auto later = queuedFirst(job.PrinterID)) {
        lcancel();
        return base::Fail(*later);
      }
    }
    lcancel();
    if (!held) {
      if (base::Is(held.error(), base::ErrDeadlineExceeded)) return base::Fail(ErrPrinterBusy);
      return base::Fail(held.error());
    }
    hold.emplace(std::move(*held));
    if (auto later = queuedFirst(job.PrinterID)) return base::Fail(*later);
  }

  base::Time busyUntil = retryDeadline;
  if (!base::IsZero(batchDeadline) && batchDeadline < busyUntil) busyUntil = batchDeadline;
  // A printer that cannot take the job now leaves it for a later poll
  // before a row is made for it: a row made and dropped at every poll of a
  // printer that is off would leave gaps in the job numbers.
  if (printer) {
    if (auto notNow = readyForOdoo(sctx, *printer, busyUntil)) return base::Fail(*notNow);
  }

  // The row is written only once the target is ours and can take the job,
  // or when the printer lookup failed (so the failure is on record). The attempt is counted as
  // it starts, as for the workers.
  const base::Time now = timing_.now();
  job.Source = std::string(model::kSourceOdoo);
  job.State = std::string(model::kStatePrinting);
  job.CreatedAt = now;
  job.NextTryAt = now;
  job.Size = static_cast<int64_t>(doc.size());
  job.Error.clear();
  job.Attempts = 1;
  job.Crashes = 1;  // until settle, as for the workers
  job.DoneAt.reset();
  job.SpoolPath.clear();
  auto id = st_->CreateJob(job);
  if (!id) return base::Failf("queue: create job: {}", id.error());
  job.ID = *id;

  bool held = false;
  base::Error err =
      printer ? printOdoo(sctx, job, doc, *printer, busyUntil, held) : printer.error();
  const bool again = base::Is(err, ErrPrinterBusy) || base::Is(err, ErrPrinterAway) ||
                     base::Is(err, ErrOutOfTime) || base::Is(err, base::ErrNoSpace);
  if (again && job.SpoolerJobID == 0) {
    // Nothing was printed and Odoo offers the job again: no trace is kept,
    // as when the target's lock was not had. A full disk frees again, and
    // a printer that is away comes back, as a busy printer gets free.
    if (!job.SpoolPath.empty()) ::unlink(job.SpoolPath.c_str());
    if (auto d = st_->DeleteJob(job.ID); !d) {
      // Kept as a failure that nobody is to hear of: the job prints anew
      // when Odoo offers it again.
      logError("queue: delete job", {{"job", job.ID}, {"err", d.error()}});
      job.OdooReported = true;
      (void)settle(sctx, job, err, false);
    }
  } else if (err && job.SpoolerJobID != 0 && held) {
    // The spooler or the printer holds the document and may print it yet:
    // neither a failure nor sent again. Its worker follows it from here.
    handOver(sctx, job);
    err = base::WrapErrors(fmt::format("{}: {}", ErrHeldEarlier.Text(), err.Text()),
                           {ErrHeldEarlier, err});
  } else {
    // The outcome goes back to the poller, which reports it.
    job.OdooReported = true;
    (void)settle(sctx, job, err, false);  // an error here leaves the row printing until Recover
  }
  // Its own wait at the printer holds no later Odoo job once it is over.
  endWaiting(job.PrinterID, job.ID);
  if (hold) hold->release();
  if (err) return base::Fail(err);
  return base::Ok();
}

std::optional<base::Status> Queue::earlierCopy(const model::Job& job) {
  if (job.OdooJobID == 0) return std::nullopt;
  auto rows = st_->OdooJobRows(job.OdooLinkID, job.OdooJobID);
  if (!rows) return base::Failf("queue: earlier copies: {}", rows.error());
  std::optional<model::Job> lastFailed;  // the newest failure that decided something
  for (model::Job r : *rows) {
    if (r.State == model::kStateDone) {
      logInfo("queue: odoo job printed before; not printed again",
              {{"job", r.ID}, {"odoo_job", job.OdooJobID}});
      return base::Ok();
    }
    // A pending row is the workers' to print (handed over, or to be sent
    // again after the printer lost it); a printing one is being printed or
    // followed, by a worker or by a submission, whether a printer has
    // taken it yet or not.
    if (r.State == model::kStatePending || r.State == model::kStatePrinting)
      return base::Fail(ErrHeldEarlier);
    if (r.State != model::kStateFailed) continue;
    // A failure without a reason is no decided one: a crash cut the write
    // of its outcome in two (as an earlier version wrote it). It is an
    // interrupted job, noted so: with no printer's job to follow, nothing
    // is known of it and it is printed anew; a printer that held it may
    // have printed it, and Odoo hears so.
    if (r.Error.empty()) {
      r.Error = std::string(r.SpoolerJobID == 0 ? kErrInterruptedPrinting : kErrInterruptedHeld);
      if (auto st = st_->FailJobIf(r.ID, {model::kStateFailed}, r.Error, timing_.now()); !st)
        logWarn("queue: note why an interrupted odoo job ended",
                {{"job", r.ID}, {"err", st.error()}});
    }
    // A stop cut its submission short before anything was known of it: the
    // job is printed anew, as its poller gave it up.
    if (r.Error != kErrInterruptedPrinting && !lastFailed) lastFailed = std::move(r);
  }
  if (!lastFailed || lastFailed->OdooReported) return std::nullopt;  // printed anew
  // It ended after its poller had let it go (a worker followed it, or a
  // start found it): that outcome is the job's, and Odoo still waits for it.
  logInfo("queue: odoo job ended before; its outcome is reported, not printed again",
          {{"job", lastFailed->ID}, {"odoo_job", job.OdooJobID}, {"err", lastFailed->Error}});
  if (auto st = st_->SetJobOdooReported(lastFailed->ID); !st)
    logWarn("queue: note an odoo job's outcome as reported",
            {{"job", lastFailed->ID}, {"err", st.error()}});
  return base::Fail(base::NewError(lastFailed->Error));
}

void Queue::handOver(const base::Context& ctx, model::Job job) {
  // Ended with the process alive: not a crash. Pending with its kept id, it
  // is the dispatcher's from here, and Recover leaves it so too. Its error
  // stays what the printer said while it held it.
  if (job.Crashes > 0) job.Crashes--;
  job.State = std::string(model::kStatePending);
  job.NextTryAt = timing_.now();
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kOdooRetryMargin);
  if (auto st = writeOutcome(wctx, job); !st)
    logError("queue: hand odoo job to its worker", {{"job", job.ID}, {"err", st.error()}});
  cancel();
  logInfo("queue: odoo job left with the spooler; its worker follows it",
          {{"job", job.ID}, {"spooler_job", job.SpoolerJobID}});
  signal();
}

bool LeaveForLater(const base::Error& err) {
  return base::Is(err, ErrPrinterBusy) || base::Is(err, ErrPrinterAway) ||
         base::Is(err, ErrHeldEarlier) || base::Is(err, base::ErrNoSpace) ||
         base::Is(err, ErrOverShare) || base::Is(err, ErrOutOfTime);
}

base::Result<model::Printer> Queue::odooPrinter(const model::Job& job) {
  if (job.Raw) {
    model::Printer p;
    p.Name = "raw";
    p.Kind = std::string(model::kKindRaw);
    p.Language = std::string(model::kLanguageZPL);
    p.Host = job.Raw->Host;
    p.Port = job.Raw->Port;
    return p;
  }
  auto p = st_->PrinterByID(job.PrinterID);
  if (!p) return base::Failf("queue: printer {}: {}", job.PrinterID, p.error());
  return p;
}

namespace {

base::Error away(const base::Error& err) {
  return base::WrapErrors(fmt::format("{}: {}", ErrPrinterAway.Text(), err.Text()),
                          {ErrPrinterAway, err});
}

// An error met once the submission's own time had run out says what it
// waited for (a dial cut short then is no sign of a printer away).
base::Error outOfTime(const base::Context& ctx, const base::Error& err) {
  if (!err || !ctx.Done() || !base::Is(ctx.Err(), base::ErrDeadlineExceeded)) return err;
  return base::WrapErrors(fmt::format("{}: {}", ErrOutOfTime.Text(), err.Text()),
                          {ErrOutOfTime, err});
}

// The poller's end (a stop, or its link changed) as an Odoo send sees it.
// With no send under way (none begun, or the printer holds the whole
// document and is followed) the print is cut at once, as the poller gave
// it up. A send under way goes on until its printer has the whole document,
// at most grace from the poller's end, which falls with the stop signal, so
// that it shares the phones' sends' bound; what is left then is cut as a
// stop cuts it (its printer's part cancelled, the job kept for the next
// start), and no printer takes it for whole.
class stopGrace {
 public:
  stopGrace(const base::Context& poller, base::CancelFunc cut, base::Duration grace,
            std::function<void(base::Duration)> waiting)
      : cut_(std::move(cut)), grace_(grace), waiting_(std::move(waiting)) {
    unwatch_ = base::AfterFunc(poller, [this, poller] { ended(poller); });
  }
  ~stopGrace() { end(); }
  stopGrace(const stopGrace&) = delete;
  stopGrace& operator=(const stopGrace&) = delete;

  // A Print is called (on) or has returned (off).
  void sending(bool on) {
    bool cutNow = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sending_ = on;
      cutNow = !on && stopped_;
    }
    if (cutNow) cut_();
  }
  // The printer has the whole document; true when the poller has ended
  // (its print was cut here, with nothing left to wait for).
  bool whole() {
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sending_ = false;
      stopped = stopped_;
    }
    if (stopped) cut_();
    return stopped;
  }
  // Before the print's own context goes: no cut comes from here after it.
  void end() {
    if (unwatch_) (void)unwatch_();
    unwatch_ = nullptr;
    std::function<bool()> unarm;
    {
      std::lock_guard<std::mutex> lock(mu_);
      unarm = std::move(unarm_);
      unarm_ = nullptr;
    }
    if (unarm) (void)unarm();
    boundCancel_();
  }

 private:
  void ended(const base::Context& poller) {
    bool cutNow = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      // The submission's own time ended it: that is its deadline, no stop.
      if (sending_ && !base::Is(poller.Err(), base::ErrDeadlineExceeded)) {
        cutNow = false;
        auto [b, f] = base::WithDeadline(base::Context::Background(),
                                         std::chrono::steady_clock::now() + grace_);
        bound_ = b;
        boundCancel_ = f;
        unarm_ = base::AfterFunc(b, cut_);
      }
    }
    if (cutNow) {
      cut_();
      return;
    }
    waiting_(grace_);
  }

  base::CancelFunc cut_;
  const base::Duration grace_;
  std::function<void(base::Duration)> waiting_;
  std::function<bool()> unwatch_;
  std::mutex mu_;
  bool sending_ = false;
  bool stopped_ = false;
  std::optional<base::Context> bound_;  // the grace's end, kept while armed
  base::CancelFunc boundCancel_ = [] {};
  std::function<bool()> unarm_;
};

}  // namespace

std::optional<base::Error> Queue::readyForOdoo(const base::Context& ctx, const model::Printer& p,
                                               base::Time busyUntil) {
  auto asker = backendOf(p);
  if (!asker) return std::nullopt;
  auto* reporter = dynamic_cast<printers::StateReporter*>(asker->get());
  if (!reporter) return std::nullopt;
  for (int pauses = 0;;) {
    auto ready = askReady(ctx, *reporter);
    if (!ready) {
      if (connectError(ready.error())) return away(ready.error());
      return std::nullopt;  // it cannot tell: the print finds out
    }
    if (*ready) return std::nullopt;
    // At work or not taking jobs: waited for while the budget lasts.
    if (ctx.Done() || timing_.now() >= busyUntil || !waitBusy(ctx, p, pauses++, busyUntil, false))
      return base::WrapErrors(fmt::format("{}: the printer says it is busy", ErrPrinterBusy.Text()),
                              {ErrPrinterBusy});
  }
}

base::Error Queue::printOdoo(const base::Context& ctx, model::Job& job, std::string_view doc,
                             const model::Printer& p, base::Time busyUntil, bool& held) {
  held = false;
  // readyForOdoo has asked the printer just before: one that is at work,
  // not taking jobs or not answering has not come this far.
  const std::string path = spoolPath(job.ID);
  if (auto w = base::io::WriteFile(path, doc, 0600); !w) {
    ::unlink(path.c_str());
    return base::Errorf("queue: spool: {}", w.error());
  }
  job.SpoolPath = path;  // settle deletes the file from here on
  if (auto u = st_->UpdateJob(job); !u) return base::Errorf("queue: update job: {}", u.error());

  bool permanent = false;
  auto backend = backendOf(p);
  auto prep = prepare(ctx, job, p, backend && (*backend)->Streams(), permanent);
  if (!prep) return outOfTime(ctx, prep.error());
  if (!backend) {
    prep->cleanup();
    return backend.error();
  }

  // The printer's outcome is waited for, as for the workers, but only for
  // odooFollow once it has taken the whole document (however long that
  // took to send): one it still holds then is left
  // to the workers, with the id kept here, rather than hold up the link's
  // other printers (or print twice after a crash).
  //
  // The print runs on a context of its own, ended by the submission's time
  // and by the follow, but not at once by the poller's end (a stop): a send
  // under way then may go on until the printer has the whole document,
  // within the stop's grace (see stopGrace).
  base::Context unstopped = base::WithoutCancel(ctx);
  base::CancelFunc budgetCancel = [] {};
  if (auto deadline = ctx.Deadline()) {
    auto [c, f] = base::WithDeadline(unstopped, *deadline);
    unstopped = c;
    budgetCancel = f;
  }
  auto [pctx, pcancel] = base::WithCancel(unstopped);
  stopGrace grace(ctx, pcancel, timing_.odooStopGrace, [this, &job](base::Duration limit) {
    logInfo("queue: waiting for the sends under way to finish before the stop",
            {{"jobs", fmt::format("{}", job.ID)}, {"limit", limit}});
  });
  // The follow's own end, armed when the printer takes the job; it ends
  // the print's context. Kept here, as a context lives only while held.
  std::optional<base::Context> followEnd;
  base::CancelFunc followCancel = [] {};
  std::function<bool()> unarm = [] { return true; };
  // The job the printer held is gone (lost, or taken back): its follow
  // ends with it, so that a send again gets the whole of its own, from
  // when the printer takes it, and is never cut by what is left of the
  // first one's.
  auto disarm = [&] {
    (void)unarm();  // before the timer's own end, which would end the print
    followCancel();
    followEnd.reset();
    unarm = [] { return true; };
    followCancel = [] {};
  };
  prep->doc.Accepted = [&, this](int64_t id) {
    if (!keepSpoolerJob(job, id)) return false;
    disarm();
    // The printer has the whole document: a stop waits for nothing more.
    if (grace.whole()) return true;
    // None, or one the printer never answered about: nothing to follow here.
    if (id <= 0) return true;
    auto [fctx, fcancel] = base::WithTimeout(pctx, timing_.odooFollow);
    followEnd = fctx;
    followCancel = fcancel;
    unarm = base::AfterFunc(fctx, pcancel);
    return true;
  };
  // Named before the printer has all of the document (Create-Job): kept,
  // and followed once the printer has the rest, from then on.
  prep->doc.Named = [&, this](int64_t id) {
    disarm();
    return keepSpoolerJob(job, id);
  };
  prep->doc.Identified = [this, &job](std::string_view mark) { keepSpoolerMark(job, mark); };
  prep->doc.Sending = [this, &job](std::string_view mark) { keepSending(job, mark); };
  prep->doc.Follow = true;
  prep->doc.Waiting = [this, &job](std::string_view r) { showWaiting(job, r); };

  base::Error err;
  int pauses = 0;  // busy answers so far
  for (;;) {
    grace.sending(true);
    auto printed = (*backend)->Print(pctx, prep->doc);
    grace.sending(false);
    if (printed) {
      err = {};
      break;
    }
    err = printed.error();
    if (base::Is(err, printers::ErrLostAtPrinter)) {
      // Counted as for the workers, over the job's life.
      disarm();
      if (base::Error last = lostSend(job, err)) {
        err = last;
        break;
      }
      // Lost as the submission's time ran out: nothing was printed, and the
      // job is left for a later poll rather than failed for a send that
      // time alone kept from being made.
      if (pctx.Done() || ctx.Done()) {
        err = outOfTime(ctx, err);
        break;
      }
      logInfo("queue: the printer lost the odoo job; sending it again",
              {{"job", job.ID}, {"err", err}});
      job.Attempts++;  // the owner reads the sends
      continue;
    }
    // Taken, or the document went out unanswered: the outcome is the
    // printer's, found out by its worker.
    if (job.SpoolerJobID != 0) break;
    // An end of the printer's own is the outcome, whatever time is left.
    if (printers::Permanent(err)) break;
    // Some of it went to a printer that keeps no job to ask after (a raw
    // socket): it may have printed, and it is neither left for a later poll
    // nor sent again.
    if (base::Is(err, printers::ErrUnanswered)) {
      err = base::WrapErrors(fmt::format("{}; it may have printed", err.Text()), {err});
      break;
    }
    if (printers::Busy(err)) {
      // Sent again as soon as the printer is ready while the budget lasts;
      // past it (or cut short) the job is left for a later poll.
      if (!pctx.Done() && !ctx.Done() && timing_.now() < busyUntil &&
          waitBusy(ctx, p, pauses++, busyUntil, false))
        continue;
      err = base::WrapErrors(fmt::format("{}: {}", ErrPrinterBusy.Text(), err.Text()),
                             {ErrPrinterBusy, err});
      break;
    }
    // A printer that cannot be reached is tried again at a later poll,
    // not within this one: the link's other printers go on meanwhile.
    if (ctx.Done())
      err = outOfTime(ctx, err);
    else if (connectError(err))
      err = away(err);
    break;
  }
  // A job the spooler or the printer still holds may print yet: the wait
  // for it was cut short, or the backend failed without taking back a copy
  // it kept (one the printer took without all of its document, that it
  // could not cancel yet). Its worker follows it, or takes it back, from
  // here. One that ended there (a permanent error) is the outcome.
  held = job.SpoolerJobID != 0 && err && (pctx.Done() || !printers::Permanent(err));
  grace.end();
  disarm();
  pcancel();
  budgetCancel();
  prep->doc.Accepted = nullptr;
  prep->doc.Named = nullptr;
  prep->doc.Identified = nullptr;
  prep->doc.Sending = nullptr;
  prep->cleanup();
  return err;
}

}  // namespace tarnwick::queue
