// Starting a process that outlives its starter, as a service's helper that
// stops the service itself needs.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarnwick::platform {

// Starts argv in dir, detached: in a session of its own, reparented to init,
// standard streams on /dev/null, never waited for. With breakaway, and when
// this process is a service of systemd, the child runs as a transient unit
// of its own (systemd-run), so that stopping the service does not end it
// with the service's processes. Returns once the child has been started.
[[nodiscard]] base::Status StartDetached(const std::vector<std::string>& argv,
                                         const std::string& dir, bool breakaway);

}  // namespace tarnwick::platform
