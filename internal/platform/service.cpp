#include "internal/platform/service.h"

namespace tarnwick::platform {

bool RunningAsService() { return false; }

}  // namespace tarnwick::platform
