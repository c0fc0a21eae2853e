// For the update tests only: the build's version as the release after next.
#include "internal/base/version.h"

namespace tarnwick::base {

constinit const std::string_view kBuildVersion = "2.4.0";

}  // namespace tarnwick::base
