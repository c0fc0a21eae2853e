// For the update tests only: the build's version as the next release.
#include "internal/base/version.h"

namespace tarnwick::base {

constinit const std::string_view kBuildVersion = "2.3.0";

}  // namespace tarnwick::base
