// Internal to the package: the constructors of the printer kinds whose
// backend depends on the platform.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/model/printer.h"
#include "internal/printers/backend.h"

namespace tarnwick::printers {

// The spooler backend of a printer of kind system (its Queue names the
// system print queue).
[[nodiscard]] base::Result<std::unique_ptr<Backend>> newSystemBackend(const model::Printer& p,
                                                                      const Env& env);

// The backend of a printer of kind usb-raw with a valid USB identity. This
// platform has none: the kind is refused.
[[nodiscard]] base::Result<std::unique_ptr<Backend>> newUSBRaw(const std::string& id);

}  // namespace tarnwick::printers
