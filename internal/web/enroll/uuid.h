// Name-based UUIDs (RFC 4122 version 5, SHA-1). Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::web::enroll {

using UUID = std::array<uint8_t, 16>;

// The 36-character form with lower-case hexadecimal digits, or nothing for
// any other text.
[[nodiscard]] std::optional<UUID> ParseUUID(std::string_view s);
// The 36-character form with lower-case hexadecimal digits.
[[nodiscard]] std::string FormatUUID(const UUID& u);
// The version-5 UUID of name (its bytes) in the namespace ns.
[[nodiscard]] UUID NameUUID(const UUID& ns, std::string_view name);

}  // namespace tarnwick::web::enroll
