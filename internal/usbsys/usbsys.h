// USB printer identities: IEEE 1284 device ids and the stored identities of
// printers of kind usb-raw.
//
// A USB identity has one of two forms:
//   usb:vvvv:pppp:serial        vendor and product id as 4 lower-case hex
//                               digits each, then the serial number
//   ieee1284:mfg;mdl;sn         manufacturer, model and serial number taken
//                               from the device id
// Every part after the prefix holds only A-Z a-z 0-9 % + . _ * ~ - and may be
// empty. An identity without a serial number is weak: it cannot tell two
// printers of the same model apart.
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarnwick::usbsys {

// Canonical keys of a parsed device id.
inline constexpr std::string_view kMFG = "MFG";
inline constexpr std::string_view kMDL = "MDL";
inline constexpr std::string_view kCMD = "CMD";
inline constexpr std::string_view kSN = "SN";
inline constexpr std::string_view kDES = "DES";

// A parsed device id: canonical key (kMFG, kMDL, kCMD, kSN, kDES) to its
// value. A key that the device id does not give is absent.
using DeviceID = std::map<std::string, std::string, std::less<>>;

// Reads an IEEE 1284 device id ("MFG:Acme;MDL:Label 400;SN:X1;"). Keys are
// matched without regard to case and through their aliases (MANUFACTURER,
// MODEL, COMMAND SET, SERIAL NUMBER, DESCRIPTION, ...); unknown keys and
// pieces without a colon are dropped; the last non-empty value of a key wins.
// Never fails.
[[nodiscard]] DeviceID ParseDeviceID(std::string_view id);

// Whether a stored USB identity is acceptable: at most 1024 bytes and wholly
// one of the two forms.
[[nodiscard]] bool ValidID(std::string_view id);

// Whether a USB identity has no serial number (it ends right after the last
// separator). Does not check the rest of the text.
[[nodiscard]] bool WeakID(std::string_view id);

}  // namespace tarnwick::usbsys
