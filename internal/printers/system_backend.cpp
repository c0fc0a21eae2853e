#include "internal/printers/system_backend.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tarnwick::printers {

// Printing through the system spooler is not built yet: until it is, a
// printer of kind system is refused like a kind without a backend here, so
// that its jobs fail with a clear reason instead of vanishing.
base::Result<std::unique_ptr<Backend>> newSystemBackend(const model::Printer& p, const Env&) {
  return base::Fail(base::NewError(fmt::format(
      "printers: system printer {} cannot be printed to: this build has no spooler backend",
      base::Quote(p.Name))));
}

}  // namespace tarnwick::printers
