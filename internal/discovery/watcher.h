// Watcher: keeps the latest discovery scan for the rest of the server.
//
// One watcher per run. Run scans at once and then once per period; Rescan
// joins the scan in flight or starts one; Latest and Scanned answer from
// memory. Printers seen for the first time go to OnNew after each scan.
//
// Identify asks a found raw printer whether it speaks ZPL (the ~HI host
// query) and remembers the answer for that printer's key across scans.
//
// Thread safety: every operation may be called from any thread. OnNew is
// set before Run starts and runs on the scan's own thread, outside the lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/discovery/found.h"

namespace tarnwick::discovery {

inline const base::Error ErrNoSuchPrinter = base::NewError("discovery: no such printer was found");
inline const base::Error ErrNotRaw = base::NewError("discovery: not a raw (port 9100) printer");

// One full discovery scan.
using ScanFunc =
    std::function<base::Result<std::vector<Found>>(const base::Context& ctx, const Options& opts)>;

// One discovery scan: multicast DNS and the subnet scan at once within the
// options' deadline, merged into one entry per printer, ordered by name and
// key. Fails only when nothing was found and a source failed (the errors'
// texts one per line).
[[nodiscard]] base::Result<std::vector<Found>> Run(const base::Context& ctx, const Options& opts);

// Whether the latest search over mDNS found no mDNS daemon on this machine
// (the search is then off: printers that only announce themselves are not
// found). Any thread may call it.
[[nodiscard]] bool MDNSOff();

class Watcher {
 public:
  // Called after a scan with the printers seen for the first time.
  std::function<void(const std::vector<Found>&)> OnNew;

  // scan defaults to Run, now to the wall clock.
  explicit Watcher(Options opts, ScanFunc scan = nullptr, base::Clock now = nullptr);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Waits for a scan still in flight.
  ~Watcher();

  // Scans at once and on every tick of period until ctx ends; then waits
  // for the scan in flight and returns. ctx is also the base of rescans.
  void Run(const base::Context& ctx, base::Duration period);

  // The result of the scan in flight, or of a new one; when ctx ends first,
  // Latest() and ctx's error (the scan goes on).
  [[nodiscard]] std::pair<std::vector<Found>, base::Error> Rescan(const base::Context& ctx);
  [[nodiscard]] std::vector<Found> Latest();
  [[nodiscard]] base::Time Scanned();
  // The entries of Latest first seen after t, in their order.
  [[nodiscard]] std::vector<Found> NewSince(base::Time t);
  // Identifies the raw printer of Latest() with this key as a ZPL printer
  // (the flag). A key not in Latest: ErrNoSuchPrinter; not a raw printer
  // with a host and port: ErrNotRaw; no usable answer: no flag, no error.
  // The network exchange runs outside the lock; ctx bounds it.
  [[nodiscard]] std::tuple<Found, bool, base::Error> Identify(const base::Context& ctx,
                                                              const std::string& key);

 private:
  struct scanRun {
    bool done = false;  // guarded by the watcher's mu_
    std::vector<Found> fs;
    base::Error err;
  };
  void runScan(base::Context base, std::shared_ptr<scanRun> run);

  // Constant after construction.
  const Options opts_;
  const ScanFunc scan_;
  const base::Clock now_;

  std::mutex mu_;               // guards every field below and each scanRun's done
  std::condition_variable cv_;  // signalled when a scan ends or a context does
  base::Context base_ = base::Context::Background();
  std::shared_ptr<scanRun> running_;
  std::vector<Found> latest_;
  base::Time scanned_{};
  int64_t scans_ = 0;
  std::map<std::string, base::Time> first_;
  std::map<std::string, int64_t> lastSeen_;
  struct identified {
    std::string name, make, model;
  };
  std::map<std::string, identified> identified_;  // at most kMaxIdentified keys

  base::ThreadGroup threads_;  // scan threads; declared last, joined first
};

}  // namespace tarnwick::discovery
