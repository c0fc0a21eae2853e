// Message digests.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

// The 32-byte SHA-256 digest of data (raw bytes, not hex). Safe from any
// thread.
[[nodiscard]] std::string SHA256(std::string_view data);

// The 32-byte HMAC-SHA-256 of data under key (raw bytes). Any thread.
[[nodiscard]] std::string HMACSHA256(std::string_view key, std::string_view data);

// Whether a and b are the same bytes, in a time that depends on their
// lengths only (for secrets and their tags).
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnwick::base
