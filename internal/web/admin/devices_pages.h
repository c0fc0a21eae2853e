// What the device pages share with the jobs page and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/device.h"
#include "internal/model/printer.h"
#include "internal/web/admin/i18n.h"
#include "internal/web/admin/records.h"

namespace tarnwick::web::admin {

class server;

// The device's Label, else the "device.unnamed" text with its id.
[[nodiscard]] std::string deviceLabel(const server& s, std::string_view lang,
                                      const model::Device& d);
// The names of the printers of ids in list order, "#id" for a printer that
// is gone.
[[nodiscard]] std::vector<std::string> allowedNames(const std::vector<int64_t>& ids,
                                                    const std::vector<model::Printer>& printers);
// "All printers" for an empty list; else the names in list order ("#id" for
// a printer that is gone), joined by ", " (Arabic: "، ").
[[nodiscard]] std::string printerNames(const server& s, std::string_view lang,
                                       const std::vector<int64_t>& ids,
                                       const std::vector<model::Printer>& printers);
// "https://host[:port]" that enrollment links start with; empty when the
// server has no address for phones.
[[nodiscard]] std::string enrollBase(server& s);
// Fills the link, its QR code and the label into data and marks it Created.
[[nodiscard]] base::Status showEnroll(devicesData& data, std::string label, std::string_view base,
                                      std::string_view code);

}  // namespace tarnwick::web::admin
