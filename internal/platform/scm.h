// The service manager's operations for the service "Tarnwick", and the
// elevation test.
//
// On this machine the service manager is systemd: the registration is the
// unit file tarnwick.service (with a companion unit tarnwick-recovery.service
// that runs the recovery command), and control goes through systemctl. Every
// operation runs its own systemctl calls and keeps nothing between calls; any
// thread may call, one operation at a time per service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::platform {

inline constexpr char kServiceName[] = "Tarnwick";

// The registration that the installer writes.
struct WinConfig {
  std::string Exe;                // the executable the service runs
  std::vector<std::string> Args;  // its arguments
  std::string DisplayName;
  std::string Description;
  bool DelayedAutoStart = false;         // here: start once the network is up
  std::vector<base::Duration> Restarts;  // one restart per entry, in order
  base::Duration ResetPeriod{};          // failures older than this are forgotten
  // Run once the restarts are used up: the program and its arguments, one
  // word each (quoted for the unit like the service's own command line).
  std::vector<std::string> FailureCommand;
  // The folders the service writes (its data and its install folder); the
  // rest of the system is read-only to it.
  std::vector<std::string> WritablePaths;
};

struct ServiceQuery {
  bool installed = false;
  // Any state but stopped: starting with a live start-up process, running,
  // stopping. A service waiting for its restart after a crash has no process
  // and is stopped until the manager starts it again.
  bool running = false;
  // Of the running states, the one on its way down: being stopped, or left
  // without its main process (killed, and the manager ending what remains
  // before it restarts it). Such a service serves nobody.
  bool stopping = false;
};

// A runner of system tools: (program, arguments) to the combined output.
using Runner = std::function<base::Result<std::string>(const std::string& program,
                                                       const std::vector<std::string>& args)>;

// The service-control-manager operations.
class SCM {
 public:
  virtual ~SCM() = default;
  [[nodiscard]] virtual base::Status Create(const WinConfig& cfg) = 0;
  [[nodiscard]] virtual base::Status Delete() = 0;
  [[nodiscard]] virtual base::Result<ServiceQuery> Query() = 0;
  // Starting a running service succeeds; it does not wait for readiness.
  [[nodiscard]] virtual base::Status Start() = 0;
  // Sends the stop request and waits until the service is stopped (see
  // WaitStopped); a stopped service succeeds at once.
  [[nodiscard]] virtual base::Status Stop() = 0;
  [[nodiscard]] virtual base::Status Update(const WinConfig& cfg) = 0;
  // Ends every process of the service at once, whatever its state (also a
  // service that ignores the stop request), and waits until it is stopped.
  [[nodiscard]] virtual base::Status Kill() = 0;
};

// How the systemd implementation applies a registration.
enum class UnitMode {
  kNormal,        // write the units, reload the manager, enable the service
  kKeepDisabled,  // write the units and reload, leave enabling as it is
  kOffline,       // write the units and the enabling link; never ask a manager
};

// The stop wait: polls query at once and then every 300 ms until it reports
// not running; after 30 s "service Tarnwick did not stop within 30s". A
// query failure is returned. now and sleep are injectable for tests.
struct StopWait {
  base::Duration limit = std::chrono::seconds(30);
  base::Duration poll = std::chrono::milliseconds(300);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(base::Duration)> sleep;  // empty: this thread sleeps
};
[[nodiscard]] base::Status WaitStopped(const std::function<base::Result<ServiceQuery>()>& query,
                                       const StopWait& wait = {});

// The unit texts written for cfg (exposed for checks with systemd-analyze).
// A value holding a line break cannot be written into a unit and fails.
[[nodiscard]] base::Result<std::string> ServiceUnit(const WinConfig& cfg);
[[nodiscard]] base::Result<std::string> RecoveryUnit(const WinConfig& cfg);

inline constexpr char kUnitName[] = "tarnwick.service";
inline constexpr char kRecoveryUnitName[] = "tarnwick-recovery.service";

// The folder of system unit files: TARNWICK_UNITDIR when set (tests), else
// /etc/systemd/system.
[[nodiscard]] std::string UnitDir();

// The systemd implementation. unitDir receives the unit files; run calls
// systemctl (the product passes a runner of the system tool).
// In kOffline mode run is never called.
[[nodiscard]] std::unique_ptr<SCM> NewSystemdSCM(std::string unitDir, Runner run,
                                                 StopWait wait = {},
                                                 UnitMode mode = UnitMode::kNormal);

// Runs a program with its arguments passed separately and waits for it.
// Failure to start or a non-zero exit: "PROGRAM ARGS: CAUSE: OUTPUT".
[[nodiscard]] base::Result<std::string> ExecRunner(const std::string& program,
                                                   const std::vector<std::string>& args);

// True when the process may change the system: here, an effective uid of 0.
[[nodiscard]] bool IsAdmin();

}  // namespace tarnwick::platform
