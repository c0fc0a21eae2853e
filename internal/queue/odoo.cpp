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

  auto printer = odooPrinter(job);

  std::optional<lockHold> hold;
  if (printer) {
    base::Context lctx = sctx;
    base::CancelFunc lcancel = [] {};
    if (!base::IsZero(batchDeadline)) {
      auto [c, f] = base::WithTimeout(sctx, batchDeadline - timing_.now());
      lctx = c;
      lcancel = f;
    }
    auto held = lock(lctx, *printer);
    lcancel();
    if (!held) {
      if (base::Is(held.error(), base::ErrDeadlineExceeded)) return base::Fail(ErrPrinterBusy);
      return base::Fail(held.error());
    }
    hold.emplace(std::move(*held));
  }

  // The row is written only once the target is ours, or when the printer
  // lookup failed (so the failure is on record). The attempt is counted as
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

  base::Time busyUntil = retryDeadline;
  if (!base::IsZero(batchDeadline) && batchDeadline < busyUntil) busyUntil = batchDeadline;
  base::Error err =
      printer ? printOdoo(sctx, job, doc, *printer, retryDeadline, busyUntil) : printer.error();
  if (base::Is(err, ErrPrinterBusy)) {
    // Nothing was printed and Odoo offers the job again: no trace is kept,
    // as when the target's lock was not had.
    if (!job.SpoolPath.empty()) ::unlink(job.SpoolPath.c_str());
    if (auto d = st_->DeleteJob(job.ID); !d) {
      logError("queue: delete job", {{"job", job.ID}, {"err", d.error()}});
      (void)settle(sctx, job, err, false);
    }
  } else {
    (void)settle(sctx, job, err, false);  // an error here leaves the row printing until Recover
  }
  if (hold) hold->release();
  if (err) return base::Fail(err);
  return base::Ok();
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

base::Error Queue::printOdoo(const base::Context& ctx, model::Job& job, std::string_view doc,
                             const model::Printer& p, base::Time retryDeadline,
                             base::Time busyUntil) {
  const std::string path = spoolPath(job.ID);
  if (auto w = base::io::WriteFile(path, doc, 0600); !w) {
    ::unlink(path.c_str());
    return base::Errorf("queue: spool: {}", w.error());
  }
  job.SpoolPath = path;  // settle deletes the file from here on
  if (auto u = st_->UpdateJob(job); !u) return base::Errorf("queue: update job: {}", u.error());

  bool permanent = false;
  auto prep = prepare(ctx, job, p, permanent);
  if (!prep) return prep.error();
  auto backend = backendOf(p);
  if (!backend) {
    prep->cleanup();
    return backend.error();
  }

  base::Error err;
  int pauses = 0;  // busy answers so far
  for (;;) {
    auto printed = (*backend)->Print(ctx, prep->doc);
    if (printed) {
      err = {};
      break;
    }
    err = printed.error();
    if (printers::Busy(err)) {
      // Sent again as soon as the printer is ready while the budget lasts;
      // past it (or cut short) the job is left for a later poll.
      if (!ctx.Done() && timing_.now() < busyUntil && waitBusy(ctx, p, pauses++, busyUntil, false))
        continue;
      err = base::WrapErrors(fmt::format("{}: {}", ErrPrinterBusy.Text(), err.Text()),
                             {ErrPrinterBusy, err});
      break;
    }
    if (!connectError(err)) break;
    if (timing_.now() + kOdooRetryEvery > retryDeadline) break;
    if (!timing_.sleep(ctx, kOdooRetryEvery)) break;  // cut short: the print error stands
  }
  prep->cleanup();
  return err;
}

}  // namespace tarnwick::queue
