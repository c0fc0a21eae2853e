// An in-process service manager for tests: the states of one service, its
// registration, the stop wait, restarts after failures and the failure
// action, with faults injected per operation. Not thread-safe; for tests only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/platform/scm.h"

namespace tarnwick::service {

class FakeServiceManager : public platform::SCM {
 public:
  enum class St { kNotInstalled, kStopped, kStartPending, kRunning, kStopPending };

  // Shared view of the fake, kept by the test after the manager owns it.
  struct World {
    St state = St::kNotInstalled;
    platform::WinConfig cfg;
    std::vector<std::string> calls;           // every operation, in order
    std::map<std::string, base::Error> fail;  // operation name -> injected error
    int pollsUntilStopped = 0;                // stop-pending polls before stopped
    bool neverStops = false;
    // Failures counted for the failure actions, the restarts made and the
    // failure commands run.
    int failures = 0;
    int restarts = 0;
    std::vector<std::vector<std::string>> failureCommandsRun;
    std::vector<base::Duration> restartDelays;  // the delay of each restart
  };

  explicit FakeServiceManager(World& w, platform::StopWait wait = {});

  base::Status Create(const platform::WinConfig& cfg) override;
  base::Status Delete() override;
  base::Result<platform::ServiceQuery> Query() override;
  base::Status Start() override;
  base::Status Stop() override;
  base::Status Update(const platform::WinConfig& cfg) override;
  // Ends the service whatever its state, also one that never stops.
  base::Status Kill() override;

  // The running service ended by itself: applies the next failure action
  // (a restart while restarts are left, else the failure command).
  static void Crash(World& w);

 private:
  base::Error injected(const std::string& op);
  World& w_;
  platform::StopWait wait_;
};

}  // namespace tarnwick::service
