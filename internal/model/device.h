// An enrolled device and the rule for names that devices report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace tarnwick::model {

// One enrolled phone or tablet (a row of the store's devices table). The
// enrollment-code hash and the sealed enrollment blob live in the same row
// but are handed over by store operations of their own.
struct Device {
  int64_t ID = 0;
  std::string Name;                 // given by the administrator; may be empty
  std::string ReportedName;         // reported by the device itself; never generic
  std::string KeyHash;              // SHA-256 of the device key (32 bytes)
  std::vector<int64_t> PrinterIDs;  // printers it may use; empty means all
  base::Time CreatedAt{};
  std::optional<base::Time> RevokedAt;
  bool EnrollUsed = false;
  base::Time EnrollExpires{};  // the zero time when the device has no code

  // The display name: Name when set, else ReportedName unless it is generic.
  [[nodiscard]] std::string Label() const;

  bool operator==(const Device&) const = default;
};

// Whether a name that a device reports about itself says nothing: after
// trimming white space and lower-casing it has at most one character, or it
// is one of GenericNames. Pure; safe from any thread.
[[nodiscard]] bool IsGenericName(std::string_view name);

// The twelve generic names, in their fixed order.
[[nodiscard]] std::span<const std::string_view> GenericNames();

}  // namespace tarnwick::model
