// Whether a printer being added is one already added at another address,
// by what the printers say of themselves (printer-uuid).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/printers/ipp.h"
#include "internal/web/admin/printer_view.h"

namespace tarnwick::web::admin {

// Asks the IPP printer at uri who it is (printers::Identify).
using identifyFunc =
    std::function<base::Result<printers::Info>(const base::Context& ctx, const std::string& uri)>;

// A printer-uuid as compared: lower case, without "urn:uuid:".
[[nodiscard]] std::string uuidKey(std::string_view uuid);

// The stored IPP printer (other than p itself) that is the printer whose
// printer-uuid is uuid: one at the address of a found entry announcing that
// UUID, else one that says that UUID when asked. The printers are asked at
// once, on threads of this call, for at most a few seconds together (within
// ctx); one that does not answer is no match. nullopt when uuid is empty or
// none is the same. Any thread may call it; identify must be safe to call
// from several threads at once.
[[nodiscard]] std::optional<model::Printer> samePrinterByUUID(
    const base::Context& ctx, const model::Printer& p, std::string_view uuid,
    const std::vector<model::Printer>& stored, const std::vector<discovery::Found>& found,
    const identifyFunc& identify);

}  // namespace tarnwick::web::admin
