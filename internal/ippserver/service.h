// The IPP print service: what enrolled phones and tablets print to.
//
// New gives the HTTP handler that the public side mounts under "/p/". Every
// address below it carries a device key and a printer slug,
// /p/{key}/{slug}: a POST there is an IPP request (Print-Job, Validate-Job,
// Create-Job, Send-Document, Cancel-Job, Get-Job-Attributes, Get-Jobs,
// Get-Printer-Attributes, Cancel-My-Jobs, Close-Job, Identify-Printer), a GET
// the printer's small information page, and icon-sm.png, icon.png and
// icon-lg.png below it the printer's icons. Every request is authenticated
// with the device service under the lockout guard; every refusal (wrong key,
// revoked device, unknown, disabled or forbidden printer, blocked client) is
// a 404 with an empty body, and a device key is never logged. The device
// and printer that a key and slug authenticated to are kept in memory only
// while the database has seen no write since (store::Store::Changes), so a
// change made anywhere holds from the next request on.
//
// The handler is safe for any number of concurrent requests. Documents are
// streamed from the connection into the queue, never held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/devices/guard.h"
#include "internal/devices/service.h"
#include "internal/http/response.h"
#include "internal/model/job.h"
#include "internal/model/printer.h"
#include "internal/store/store.h"

namespace tarnwick::ippserver {

// What a document reader reports once the document has grown past the
// size limit; found through the queue's wrapping with base::Is.
inline const base::Error ErrTooLarge = base::NewError("ippserver: document exceeds the size limit");

// The largest document when Deps::MaxBytes is 0 or less: 50 MiB.
inline constexpr int64_t kDefaultMaxBytes = 52428800;

// The intake refused the document because the device's documents that have
// not printed yet fill its share of the spool: a client may send it again
// once some have printed.
inline const base::Error ErrOverShare =
    base::NewError("ippserver: the device's share of the spool is used up");

// What the queue knows of a printer's condition: whether it is stopped (or
// cannot be reached) and the reasons it gives, keywords ("media-empty-error"),
// "none" left out.
struct PrinterCondition {
  bool Stopped = false;
  std::vector<std::string> Reasons;
  // It says it is processing (another client's job, maybe).
  bool Processing = false;
  // Those of Reasons that hold a job there until someone sees to them,
  // without their endings, joined by ", " ("media-empty, cover-open").
  std::string Holding;
};

// The job queue's intake. SubmitIPP reads doc to its end, spools it and
// makes the job pending; job.ID is 0 for a new job or the id of a job the
// service has moved to receiving. Its errors wrap the reader's, so that
// ErrTooLarge stays recognisable, and ErrOverShare for a device over its
// share (possibly before doc is read at all). Called from many request
// threads at once.
class Submitter {
 public:
  virtual ~Submitter() = default;
  [[nodiscard]] virtual base::Result<int64_t> SubmitIPP(const base::Context& ctx, model::Job job,
                                                        base::io::Reader& doc) = 0;
  // Creates the row of a job that waits for its document (Create-Job) and
  // returns its id. Such jobs count against their device's share of the
  // spool: past it the error wraps ErrOverShare, and a full disk
  // base::ErrNoSpace; no row is made then.
  [[nodiscard]] virtual base::Result<int64_t> CreateIPP(model::Job job) = 0;
  // Job jobID has just been cancelled: an attempt that prints it ends, and
  // a copy with a spooler or a printer is taken back too. Returns once the
  // spooler or printer has answered, or after a few seconds at most; the
  // job is then done where the printer had printed it before the cancel
  // reached it. Errors are the intake's to log.
  virtual void Cancelled(int64_t jobID) { (void)jobID; }
  // The condition of printer p as the queue last heard it, at once: a
  // printer nothing is known of yet is waited for a fraction of a second
  // at most. Nothing known: not stopped, no reasons.
  [[nodiscard]] virtual PrinterCondition Condition(const model::Printer& p) {
    (void)p;
    return {};
  }
};

struct Deps {
  const devices::Service* Devices = nullptr;  // authenticates key and slug
  devices::Guard* Guard = nullptr;            // the one shared lockout guard
  store::Store* St = nullptr;                 // jobs and settings
  Submitter* Q = nullptr;                     // the queue's intake
  std::string Host;                           // public host name or address for URIs
  int Port = 0;                               // public port for URIs
  int64_t MaxBytes = 0;                       // largest document; 0 or less: kDefaultMaxBytes
};

// The device a request of the print service is of, named by the key in its
// path before anything else of the request is read (the key itself, for a
// share of the server's places that holds across every address the device
// comes from); "" for a path outside /p/. A key that matches nothing names
// a device as well: its requests are refused without their bodies.
[[nodiscard]] std::string DeviceOf(const http::ServerRequest& r);

// The handler of the print service. Every pointer in d must outlive it.
// Stops the program when the printer icons are missing from the build.
[[nodiscard]] http::Handler New(Deps d);

}  // namespace tarnwick::ippserver
