// One discovery scan: every source at once within one deadline, then the
// merge (merge.cpp) into one entry per physical printer.
#include <functional>
#include <mutex>

#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/discovery/watcher.h"
#include "internal/printers/backend.h"

namespace tarnwick::discovery {

std::vector<Found> systemFound(const std::vector<printers::SystemPrinter>& queues) {
  std::vector<Found> out;
  for (const auto& q : queues) {
    std::string_view kind = printers::WinPortKind(q.Name, q.Port);
    if (kind == printers::kPortHidden) continue;
    Found f;
    f.Conn = f.Source = "system";
    f.Lang = printers::ZPLDriver(q.Driver) ? "zpl" : "pdf";
    f.Name = f.URI = q.Name;
    f.QueuePort = q.Port;
    f.OddPort = kind == printers::kPortOdd;
    if (q.Driver != q.Name) f.Model = q.Driver;
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::vector<Found>> Run(const base::Context& ctx, const Options& in) {
  Options opts = withDefaults(in);
  auto [sctx, cancel] = base::WithTimeout(ctx, opts.deadline);
  std::mutex mu;  // guards all and errs
  std::vector<Found> all;
  std::vector<base::Error> errs;
  auto report = [&](std::vector<Found> fs, base::Error err) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& f : fs) all.push_back(std::move(f));
    if (err) errs.push_back(std::move(err));
  };
  {
    base::ThreadGroup sources;
    // A source the system gives no thread runs here instead, after the
    // others have started.
    std::vector<std::function<void()>> inline_;
    auto start = [&](std::function<void()> fn) {
      if (auto st = sources.Go(fn); !st) {
        base::log::Warn("discovery: source", {{"err", st.error()}});
        inline_.push_back(std::move(fn));
      }
    };
    // USB printers are announced by ipp-usb over mDNS on this machine's
    // loopback: that source reports nothing of its own here.
    if (!opts.NoSystem)
      start([&] {
        auto qs = opts.queues(sctx);
        report(qs ? systemFound(*qs) : std::vector<Found>{}, qs ? base::Error() : qs.error());
      });
    if (!opts.NoMDNS)
      start([&] {
        auto [fs, err] = browseAll(sctx, opts);
        report(std::move(fs), std::move(err));
      });
    if (!opts.NoScan)
      start([&] {
        auto prefixes = opts.prefixes();
        std::vector<std::string> targets =
            prefixes ? scanTargets(*prefixes) : std::vector<std::string>{};
        for (const auto& h : opts.extraHosts) targets.push_back(h);
        report(scanHosts(sctx, targets, opts), prefixes ? base::Error() : prefixes.error());
      });
    for (auto& fn : inline_) fn();
    sources.Wait();
  }
  cancel();
  auto merged = merge(std::move(all));
  if (merged.empty() && !errs.empty()) {
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
    return base::Fail(base::WrapErrors(text, errs));
  }
  return merged;
}

}  // namespace tarnwick::discovery
