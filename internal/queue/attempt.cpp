// One print attempt: the target locks, preparing the document, printing it,
// and recording the outcome with the retry rule.
#include "internal/queue/attempt.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/printers/busy.h"
#include "internal/queue/queue.h"
#include "internal/queue/rules.h"
#include "internal/raster/page_header.h"
#include "internal/render/render.h"

namespace tarnwick::queue {

namespace {

// Label data is never converted; a printer that does not speak ZPL cannot
// print it, and no retry changes that.
const base::Error& errNotZPL() {
  static const base::Error e = base::NewError("printer does not take ZPL");
  return e;
}

}  // namespace

const base::Error& errLostTooOften() {
  static const base::Error e = base::NewError("queue: the printer lost the job again and again");
  return e;
}

const base::Error& errStopBegun() {
  static const base::Error e = base::NewError("queue: the server is stopping; not sent");
  return e;
}

base::Error Queue::lostSend(model::Job& job, const base::Error& why) {
  forgetSpoolerJob(job);
  job.LostSends++;
  // Kept at once: a start in between counts on from here.
  if (auto st = st_->SetJobLostSends(job.ID, job.LostSends); !st)
    logError("queue: count the sends the printer lost; it is written with the outcome",
             {{"job", job.ID}, {"lost_sends", job.LostSends}, {"err", st.error()}});
  if (job.LostSends < kLostSends) return {};
  // A printer that restarts at every send of it may be brought down by the
  // document itself: it is not printed again and again.
  return base::WrapErrors(fmt::format("the printer lost the job {} times; not sent again: {}",
                                      job.LostSends, why.Text()),
                          {errLostTooOften(), why});
}

// ---- the per-target lock ----

base::Status Queue::slot::acquire(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!full_) {
      full_ = true;
      return base::Ok();
    }
  }
  // Registered before the wait so that an end of ctx cannot slip between
  // the check and the sleep; it runs at once when ctx has ended already.
  auto unregister = base::AfterFunc(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !full_ || ctx.Done(); });
  base::Status result = base::Ok();
  if (!full_)
    full_ = true;
  else
    result = base::Fail(ctx.Err());
  lock.unlock();
  unregister();
  return result;
}

void Queue::slot::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    full_ = false;
  }
  cv_.notify_all();
}

bool Queue::slot::held() {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

base::Result<Queue::lockHold> Queue::lock(const base::Context& ctx, const model::Printer& p) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& entry = locks_[lockKey(p)];
    if (!entry) entry = std::make_shared<slot>();
    s = entry;
  }
  TW_RETURN_IF_ERROR(s->acquire(ctx));
  return lockHold(std::move(s));
}

// ---- the document ----

void Queue::prepared::cleanup() const {
  if (!output.empty()) ::unlink(output.c_str());
}

base::Result<Queue::prepared> Queue::prepare(const base::Context& ctx, const model::Job& job,
                                             const model::Printer& p, bool stream,
                                             bool& permanent) {
  permanent = false;
  prepared out{docFor(job), ""};
  // A raw target takes whatever the Odoo job holds.
  if (job.Raw) return out;
  if (job.Format == model::kFormatZPL) {
    if (p.Language == model::kLanguageZPL) return out;
    permanent = true;
    return base::Fail(errNotZPL());
  }
  if (!conv_) return base::Fail(base::NewError("queue: no converter"));
  convert::Options opts = optionsFor(job);
  opts.Stream = stream;
  auto conv = conv_(ctx, job.SpoolPath, job.Format, p.Caps, opts);
  if (!conv) {
    permanent = permanentConvert(conv.error());
    return base::Fail(conv.error());
  }
  if (conv->Path != job.SpoolPath) out.output = conv->Path;
  out.doc.Path = conv->Path;
  out.doc.Format = conv->Format;
  out.doc.Produce = std::move(conv->Produce);
  return out;
}

bool Queue::beginSend(model::Job& job, bool count) {
  if (!noteSending(job.ID, true)) return false;
  if (!count) return true;
  // Kept at once, so that a crash does not lose it.
  job.Attempts++;
  if (auto st = st_->UpdateJobIf(job, model::kStatePrinting); !st)
    logWarn("queue: count the send; it is written with the outcome",
            {{"job", job.ID}, {"err", st.error()}});
  return true;
}

base::Error Queue::printOnce(const base::Context& ctx, model::Job& job, const model::Printer& p,
                             bool& permanent) {
  permanent = false;
  // The claim of a job that the printer holds was not counted (a follow is
  // no attempt): a send of it after all is.
  const bool uncounted = job.SpoolerJobID != 0;
  if (job.SpoolerJobID != 0) {
    bool printed = false;
    if (base::Error e = resume(ctx, job, p, printed); e || printed) {
      permanent = e && (printers::Permanent(e) || base::Is(e, errLostTooOften()));
      return e;
    }
  }
  // A bad printer configuration is retried like any passing error, once
  // the document is known to be printable at all.
  auto backend = backendOf(p);
  const bool stream = backend && (*backend)->Streams();
  // A document made for a send the printer answered busy goes again as it
  // is. One made as it is sent has no file to keep: it is drawn again.
  std::optional<prepared> kept = takePrepared(job.ID, p);
  auto doc =
      kept ? base::Result<prepared>(std::move(*kept)) : prepare(ctx, job, p, stream, permanent);
  if (!doc) return doc.error();
  permanent = false;
  if (!backend) {
    doc->cleanup();
    return backend.error();
  }
  // The send is under way until the printer has all of the document: a
  // stop waits for it that long, and a send is not begun once it began.
  doc->doc.Accepted = [this, &job](int64_t id) {
    (void)noteSending(job.ID, id == 0);
    return keepSpoolerJob(job, id);
  };
  doc->doc.Named = [this, &job](int64_t id) { return keepSpoolerJob(job, id); };
  doc->doc.Identified = [this, &job](std::string_view mark) { keepSpoolerMark(job, mark); };
  doc->doc.Sending = [this, &job](std::string_view mark) { keepSending(job, mark); };
  // The worker's job ends only when it has ended at the printer, so the
  // printer's next job comes after it.
  doc->doc.Follow = true;
  doc->doc.Waiting = [this, &job](std::string_view r) { showWaiting(job, r); };
  if (!beginSend(job, uncounted)) {
    doc->cleanup();
    return errStopBegun();
  }
  auto printed = (*backend)->Print(ctx, doc->doc);
  // A printer that lost the job it had taken (it restarted) is sent it
  // again at once: that is no failed attempt of ours. One that loses it
  // again and again, over every attempt and start, fails it.
  while (!printed && base::Is(printed.error(), printers::ErrLostAtPrinter)) {
    const int64_t spoolerJob = job.SpoolerJobID;
    if (base::Error last = lostSend(job, printed.error())) {
      printed = base::Fail(last);
      break;
    }
    if (ctx.Done()) break;
    // A send again is one more attempt.
    if (!beginSend(job, true)) {
      printed = base::Fail(errStopBegun());
      break;
    }
    logInfo("queue: the printer lost the job; sending it again",
            {{"job", job.ID}, {"spooler_job", spoolerJob}, {"err", printed.error()}});
    printed = (*backend)->Print(ctx, doc->doc);
  }
  (void)noteSending(job.ID, false);
  doc->doc.Accepted = nullptr;
  doc->doc.Named = nullptr;
  doc->doc.Identified = nullptr;
  doc->doc.Sending = nullptr;
  if (!printed && printers::Busy(printed.error()) && !ctx.Done() && !doc->output.empty())
    keepPrepared(job.ID, p, std::move(*doc));
  else
    doc->cleanup();
  if (printed) return {};
  // A document made as it was sent can fail to be made mid-way, as its
  // conversion would have failed before the send.
  permanent = printers::Permanent(printed.error()) ||
              base::Is(printed.error(), errLostTooOften()) ||
              (doc->doc.Produce && permanentConvert(printed.error()));
  return printed.error();
}

// ---- a busy printer ----

base::Result<bool> askReady(const base::Context& ctx, printers::StateReporter& reporter) {
  auto [actx, cancel] = base::WithTimeout(ctx, kBusyAskLimit);
  auto ready = reporter.Ready(actx);
  cancel();
  return ready;
}

bool Queue::waitBusy(const base::Context& ctx, const model::Printer& p, int pauses,
                     base::Time until, bool watchRow) {
  // Measured on the steady clock; until, a wall-clock time, is taken over
  // as the time left to it.
  auto pauseEnd = [&](base::MonoTime from, int n) {
    base::MonoTime end = from + busyPause(n);
    if (base::IsZero(until)) return end;
    const base::Duration left = std::max<base::Duration>(until - timing_.now(), base::Duration(0));
    return std::min(end, from + std::chrono::duration_cast<base::MonoTime::duration>(left));
  };
  base::MonoTime end = pauseEnd(timing_.mono(), pauses);
  // A backend of its own for the questions; one that cannot make one, or
  // whose printer cannot tell its state, waits out the pause.
  std::unique_ptr<printers::Backend> asker;
  if (auto b = backendOf(p)) asker = std::move(*b);
  auto* reporter = dynamic_cast<printers::StateReporter*>(asker.get());
  // Only a printer seen at work during this pause is believed when it says
  // it is ready: one that says so while it answers busy would otherwise
  // shorten every pause to one look.
  bool seenAtWork = false;
  bool saysBusy = false;  // its last answer
  for (;;) {
    const base::MonoTime now = timing_.mono();
    if (now >= end) {
      // Still at work or not taking jobs: a send would only be refused
      // again, so the question is asked on rather than the whole document
      // uploaded.
      if (!saysBusy || (!base::IsZero(until) && timing_.now() >= until)) return true;
      saysBusy = false;
      end = pauseEnd(now, ++pauses);
      continue;
    }
    if (!timing_.sleep(
            ctx, std::min<base::Duration>(kBusyCheckEvery,
                                          std::chrono::duration_cast<base::Duration>(end - now))))
      return false;
    if (watchRow) {
      // An edit (or a removal) of the printer is taken up at once.
      auto row = st_->PrinterByID(p.ID);
      if (!row || *row != p) return true;
    }
    if (reporter) {
      auto ready = askReady(ctx, *reporter);
      if (ready && !*ready) seenAtWork = true;
      saysBusy = ready && !*ready;
      if (ready && *ready && seenAtWork) return true;
    }
  }
}

// ---- the outcome ----

base::Status Queue::settle(const base::Context& ctx, model::Job job, const base::Error& err,
                           bool retry) {
  // The attempt was counted when the job was claimed, and as a crash until
  // now: it ends here, with the process alive.
  const base::Time now = timing_.now();
  if (job.Crashes > 0) job.Crashes--;
  // While the spooler or the printer may hold the job, its age never fails
  // it: it is asked after again at the retry pause, until the follow's own
  // limit of silence ends it.
  const bool held = job.SpoolerJobID != 0;
  if (err && retry && (held || withinRetryWindow(job, now))) {
    job.State = std::string(model::kStatePending);
    job.Error = err.Text();
    job.NextTryAt = now + timing_.retryDelay;
    // A printer that cannot be reached gets one retry time for all its
    // jobs, those taken later and after a restart too: they wait behind
    // this one rather than each fail on its own clock, and once it answers
    // they follow in the order taken. Set before the job's own write, so
    // that no dispatch pass sees this one due and the printer not away.
    if (connectError(err) && job.PrinterID != 0) {
      conditionChanged(job.PrinterID);
      markAway(job.PrinterID, job.NextTryAt);
    }
    return writeOutcome(ctx, job);
  }
  if (err) {
    job.State = std::string(model::kStateFailed);
    job.Error = err.Text();
  } else {
    job.State = std::string(model::kStateDone);
    job.Error.clear();
    // Whatever held it at the printer has been seen to.
    if (job.PrinterID != 0) conditionChanged(job.PrinterID);
  }
  {
    std::lock_guard lock(keptMu_);
    silent_.erase(job.ID);
  }
  const std::string named = job.SpoolPath;
  job.DoneAt = now;
  job.SpoolPath.clear();
  letGo(job);
  job.SpoolerJobID = 0;
  // The document goes only once the outcome is on record: a row left
  // printing without it would be printed again, or failed, at the next
  // start.
  auto updated = writeOutcome(ctx, job);
  if (!named.empty() && (updated || base::Is(updated.error(), store::ErrNotFound)))
    ::unlink(named.c_str());
  return updated;
}

// ---- the rules ----

std::string lockKey(const model::Printer& p) {
  if (p.Kind != model::kKindRaw) return "p:" + std::to_string(p.ID);
  std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
  return "raw:" + host + ":" + std::to_string(p.Port);
}

bool grayMode(std::string_view colorMode) {
  return colorMode.find("monochrome") != std::string_view::npos ||
         colorMode.find("bi-level") != std::string_view::npos;
}

convert::Options optionsFor(const model::Job& job) {
  convert::Options o;
  o.Media = job.Media;
  o.Gray = grayMode(job.ColorMode);
  o.Duplex = job.Sides.starts_with("two-sided");
  o.Tumble = job.Sides == "two-sided-short-edge";
  o.PageRanges = job.PageRanges;
  return o;
}

printers::Doc docFor(const model::Job& job) {
  printers::Doc d;
  d.Path = job.SpoolPath;
  d.Format = job.Format;
  d.Title = job.Title;
  d.Copies = job.Copies > 0 ? job.Copies : 1;
  d.Media = job.Media;
  d.Sides = job.Sides;
  d.ColorMode = job.ColorMode;
  return d;
}

bool permanentConvert(const base::Error& err) {
  for (const base::Error* e :
       {&convert::ErrNoTargetFormat, &render::ErrPageTooLarge, &convert::ErrUnsupportedFormat,
        &convert::ErrNoPageSelected, &convert::ErrBadPageRanges, &base::ErrNotExist,
        &render::ErrBadPDF, &convert::ErrInternal, &raster::ErrNotRaster})
    if (base::Is(err, *e)) return true;
  return false;
}

bool connectError(const base::Error& err) { return printers::Unreachable(err); }

}  // namespace tarnwick::queue
