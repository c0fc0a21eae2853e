// Constants of the build.
#pragma once

#include <string_view>

namespace tarnwick::base {

// The program's version, printed by `version` and `status` and reported by
// /healthz. Defined in version.cpp (builds for the update tests link an
// object of their own that names another version).
extern const std::string_view kBuildVersion;
// The release platform key the updater asks for.
inline constexpr std::string_view kPlatform = "linux-amd64";

}  // namespace tarnwick::base
