/*
 * Turns the device id a printer reports into a map with uniform keys, and judges identities that
 * are already stored. The two jobs share no code: ParseDeviceID skips what it cannot use, while
 * ValidID refuses the whole text for one wrong character. WeakID looks just at the two ends of an
 * identity, so its answer means something only for text that ValidID accepts.
 */
#include "internal/usbsys/usbsys.h"

#include <array>
#include <utility>

#include "internal/base/text.h"

namespace tarnwick::usbsys {
namespace {

// Counts the whole identity, prefix included.
constexpr size_t kMaxIDBytes = 1024;

// Device ids in the field spell their keys in several ways.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kAliases{{
    {"MFG", kMFG},
    {"MANUFACTURER", kMFG},
    {"MDL", kMDL},
    {"MODEL", kMDL},
    {"CMD", kCMD},
    {"COMMAND SET", kCMD},
    {"COMMANDSET", kCMD},
    {"SN", kSN},
    {"SERN", kSN},
    {"SERIALNUMBER", kSN},
    {"SERIAL NUMBER", kSN},
    {"DES", kDES},
    {"DESCRIPTION", kDES},
}};

// Expects a trimmed, upper-case key, as the comparison is exact. An empty result means the key is
// unknown.
std::string_view canonicalKey(std::string_view key) {
  for (const auto& [alias, canonical] : kAliases)
    if (alias == key) return canonical;
  return {};
}

bool isIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' ||
         c == '+' || c == '.' || c == '_' || c == '*' || c == '~' || c == '-';
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Empty text passes, which is what lets a part of an identity be empty.
bool allIDChars(std::string_view s) {
  for (char c : s)
    if (!isIDChar(c)) return false;
  return true;
}

bool hex4(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (!isLowerHex(c)) return false;
  return true;
}

}  // namespace

DeviceID ParseDeviceID(std::string_view id) {
  DeviceID out;
  for (const std::string& piece : base::Split(id, ";")) {
    size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    std::string key = base::ToUpper(base::TrimSpace(std::string_view(piece).substr(0, colon)));
    std::string_view canonical = canonicalKey(key);
    if (canonical.empty()) continue;
    std::string_view value = base::TrimSpace(std::string_view(piece).substr(colon + 1));
    // Skipping here, before the map is touched, keeps an earlier value: "SN:X1;SN:;" still gives
    // X1.
    if (value.empty()) continue;
    out.insert_or_assign(std::string(canonical), std::string(value));
  }
  return out;
}

bool ValidID(std::string_view id) {
  if (id.size() > kMaxIDBytes) return false;
  constexpr std::string_view kUSB = "usb:";
  constexpr std::string_view kIEEE = "ieee1284:";
  if (id.starts_with(kUSB)) {
    std::string_view rest = id.substr(kUSB.size());
    // vvvv:pppp:serial
    if (rest.size() < 10 || rest[4] != ':' || rest[9] != ':') return false;
    // The fixed offsets hold because the check above asks for at least ten characters, 4+1+4+1.
    // "04b8:0202:" has exactly ten and leaves an empty serial number.
    return hex4(rest.substr(0, 4)) && hex4(rest.substr(5, 4)) && allIDChars(rest.substr(10));
  }
  if (id.starts_with(kIEEE)) {
    std::string_view rest = id.substr(kIEEE.size());
    size_t first = rest.find(';');
    if (first == std::string_view::npos) return false;
    size_t second = rest.find(';', first + 1);
    if (second == std::string_view::npos) return false;
    // The last part runs to the end, so a third ";" falls into it and is refused, as isIDChar does
    // not admit it.
    return allIDChars(rest.substr(0, first)) &&
           allIDChars(rest.substr(first + 1, second - first - 1)) &&
           allIDChars(rest.substr(second + 1));
  }
  return false;
}

bool WeakID(std::string_view id) {
  return (id.starts_with("usb:") && id.ends_with(":")) ||
         (id.starts_with("ieee1284:") && id.ends_with(";"));
}

}  // namespace tarnwick::usbsys
