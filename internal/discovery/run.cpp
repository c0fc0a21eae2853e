// One discovery scan: every source at once within one deadline, then the
// merge into one entry per physical printer with a stable identity key.
#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/discovery/watcher.h"
#include "internal/printers/backend.h"

namespace tarnwick::discovery {

namespace {

int connRank(const Found& f) {
  int r = 7;
  if (f.Conn == "usb-ipp")
    r = 1;
  else if (f.Conn == "ipps")
    r = 2;
  else if (f.Conn == "ipp")
    r = 3;
  else if (f.Conn == "usb-raw")
    r = 4;
  else if (f.Conn == "raw9100")
    r = 5;
  else if (f.Conn == "system")
    r = 6;
  if (f.Lang == "zpl") r -= 10;
  return r;
}

bool netHost(const std::string& h) { return !h.empty() && !printers::IsLoopbackHost(h); }

// Union-find over entry positions; finding a root halves the path.
struct Sets {
  std::vector<size_t> parent;
  explicit Sets(size_t n) : parent(n) {
    for (size_t i = 0; i < n; i++) parent[i] = i;
  }
  size_t find(size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The earlier entry stays the root, so a group is named by its first member.
    if (b < a) std::swap(a, b);
    parent[b] = a;
  }
};

std::string key(const Found& result, const std::vector<const Found*>& ranked) {
  if (!result.Serial.empty()) return "sn:" + base::ToUpper(result.Serial);
  if (netHost(result.Host)) return "net:" + base::ToLower(result.Host);
  for (const Found* m : ranked)
    if (netHost(m->Host)) return "net:" + base::ToLower(m->Host);
  return result.Conn + ":" + result.URI;
}

}  // namespace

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

std::vector<Found> merge(std::vector<Found> fs) {
  Sets sets(fs.size());
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < fs.size(); i++) {
    const Found& f = fs[i];
    std::vector<std::string> keys;
    if (netHost(f.Host)) keys.push_back("host:" + base::ToLower(f.Host));
    if (!f.Serial.empty()) keys.push_back("sn:" + base::ToUpper(f.Serial));
    keys.push_back(f.Conn + ":" + f.URI);
    for (auto& k : keys) {
      auto [it, fresh] = first.emplace(std::move(k), i);
      if (!fresh) sets.join(it->second, i);
    }
  }
  // Groups in the order of their first member; members in list order.
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<size_t, size_t> groupOf;
  for (size_t i = 0; i < fs.size(); i++) {
    size_t root = sets.find(i);
    auto [it, fresh] = groupOf.emplace(root, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  static constexpr std::string_view kSourceOrder[] = {"mdns", "usb", "scan", "system"};
  std::vector<Found> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    std::vector<const Found*> ranked;
    for (size_t i : g) ranked.push_back(&fs[i]);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Found* a, const Found* b) { return connRank(*a) < connRank(*b); });
    Found r = *ranked[0];
    const Found& best = *ranked[0];
    if (r.Name.empty() || r.Name == r.Host) {
      bool done = false;
      for (auto src : kSourceOrder) {
        for (const Found* m : ranked)
          if (m->Source == src && !m->Name.empty() && m->Name != m->Host) {
            r.Name = m->Name;
            done = true;
            break;
          }
        if (done) break;
      }
    }
    std::vector<std::string> alt;
    for (const Found* m : ranked)
      if (!m->URI.empty()) alt.push_back(m->URI);
    std::sort(alt.begin(), alt.end());
    alt.erase(std::unique(alt.begin(), alt.end()), alt.end());
    r.Alt = std::move(alt);
    for (size_t i = 1; i < ranked.size(); i++) {
      const Found& m = *ranked[i];
      if (r.Make.empty() && r.Model.empty()) {
        r.Make = m.Make;
        r.Model = m.Model;
      }
      if (r.Serial.empty()) r.Serial = m.Serial;
      if (m.Conn == best.Conn) {
        if (r.Ident.empty()) r.Ident = m.Ident;
        if (r.Device.empty()) r.Device = m.Device;
      }
    }
    if (r.Name.empty()) r.Name = std::string(base::TrimSpace(r.Make + " " + r.Model));
    r.Key = key(r, ranked);
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Key < b.Key;
  });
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
