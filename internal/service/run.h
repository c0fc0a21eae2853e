// Running the server under the service manager: the manager's stop becomes
// the cancellation of the server's context, the stop is waited for a
// bounded time, and an end of the server that nobody asked for is reported
// as a failure (which sets off the manager's restarts).
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/service.h"

namespace tarnwick::service {

using RunFunc = std::function<base::Status(const base::Context&)>;

inline const base::Error ErrStoppedUnexpectedly = base::NewError("server stopped unexpectedly");

// One per RunWindowsService call. Execute runs on the dispatcher's thread;
// err is read after Execute has returned.
class handler {
 public:
  explicit handler(RunFunc run, base::Duration stopWait = std::chrono::seconds(30));
  ~handler();
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  // Returns (service-specific exit code?, exit code).
  std::pair<bool, uint32_t> Execute(
      const std::shared_ptr<platform::ServiceChannel>& changes,
      const std::function<void(const platform::ServiceStatus&)>& report);

  base::Error err;

 private:
  const RunFunc run_;
  const base::Duration stopWait_;
  std::thread server_;
  bool abandoned_ = false;  // the server outlived the stop wait
};

// True when the process runs as a service of the manager.
[[nodiscard]] bool IsWindowsService();

// Runs the service until the manager has stopped it; returns the
// dispatcher's failure, else the handler's err (none after a clean stop).
[[nodiscard]] base::Status RunWindowsService(RunFunc run);

}  // namespace tarnwick::service
