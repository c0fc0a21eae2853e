// Constants of the build.
#pragma once

#include <string_view>

namespace tarnwick::base {

// The program's version, printed by `version` and `status` and reported by /healthz.
inline constexpr std::string_view kBuildVersion = "2.2.0";
// The release platform key the updater asks for.
inline constexpr std::string_view kPlatform = "windows-amd64";

}  // namespace tarnwick::base
