// One Odoo link's poller: the cycle of reporting, polling and printing, the
// back-off between cycles, and the link's status.
#include "internal/odoo/poller.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/log_limit.h"
#include "internal/base/random.h"
#include "internal/model/printer.h"
#include "internal/odoo/client.h"

namespace tarnwick::odoo {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// An outcome whose report is retried this long after its first failure.
constexpr base::Duration kKeepPending = 1h;
// Successes are written to the link at most this often.
constexpr base::Duration kOKEvery = 30s;
// A job that printed while the poller was told to stop still has its
// outcome delivered, within this much longer, so that Odoo does not hand it
// out again to the next poller.
constexpr base::Duration kLastReport = 5s;

struct pendingResult {
  int64_t id = 0;
  bool ok = false;
  std::string err;
  base::Time failed{};
};

struct printOutcome {
  bool printed = false;
  std::string err;
  bool busy = false;  // left for a later poll, unreported
  bool held = false;  // ...as an earlier copy is still at the printer
  bool away = false;  // ...as its printer cannot be reached
};

class runner {
 public:
  runner(store::Store& st, queue::Queue* q, model::OdooLink link, Env env)
      : link_(std::move(link)),
        client_(link_.URL, link_.Token, link_.Database, env.http),
        st_(st),
        q_(q),
        env_(std::move(env)) {}

  base::Error cycle(const base::Context& ctx);

 private:
  printOutcome print(const base::Context& ctx, const std::map<std::string, model::Printer>& table,
                     base::Time deadline, const RemoteJob& job);
  base::Status submit(const base::Context& ctx, model::Job job, std::string_view doc,
                      base::Time deadline);
  void record(const base::Error& err);

  // Constant after construction.
  const model::OdooLink link_;
  Client client_;
  store::Store& st_;
  queue::Queue* const q_;
  const Env env_;

  // Touched by the poller's own thread only.
  std::vector<pendingResult> pending_;
  std::string lastError_;
  std::optional<base::Time> lastSuccess_;
  // A full disk fails the status write of every cycle until it frees.
  log::LogLimiter fullDiskLog_;
  // A printer that is away leaves its jobs for later at every poll.
  log::LogLimiter awayLog_;
};

base::Error runner::cycle(const base::Context& ctx) {
  base::Error cerr;
  auto keep = [&](const base::Error& e) {
    if (!cerr) cerr = e;
  };

  std::set<int64_t> reported;
  std::vector<pendingResult> still;
  for (auto& p : pending_) {
    auto r = client_.Result(ctx, p.id, p.ok, p.err);
    if (r) {
      reported.insert(p.id);
      continue;
    }
    keep(r.error());
    if (env_.now() - p.failed > kKeepPending) {
      log::Error("odoo: dropping result after failed retries", {{"job", p.id}});
      continue;
    }
    still.push_back(std::move(p));
  }
  pending_ = std::move(still);

  auto printers = st_.ListPrinters();
  if (!printers) {
    record(printers.error());
    return cerr ? cerr : printers.error();
  }
  std::map<std::string, model::Printer> table;
  std::vector<std::string> names;
  for (const auto& p : *printers) {
    if (p.Site != link_.Site) continue;
    table[p.Name] = p;
    if (p.Enabled) names.push_back(p.Name);
  }

  const base::Time start = env_.now();
  auto jobs = client_.Poll(ctx, names);
  if (!jobs) {
    record(jobs.error());
    return cerr ? cerr : jobs.error();
  }

  // The printer a job goes to: its jobs of a batch print in the batch's
  // order, so that one left for later holds back the later ones.
  auto target = [](const RemoteJob& j) {
    return j.Connection == "raw" ? "raw " + j.Host + ":" + std::to_string(j.Port)
                                 : "queue " + j.Queue;
  };
  std::set<std::string> heldBack;  // printers whose earlier job was left for later unsent
  auto isPending = [&](int64_t id) {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const pendingResult& p) { return p.id == id; });
  };
  for (size_t i = 0; i < jobs->size(); i++) {
    const RemoteJob& job = (*jobs)[i];
    if (ctx.Done()) {
      // Whatever is left is offered again to the next poller.
      keep(ctx.Err());
      break;
    }
    if (reported.contains(job.ID) || isPending(job.ID)) continue;
    if (env_.now() - start > env_.batch) {
      log::Warn("odoo: job skipped, batch too slow", {{"job", job.ID}});
      heldBack.insert(target(job));
      continue;
    }
    if (job.Deferred) {
      log::Warn("odoo: job left for later, reply too large", {{"job", job.ID}});
      continue;
    }
    if (heldBack.contains(target(job))) {
      log::Info("odoo: job left for later, an earlier job for its printer waits",
                {{"job", job.ID}});
      continue;
    }
    // While later jobs of the batch for other printers wait, a busy
    // printer's job gets no wait at all: it is handed back, offered again
    // at the next poll, and the other printers of the link print
    // meanwhile. The last one may wait for what is left of the batch, and
    // so may one followed only by jobs for its own printer, which wait
    // behind it anyway.
    const bool othersWait = std::any_of(jobs->begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        jobs->end(), [&](const RemoteJob& later) {
                                          return !later.Deferred && !reported.contains(later.ID) &&
                                                 !isPending(later.ID) &&
                                                 target(later) != target(job);
                                        });
    const base::Time deadline = othersWait ? env_.now() : start + env_.batch;
    printOutcome out = print(ctx, table, deadline, job);
    if (out.busy) {
      // One its printer holds already (sent, its outcome still to come) is
      // in its place; one not sent is waited for by its printer's next.
      if (!out.held) heldBack.insert(target(job));
      if (out.err.empty())
        log::Warn("odoo: job left for later, printer busy", {{"job", job.ID}});
      else if (out.held)
        log::Info("odoo: job left for later", {{"job", job.ID}, {"err", out.err}});
      else if (out.away)
        // Tried at every poll while its printer is away: said once a minute.
        awayLog_.Warn("odoo: job left for later", {{"job", job.ID}, {"err", out.err}});
      else
        log::Warn("odoo: job left for later", {{"job", job.ID}, {"err", out.err}});
      continue;
    }
    // A print cut short by a stop is no outcome to report: the job is
    // offered again. A finished one is reported even then, briefly.
    base::Context rctx = ctx;
    base::CancelFunc rcancel = [] {};
    if (ctx.Done()) {
      if (!out.printed) {
        keep(ctx.Err());
        break;
      }
      std::tie(rctx, rcancel) = base::WithTimeout(base::WithoutCancel(ctx), kLastReport);
    }
    if (out.printed)
      log::Info("odoo: job printed", {{"job", job.ID}});
    else
      log::Warn("odoo: job failed", {{"job", job.ID}, {"err", out.err}});
    auto r = client_.Result(rctx, job.ID, out.printed, out.err);
    rcancel();
    reported.insert(job.ID);
    if (!r) {
      pending_.push_back({job.ID, out.printed, out.err, env_.now()});
      keep(r.error());
    }
  }
  record(cerr);
  return cerr;
}

printOutcome runner::print(const base::Context& ctx,
                           const std::map<std::string, model::Printer>& table, base::Time deadline,
                           const RemoteJob& job) {
  auto fail = [](std::string text) { return printOutcome{false, std::move(text), false}; };
  if (job.Connection != "raw" && job.Connection != "system")
    return fail("unknown connection type: " + job.Connection);
  // Decides from the length alone, so that no oversized text is decoded
  // (and a text too long to keep was never held).
  if (job.ContentSize / 4 * 3 > kMaxDocument + 2) return fail("document larger than 50 MiB");
  auto doc = base::DecodeBase64(job.Content);
  if (!doc) return fail("invalid content: " + doc.error().Text());
  if (static_cast<int64_t>(doc->size()) > kMaxDocument) return fail("document larger than 50 MiB");

  model::Job j;
  if (job.ContentType == "pdf")
    j.Format = std::string(model::kFormatPDF);
  else if (job.ContentType == "zpl")
    j.Format = std::string(model::kFormatZPL);
  else
    return fail("unsupported content type: " + job.ContentType);
  j.Source = std::string(model::kSourceOdoo);
  j.Copies = 1;
  j.OdooLinkID = link_.ID;
  j.OdooJobID = job.ID;
  j.Title = job.Title;

  if (job.Connection == "raw") {
    if (job.Host.empty() || job.Port < 1 || job.Port > 65535)
      return fail("raw printer has no host or port");
    j.Raw = model::RawTarget{job.Host, job.Port};
  } else {
    auto it = table.find(job.Queue);
    if (it == table.end()) return fail("unknown printer " + job.Queue);
    if (!it->second.Enabled) return fail("printer disabled");
    j.PrinterID = it->second.ID;
  }

  auto s = submit(ctx, std::move(j), *doc, deadline);
  if (s) return {true, "", false};
  if (base::Is(s.error(), queue::ErrPrinterBusy)) return {false, "", true};
  // A full disk frees again, a printer that is away comes back, and a copy
  // the printer still holds is reported once it ends: none is a failure to
  // report now.
  if (queue::LeaveForLater(s.error()))
    return {false, s.error().Text(), true, base::Is(s.error(), queue::ErrHeldEarlier),
            base::Is(s.error(), queue::ErrPrinterAway)};
  return fail(s.error().Text());
}

base::Status runner::submit(const base::Context& ctx, model::Job job, std::string_view doc,
                            base::Time deadline) {
  if (env_.submit) return env_.submit(ctx, std::move(job), doc, deadline);
  if (!q_) return base::Fail(base::NewError("odoo: no queue"));
  return q_->SubmitOdoo(ctx, std::move(job), doc, deadline);
}

void runner::record(const base::Error& err) {
  std::string text;
  if (err) text = base::Is(err, ErrTokenRefused) ? "token refused" : err.Text();
  const base::Time now = env_.now();
  if (text.empty() && lastError_.empty() && lastSuccess_ && now - *lastSuccess_ < kOKEvery) return;
  if (!text.empty() && text == lastError_) return;

  // Only the status columns: an administrator's edit of the link made
  // since this poller started must not be undone by it.
  std::optional<std::string> ok;
  if (text.empty()) ok = base::FormatRFC3339(now);
  auto s = st_.SetOdooLinkStatus(link_.ID, ok, text);
  if (!s) {
    if (base::Is(s.error(), base::ErrNoSpace))
      fullDiskLog_.Log(log::Level::kError, "odoo: update link", {{"err", s.error()}});
    else if (!base::Is(s.error(), store::ErrNotFound))
      log::Error("odoo: update link", {{"err", s.error()}});
    return;
  }
  lastError_ = text;
  if (text.empty()) lastSuccess_ = now;
}

}  // namespace

base::Duration Backoff(const base::Error& err, int failures) {
  if (base::Is(err, ErrTokenRefused)) return 30s;
  base::Duration d = 2s * (1LL << std::min(failures, 10));
  return std::min<base::Duration>(d, 30s);
}

void RunWith(const base::Context& ctx, store::Store& st, queue::Queue* q, model::OdooLink link,
             Env env) {
  if (!env.wait) env.wait = [](const base::Context& c, base::Duration d) { return !c.WaitFor(d); };
  runner r(st, q, std::move(link), env);
  int failures = 0;
  for (;;) {
    base::Error err = r.cycle(ctx);
    failures = err ? failures + 1 : 0;
    if (ctx.Done()) return;
    if (!env.wait(ctx, Backoff(err, failures))) return;
  }
}

void Run(const base::Context& ctx, store::Store& st, queue::Queue* q, model::OdooLink link) {
  RunWith(ctx, st, q, std::move(link), Env{});
}

}  // namespace tarnwick::odoo
