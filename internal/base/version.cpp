/*
 * Defines the version string, set at compile time through constinit.
 */
#include "internal/base/version.h"

namespace tarnwick::base {

constinit const std::string_view kBuildVersion = "2.2.0";

}  // namespace tarnwick::base
