// UUIDs: parsing the forms they are commonly written in, name-based
// (version 5, SHA-1) UUIDs, and the canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

using UUID = std::array<uint8_t, 16>;

// The standard DNS namespace of name-based UUIDs.
inline constexpr UUID kNamespaceDNS = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// 8-4-4-4-12 hex digits, the same in braces or after "urn:uuid:", or 32
// hex digits alone; nullopt for anything else.
[[nodiscard]] std::optional<UUID> ParseUUID(std::string_view s);

// The RFC 4122 version 5 UUID of name in the namespace ns.
[[nodiscard]] UUID NameUUID(const UUID& ns, std::string_view name);

// The lower-case 8-4-4-4-12 form.
[[nodiscard]] std::string FormatUUID(const UUID& u);

}  // namespace tarnwick::base
