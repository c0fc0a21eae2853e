/*
 * Shares one discovery scan among callers and carries what it learns from one scan to the next.
 * Rescan starts a scan thread or joins the one in flight, then sleeps on cv_ until that run is
 * done or the caller's context ends. runScan calls the scan function, updates latest_ and the
 * per-key maps under mu_, and marks the run done as its last step. Identify adds ZPL details to an
 * entry, and runScan applies them again by key to later results. Scans, OnNew and the printer
 * query run with mu_ released.
 */
#include "internal/discovery/watcher.h"

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/net/addr.h"

namespace tarnwick::discovery {

namespace {

// A scan may take at most this long.
constexpr base::Duration kScanLimit = std::chrono::seconds(60);
// A printer missing from more productive scans than this is forgotten.
constexpr int64_t kForgetAfter = 5;
// Remembered ZPL identifications.
constexpr size_t kMaxIdentified = 256;

}  // namespace

Watcher::Watcher(Options opts, ScanFunc scan, base::Clock now)
    : opts_(opts),
      scan_(scan ? std::move(scan) : ScanFunc(discovery::Run)),
      now_(now ? now : base::Now) {}

Watcher::~Watcher() { threads_.Wait(); }

void Watcher::Run(const base::Context& ctx, base::Duration period) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    base_ = ctx;
  }
  for (;;) {
    (void)Rescan(ctx);
    if (ctx.WaitFor(period)) break;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (running_) {
    // runScan resets running_ in the same step that sets done, so the wait needs its own pointer
    // to the run.
    auto run = running_;
    cv_.wait(lock, [&] { return run->done; });
  }
}

std::pair<std::vector<Found>, base::Error> Watcher::Rescan(const base::Context& ctx) {
  std::shared_ptr<scanRun> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) {
      running_ = std::make_shared<scanRun>();
      run = running_;
      // The scan gets the context given to Run, not this caller's: a caller that gives up must not
      // end a scan others have joined.
      base::Context b = base_;
      if (auto st = threads_.Go([this, b, run] { runScan(b, run); }); !st) {
        // No scan this time; the next rescan or period tries again.
        base::log::Warn("discovery: scan", {{"err", st.error()}});
        running_.reset();
        return {latest_, st.error()};
      }
    } else {
      run = running_;
    }
  }
  // Taking mu_ before the notify keeps the wake-up from falling between the waiter's check of ctx
  // and its sleep.
  auto stop = base::AfterFunc(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return run->done || ctx.Done(); });
  if (run->done) {
    auto out = std::make_pair(run->fs, run->err);
    lock.unlock();
    (void)stop();
    return out;
  }
  auto latest = latest_;
  lock.unlock();
  (void)stop();
  return {std::move(latest), ctx.Err()};
}

void Watcher::runScan(base::Context base, std::shared_ptr<scanRun> run) {
  auto [ctx, cancel] = base::WithTimeout(base, kScanLimit);
  auto got = scan_(ctx, opts_);
  std::vector<Found> fs = got ? std::move(*got) : std::vector<Found>{};
  base::Error err = got ? base::Error() : got.error();
  std::vector<Found> fresh;
  std::vector<Found> result;
  // This asks the parent context. A scan that merely hit kScanLimit still has its results recorded
  // below; only the end of base discards them.
  if (base.Done()) {
    result = Latest();
    err = base.Err();
  } else {
    base::Time now = now_();
    std::unique_lock<std::mutex> lock(mu_);
    for (auto& f : fs) {
      if (f.Conn != "raw9100") continue;
      auto it = identified_.find(f.Key);
      if (it == identified_.end()) continue;
      f.Name = it->second.name;
      f.Make = it->second.make;
      f.Model = it->second.model;
      f.Lang = "zpl";
    }
    // A scan that succeeds with no printers counts and empties latest_. One that fails with none
    // leaves the list and the counter alone, so failures do not age printers.
    if (!err || !fs.empty()) {
      latest_ = fs;
      scans_++;
      for (const auto& f : latest_) {
        if (!first_.contains(f.Key)) {
          first_[f.Key] = now;
          fresh.push_back(f);
        }
        lastSeen_[f.Key] = scans_;
      }
      for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
        // Last seen in scan 10, a printer survives scan 15 (10 < 10 is false) and is dropped in
        // scan 16 (10 < 11).
        if (it->second < scans_ - kForgetAfter) {
          first_.erase(it->first);
          identified_.erase(it->first);
          it = lastSeen_.erase(it);
        } else {
          ++it;
        }
      }
    }
    scanned_ = now;
    result = latest_;
    // OnNew may call Latest or NewSince, which take mu_. It must not wait in Rescan: that would
    // join this run, which is done only after OnNew returns.
    lock.unlock();
    if (!fresh.empty() && OnNew) OnNew(fresh);
  }
  cancel();
  std::lock_guard<std::mutex> lock(mu_);
  run->fs = std::move(result);
  run->err = err;
  if (running_ == run) running_.reset();
  run->done = true;
  cv_.notify_all();
}

std::vector<Found> Watcher::Latest() {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_;
}

base::Time Watcher::Scanned() {
  std::lock_guard<std::mutex> lock(mu_);
  return scanned_;
}

std::vector<Found> Watcher::NewSince(base::Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Found> out;
  for (const auto& f : latest_) {
    auto it = first_.find(f.Key);
    if (it != first_.end() && it->second > t) out.push_back(f);
  }
  return out;
}

std::tuple<Found, bool, base::Error> Watcher::Identify(const base::Context& ctx,
                                                       const std::string& key) {
  Found entry;
  bool have = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& f : latest_) {
      if (f.Key == key) {
        entry = f;
        have = true;
        break;
      }
    }
  }
  if (!have) return {Found{}, false, base::Errorf("{}: {}", ErrNoSuchPrinter, base::Quote(key))};
  if (entry.Conn == "raw9100" && !entry.Host.empty() && entry.Port > 0) {
    Options opts = withDefaults(opts_);
    std::string addr = net::JoinHostPort(entry.Host, std::to_string(entry.Port));
    auto model = parseHI(queryHI(ctx, addr, opts));
    if (!model) return {entry, false, {}};
    if (entry.Name.empty() || entry.Name == entry.Host) entry.Name = "Zebra " + *model;
    entry.Make = "Zebra";
    entry.Model = *model;
    entry.Lang = "zpl";
    std::lock_guard<std::mutex> lock(mu_);
    // A scan may have replaced latest_ during the query, so the entry is looked up again by key.
    for (auto& f : latest_)
      if (f.Key == key) f = entry;
    if (identified_.contains(key) || identified_.size() < kMaxIdentified)
      identified_[key] = {entry.Name, entry.Make, entry.Model};
    return {entry, true, {}};
  }
  return {entry, false, base::Errorf("{}: {}", ErrNotRaw, entry.Name)};
}

}  // namespace tarnwick::discovery
