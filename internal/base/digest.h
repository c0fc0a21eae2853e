// Message digests.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

// The 32-byte SHA-256 digest of data (raw bytes, not hex). Safe from any
// thread.
[[nodiscard]] std::string SHA256(std::string_view data);

}  // namespace tarnwick::base
