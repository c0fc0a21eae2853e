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

#include "internal/web/admin/i18n.h"

namespace tarnwick::web::admin {

// What an error text says happened, as far as the owner can act on it.
enum class errorCause {
  kNone,        // no error, or a text none of the others fits
  kCanceled,    // cancelled by its sender (a phone's Cancel-Job)
  kPartial,     // some copies printed before the error
  kRawDriver,   // a Windows driver that refuses raw data
  kAborted,     // the printer itself broke the job off
  kCanceledAt,  // cancelled at the printer (its panel or its web page)
  kBusy,        // the printer was busy with another job
  kFormat,      // the printer cannot take the document's format
  kRefused,     // a connection refused: nothing takes jobs at that port
  kNoAnswer,    // no answer at all: off, unplugged, or another address
  kNoHost,      // the host name is not known
  kTLS,         // the secure connection could not be set up
  kIPPError,    // the printer answered with an IPP error status
  kNotIPP,      // something answered, but not in IPP (a web server, a wrong path)
  kAuthority,   // the certificate authority refused (its own problem document)
  kChallenge,   // the certificate authority could not check this server's name
};

struct errorReading {
  errorCause Cause = errorCause::kNone;
  std::string Host;    // kNoHost: the name that was not found
  std::string Copies;  // kPartial: copies printed
  std::string Of;      // kPartial: copies in all
};

// What error says happened. A hand scanner: stored error texts can be long,
// and std::regex recurses on them.
[[nodiscard]] errorReading readError(std::string_view error);
// The same for a failure to get the public certificate: the authority's own
// refusals and its failed check of this server are told apart from the
// network's failures on the way to the authority.
[[nodiscard]] errorReading readCertError(std::string_view error);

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
