// The owner's words for a stored error text: what went wrong and what the
// owner can do about it, in the page's language, naming the printer (or the
// Odoo server, or the update server) as the owner knows it and a job by our
// number. The error text itself stays on the page under these words, for
// whoever looks into it.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/printers/error_reading.h"
#include "internal/web/admin/i18n.h"

namespace tarnwick::web::admin {

// What an error text says happened is printers::ReadError, the reading the
// phones' job messages share. The same for a failure to get the public
// certificate: the authority's own refusals and its failed check of this
// server are told apart from the network's failures on the way to the
// authority.
[[nodiscard]] printers::ErrorReading readCertError(std::string_view error);

// Whom an error is about.
enum class errorFrom { kPrinter, kOdoo, kUpdates, kCert };
struct errorAbout {
  errorFrom From = errorFrom::kPrinter;
  std::string Name;  // the printer's name (or address), the Odoo server's address
  int64_t Job = 0;   // our job's number, 0 when the error is not a job's
  // Without a job: Name is a printer's name as the owner gave it, not the
  // address typed in a form.
  bool Named = false;
};

// The owner's words for error, in lang, with the name marked as a run of its
// own (said() makes it a bdi); empty when the error tells nothing the owner
// can act on (then the error text alone is shown), is a cancellation, or
// is about a printer without a name (one deleted since its job).
[[nodiscard]] std::string ownerWords(const Texts& t, std::string_view lang, std::string_view error,
                                     const errorAbout& about);

// The short condition the printers page shows for a printer whose last job
// met error ("did not answer", "stopped a job"), or empty.
[[nodiscard]] std::string conditionWords(const Texts& t, std::string_view lang,
                                         std::string_view error);

// value as a first-strong isolate run of a translated text, any isolate
// controls in value itself left out (so a name cannot end the run early).
[[nodiscard]] std::string isolateRun(std::string_view value);

}  // namespace tarnwick::web::admin
