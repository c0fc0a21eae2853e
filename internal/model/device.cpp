/*
 * Decides which name to show for a device, passing over reported names that say nothing. Label
 * asks IsGenericName, which folds a name before looking it up in a fixed table.
 */
#include "internal/model/device.h"

#include <array>

#include "internal/base/text.h"

namespace tarnwick::model {

namespace {

// Entries must be lower case, because they are compared with a folded name.
constexpr std::array<std::string_view, 12> kGenericNames = {
    "mobile",    "root",    "user",   "guest",   "admin",  "tarnwick",
    "anonymous", "unknown", "nobody", "android", "iphone", "ipad",
};

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    s.remove_prefix(r.len);
    n++;
  }
  return n;
}

}  // namespace

std::span<const std::string_view> GenericNames() { return kGenericNames; }

bool IsGenericName(std::string_view name) {
  std::string folded = base::ToLower(base::TrimSpace(name));
  if (CountRunes(folded) <= 1) return true;
  for (std::string_view g : kGenericNames)
    if (folded == g) return true;
  return false;
}

std::string Device::Label() const {
  // A given name is not tested, so "ipad" is kept here.
  if (!Name.empty()) return Name;
  if (IsGenericName(ReportedName)) return "";
  return ReportedName;
}

}  // namespace tarnwick::model
