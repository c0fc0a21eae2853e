// What a stored error text says happened. The texts come from the printers,
// the HTTP client and the network layer in their own English, and only a
// few of their phrases tell what the owner or the phone's user can do: the
// admin pages and the phones' job messages read them alike, so that both
// tell the same cause.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::printers {

enum class ErrorCause {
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
  // The certificate authority's causes, which only the reading of a failure
  // to get the public certificate gives (the admin UI's).
  kAuthority,  // the certificate authority refused (its own problem document)
  kChallenge,  // the certificate authority could not check this server's name
};

struct ErrorReading {
  ErrorCause Cause = ErrorCause::kNone;
  std::string Host;    // kNoHost: the name that was not found
  std::string Copies;  // kPartial: copies printed
  std::string Of;      // kPartial: copies in all
};

// What error says happened. A hand scanner: stored error texts can be long,
// and std::regex recurses on them.
[[nodiscard]] ErrorReading ReadError(std::string_view error);

// What the printer itself said of a job it ended (kAborted, kCanceledAt):
// the reasons it gave ("media-jam", "aborted-by-system") and its
// job-state-message, as the error text carries them; empty for any other
// text.
struct PrinterWords {
  std::string Reasons;  // its keywords joined by ", "
  std::string Message;  // its own sentence, as it wrote it
};
[[nodiscard]] PrinterWords EndedJobWords(std::string_view error);

}  // namespace tarnwick::printers
