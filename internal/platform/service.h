// Whether this process runs under the service manager.
#pragma once

namespace tarnwick::platform {

// True when the process was started by the service manager rather than
// from a console. This machine's service supervisor is not built yet, so
// the answer is always false (interactive), which is also the answer when
// the question cannot be decided.
[[nodiscard]] bool RunningAsService();

}  // namespace tarnwick::platform
