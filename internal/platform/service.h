// The process's side of the service manager: whether it runs as a service,
// and the dispatcher that delivers the manager's change requests to a
// service handler and takes its status reports.
//
// On this machine the manager is systemd: a stop or a shutdown of the
// machine reaches the process as SIGTERM (both are taken as a stop), and the
// end is reported through the process's exit status. Status reports are
// logged at debug level.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace tarnwick::platform {

// True when the process was started by the service manager as a service
// rather than from a console: systemd gives every service process an
// INVOCATION_ID and is its parent. A failure to tell counts as false.
[[nodiscard]] bool RunningAsService();

enum class Control : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5
};
enum class SvcState : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  SvcState state = SvcState::kStopped;
  uint32_t accepts = 0;
  uint32_t waitHintMs = 0;
  uint32_t exitCode = 0;
  bool serviceSpecific = false;
};

struct ChangeRequest {
  Control cmd = Control::kInterrogate;
  ServiceStatus current;  // the last status reported, for interrogate
};

// The queue of change requests from the manager, and one result slot for
// the service's own work, so that a handler waits for whichever comes
// first. Any thread may call.
class ServiceChannel {
 public:
  void Push(ChangeRequest r);
  // Stores the work's result; the first one counts.
  void SetResult(base::Error err);
  struct Event {
    std::optional<ChangeRequest> request;  // else the result arrived
    base::Error result;
  };
  // The next request, or the result once it is there (requests first).
  [[nodiscard]] Event Next();
  // The result, waiting at most limit; nullopt when it did not come.
  [[nodiscard]] std::optional<base::Error> WaitResult(std::chrono::nanoseconds limit);

 private:
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<ChangeRequest> requests;
  bool hasResult = false;
  bool resultTaken = false;
  base::Error result;
};

// (service-specific exit code?, exit code)
// The channel is shared, so that work still running after the handler has
// returned can deliver its result safely.
using ServiceHandler = std::function<std::pair<bool, uint32_t>(
    const std::shared_ptr<ServiceChannel>& changes,
    const std::function<void(const ServiceStatus&)>& report)>;

// Runs h as the service name until it returns: SIGTERM and SIGINT become
// stop requests. Returns an error when the process is not a service of the
// manager. Call from the main thread before any other thread starts (the
// signals are blocked in every thread and taken by a watcher of its own).
[[nodiscard]] base::Status RunServiceDispatcher(std::string_view name, const ServiceHandler& h);

}  // namespace tarnwick::platform
