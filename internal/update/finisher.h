// The update finisher: the one component that replaces the installed
// executable. It takes the update lock, resumes or cleans up an update an
// earlier finisher left half done, checks the pending request from scratch,
// copies the verified release beside the installed executable, swaps them,
// restarts the service, waits for /healthz to report the new version and
// rolls back when it does not. Run does the work once on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/update/handoff.h"
#include "internal/update/health.h"
#include "internal/update/swap.h"
#include "internal/update/verify.h"

namespace tarnwick::update {

inline const base::Error ErrNoRequest = base::NewError("update: no update request");
inline const base::Error ErrLeftToInstalled =
    base::NewError("update: the request is left to the installed binary");
inline const base::Error ErrAnotherUpdate = base::NewError("update: another update is in progress");
inline const base::Error ErrUnhealthy = base::NewError(
    "update: the new version did not come up healthy; the previous version was restored");
// The new version did not answer, and neither did the previous one after the
// rollback (or it could not be put back): the service may be down.
inline const base::Error ErrNotRestored = base::NewError(
    "update: the new version did not come up healthy and the previous version was not restored");
inline const base::Error ErrPackaged =
    base::NewError("update: the binary belongs to the package manager; update with it");

// The finisher's progress record (state.json).
struct State {
  std::string RequestID, RequestDir, From, To, SHA256, Health;
  base::Time Started{};
};

struct Finisher {
  std::string Current;
  std::string Platform;
  std::vector<PublicKey> Keys;
  std::string Bin;
  std::string UpdateDir;
  std::string StateDir;
  std::shared_ptr<System> Sys;
  HealthProbe Health;
  std::function<std::string()> Packaged;  // empty or "": no package manager
  std::string Self;
  // The running executable's own file (device and inode), taken when the
  // process started: a swap by another finisher renames that file away from
  // Self's path, and this still tells it apart. Zero: judged by Self's path.
  std::pair<uint64_t, uint64_t> SelfFile{0, 0};
  std::function<base::Status(const std::vector<std::string>&)> Trust;
  base::Duration HealthWait{0};  // 0: 60 s
  base::Duration ResumeWait{0};  // 0: 120 s
  base::Duration HealthPoll{0};  // 0: 1 s
  base::Clock Now;               // empty: the wall clock
  base::Duration LockWait{0};    // 0: 10 minutes
  bool KeepCopy = false;
  std::string HelperDir;

  // Works through one pending request. The returned Result carries the
  // outcome written to result.json (empty when none was written). The
  // release named by the request is removed with the request, and a
  // finisher copy made by the hand-off (Self, an updater-* file in
  // HelperDir) removes itself at the end.
  [[nodiscard]] std::pair<Result, base::Error> Run(const base::Context& ctx);

  // The update lock, waited for up to LockWait, trying every 500 ms.
  [[nodiscard]] base::Result<Lock> waitLock(const base::Context& ctx);

 private:
  base::Time now() const;
  std::pair<Result, base::Error> run(const base::Context& ctx);
  std::pair<Result, base::Error> confirm(const State& s, bool fresh);
  base::Status waitHealthy(const base::Context& ctx, std::string addr, const std::string& want,
                           base::Duration limit);
  std::pair<Result, base::Error> fail(base::Error err, Result r);
  void done(const std::string& requestDir, Result& r);
  bool selfIsInstalled();
  std::string statePath() const;
  std::string keptCopy() const;
  std::optional<State> readState();
  void clearState();

  base::Time started_{};  // when Run began, before the lock wait
};

// The finisher of this machine for the data folder and running version:
// the installed executable (platform::BinPath), tarnwick-prev beside it,
// the service manager to stop and start, the root-owned trust check.
[[nodiscard]] Finisher NewFinisher(const std::string& dataDir, const std::string& current);

// The system package manager that owns bin ("dpkg", "rpm"), or empty.
[[nodiscard]] std::string PackageManager(const std::string& bin);
// The command with which that package manager updates the program.
[[nodiscard]] std::string PackageCommand(const std::string& manager);

// State record encoding (exposed for tests).
[[nodiscard]] std::string EncodeState(const State& s);
[[nodiscard]] base::Result<State> DecodeState(std::string_view text);

// Whether the finisher's progress record (state.json) in stateDir names
// version as the one being updated to: the update to it is not confirmed
// yet, so a stop of that version now is the rollback's (or one within the
// health wait). False without a record, or with one that cannot be read.
[[nodiscard]] bool UpdatingTo(const std::string& stateDir, std::string_view version);

// The running executable's path, or empty.
[[nodiscard]] std::string selfPath();
// Whether both paths are the same executable (through links, or one file).
[[nodiscard]] bool sameExecutable(const std::string& a, const std::string& b);

}  // namespace tarnwick::update
