// The AirPrint configuration profile that an enrolled iPhone or iPad
// installs: one AirPrint payload listing the device's printers, each at
// /p/{device key}/{slug} on the public host and port, and the CMS signature
// that makes iOS show the profile as verified.
//
// Both functions are pure apart from the clock that Sign reads for the
// signing time; any thread may call them at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/printer.h"
#include "internal/net/tls.h"

namespace tarnwick::web::enroll {

// The namespace of the payload UUIDs. Changing it changes every profile's
// identity, so that phones would keep the old profile beside the new one.
inline constexpr std::string_view kProfileNamespace = "6f1c3a52-9d0b-4e7a-8c35-2b5f0d7a41e9";

// The profile as an XML property list. serverID is the server_id setting;
// deviceName is the name the administrator gave (may be empty); printers in
// the order their entries are to appear. The payload identifiers and UUIDs
// depend only on serverID and deviceID, so a renewed enrollment replaces the
// profile on the phone instead of adding a second one.
[[nodiscard]] std::string IOS(std::string_view serverID, int64_t deviceID,
                              std::string_view deviceName, std::string_view host, int port,
                              std::string_view deviceKey,
                              const std::vector<model::Printer>& printers);

// The profile in a CMS SignedData (DER), attached, SHA-256, signed by cert's
// leaf with its key; the leaf and its intermediates travel in the message.
// Each certificate of the chain must be signed by the next one. Errors:
// "profile: signing certificate is empty", "profile: parse certificate:
// ...", "profile: ..." and "profile: sign: ...". Changes nothing on failure.
[[nodiscard]] base::Result<std::string> Sign(std::string_view profile,
                                             const std::shared_ptr<const net::Certificate>& cert);

}  // namespace tarnwick::web::enroll
