// Updater: the self-updater inside the running server. It checks the
// configured channel for a newer signed release (a minute after start, then
// daily), tells the admin UI what it found, and installs a release when the
// administrator asks or, with automatic updates on, once a night inside the
// update window: it downloads and verifies the release into the update
// folder, waits for the print queue to be idle, writes the update request
// and hands off to a detached copy of the executable that runs the finisher.
// It never replaces the executable itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/store/store.h"
#include "internal/update/client.h"
#include "internal/update/handoff.h"
#include "internal/update/release.h"

namespace tarnwick::update {

inline const base::Error ErrAlreadyInstalling =
    base::NewError("update: an update is already being installed");
inline const base::Error ErrJobsRunning =
    base::NewError("update: print jobs are still running; try again later or force the update");

// The updater's report for the admin UI.
struct Status {
  std::string Current;
  std::string Channel;
  bool Auto = false;
  std::string Window;
  base::Time LastCheck{};
  std::string CheckError;
  base::Time ManifestReleased{};
  std::optional<update::Offer> Offer;
  std::string Blocked;
  bool Applying = false;
  // While Applying: "checking", "downloading", "waiting" (for the print
  // jobs to end) or "handed-off" (the server restarts).
  std::string Phase;
  std::string ApplyError;
  // The version of an update that a crash or a stop of the server cut short
  // (empty when none): started again (CutResumed), or not applied because
  // it was cut short twice or long ago.
  std::string Cut;
  bool CutResumed = false;
  std::optional<update::Result> Result;
  std::string Packaged;
  std::string PackageCommand;
  std::string NotReady;
};

// What the admin UI uses of the updater.
class Updates {
 public:
  virtual ~Updates() = default;
  // An error only when the fetch failed.
  [[nodiscard]] virtual base::Status Check(const base::Context& ctx) = 0;
  // Starts an apply in the background; ErrAlreadyInstalling while one runs.
  [[nodiscard]] virtual base::Status Start(bool force) = 0;
  [[nodiscard]] virtual update::Status Status() = 0;
};

// HH:MM from 00:00 to 23:59 as the offset from midnight.
[[nodiscard]] std::optional<base::Duration> parseWindow(std::string_view text);

// The operation that starts the finisher as a detached copy of the running
// executable (updater-<12 hex> in the data folder's update folder).
[[nodiscard]] std::function<base::Status()> Handoff(const std::string& dataDir);

class Updater : public Updates {
 public:
  // Constant after construction (set before Run).
  update::Client Client;
  std::string Current;
  std::string Platform;
  std::string AdminAddr;
  std::string UpdateDir;
  std::string StateDir;
  store::Settings* Settings = nullptr;  // not owned
  std::function<base::Result<bool>()> Idle;
  std::function<std::string()> Packaged;  // a package manager's name, or empty
  std::function<base::Status()> Ready;
  std::function<base::Status()> Handoff;
  base::Clock Now;                // empty: the wall clock
  base::Duration IdleWait{0};     // 0: 2 minutes
  base::Duration IdlePoll{0};     // 0: 2 seconds
  base::Duration HandoffWait{0};  // 0: 5 minutes
  base::Duration TickEvery{0};    // 0: 1 minute

  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  ~Updater() override;

  // Runs the schedule until ctx ends; waits for its apply tasks. Call once.
  void Run(const base::Context& ctx);
  [[nodiscard]] base::Status Check(const base::Context& ctx) override;
  [[nodiscard]] base::Status Start(bool force) override;
  [[nodiscard]] update::Status Status() override;
  [[nodiscard]] base::Status Apply(const base::Context& ctx, bool force);
  // Picks up a hand-off a previous run left unfinished, and first removes
  // what earlier updates left in the update folder. An apply that a crash or
  // a stop cut short (applying.json) is started again once Run runs, unless
  // it was cut short once already or a day ago: then the card says that it
  // was not applied.
  void Recover();
  [[nodiscard]] std::string Channel();
  [[nodiscard]] std::string Window();
  // One tick of the schedule (exposed for tests).
  void tick(const base::Context& ctx);

 private:
  std::string setting(std::string_view key);
  base::Time now() const;
  std::optional<update::Result> result();
  base::Status waitIdle(const base::Context& ctx);
  void cleanDownloads();
  // Removes what earlier updates left in the update folder, once: at start,
  // or at the first tick after a finisher that ran then has ended.
  void sweepLeftovers();
  void handoffTimeout();
  void armHandoffTimer();
  // Recover's part for an apply that left applying.json.
  void recoverApply();
  void nightly(const base::Context& ctx, std::string day);

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  base::Time lastCheck{};
  base::Time nextCheck{};
  std::string checkErr;
  std::string channel;
  base::Time released{};
  std::optional<Signed> signed_;
  std::optional<update::Offer> offer;
  std::string blocked;
  bool applying = false;
  std::string phase;  // see Status::Phase
  std::string applyErr;
  std::string cut;  // see Status::Cut
  bool cutResumed = false;
  std::optional<bool> resumeForce;  // Recover found an apply to start again, forced or not
  bool resuming = false;            // the apply running is that resumption
  std::string autoDay;
  std::optional<base::Context> runCtx;
  base::WaitGroup wg;
  base::ThreadGroup tasks;  // the apply tasks' threads
  std::optional<base::Timer> handoffTmr;
  std::string handoffID;  // the request id of the last hand-off
  bool stopping = false;
  bool swept = false;  // sweepLeftovers has run
  int timerActive = 0;
};

}  // namespace tarnwick::update
