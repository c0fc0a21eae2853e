// The common frame of every printer connection: the one operation a backend
// offers (Print), the document it is given (Doc), the factory that turns a
// stored printer into the backend of its kind (Env::For), and the errors by
// which a backend tells the job queue that a retry cannot help.
//
// For, ForRaw, Permanent, IsLoopbackHost, checkIPPURI and isZPL keep no state
// and may be called from any thread at once. A backend is used by the one
// thread that asked for it, for one Print, and then dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/model/printer.h"

namespace tarnwick::render {
class Renderer;
}  // namespace tarnwick::render
namespace tarnwick::platform {
class Spooler;
}  // namespace tarnwick::platform

namespace tarnwick::printers {

class IPPClient;

// The document of one print attempt, built by the queue from the job after
// conversion. Each backend looks only at the fields it needs.
struct Doc {
  std::string Path;       // the file to send: the spooled document or the converted file
  std::string Format;     // its document format (a MIME type, or "zpl"); may be empty
  std::string Title;      // the job's name; may be empty
  int64_t Copies = 1;     // copies asked for; the queue never passes less than 1
  std::string Media;      // a PWG self-describing media name, or empty
  std::string Sides;      // an IPP sides keyword, or empty
  std::string ColorMode;  // an IPP print-color-mode keyword, or empty
  // When set, the document is made as it is sent rather than read whole
  // from Path: Produce writes all of it, in Format, to out, and is called
  // afresh for every send of it (a retry, the printer's upgrade to TLS), so
  // that the first pages reach the printer while later ones are still
  // drawn. It fails when out does (the send ended) and with its own error
  // when the document cannot be made, which is then Print's error. Only a
  // backend whose Streams() is true is handed one; Path is then the
  // spooled original. It may run on another thread than Print's caller.
  std::function<base::Status(const base::Context& ctx, base::io::Writer& out)> Produce;
  // Called by a backend whose spooler or printer names the job that holds
  // the whole document (a CUPS job, an IPP job-id), once it has that id and
  // before it waits for the job's outcome; true when the caller has kept
  // the id, so that a later start can follow that job (Backend::Resume).
  // The backend then leaves the job with the spooler when ctx ends while it
  // waits. Called again with id 0 when the backend took that job back
  // itself (the next attempt sends afresh), and with kUnansweredJob when
  // the document went out and the printer never answered. May be empty.
  std::function<bool(int64_t id)> Accepted;
  // Called by a backend whose printer lists its jobs, before the first byte
  // of a send whose job the printer has not named yet (Print-Job), with
  // what lets a later start find that job there: the mark of an
  // unanswered send (KeptJob::Mark for kUnansweredJob) holding the clocks
  // as the send began. The caller keeps the job as kUnansweredJob with that
  // mark in its record, in one write, so that a crash during the send or
  // while the printer holds its answer leaves the job to be looked for at
  // the printer, never sent again. The backend then always calls Accepted:
  // with the id the printer names, with kUnansweredJob (and Identified
  // first) where it never answered, or with 0 where the printer answered
  // without taking the job or nothing of the document went out. May be
  // empty.
  std::function<void(std::string_view mark)> Sending;
  // Called by a backend whose printer names the job before it holds the
  // whole document (Create-Job, before the first byte of the document; a
  // printer that took a send cut short), with that id, once Identified has
  // given the mark that says so (cut, or sending), so that both are kept
  // in one write; true when the caller has kept them. Not the job holding
  // the whole document: Accepted names it once the printer has all of it.
  // A job taken back later is told to Accepted with id 0. May be empty.
  std::function<bool(int64_t id)> Named;
  // Whether a backend whose printer names the job (an IPP job-id) follows
  // that job until it has ended at the printer before Print returns; false
  // ends the attempt once the printer has taken the document (a caller
  // that must answer at once, such as an Odoo submission).
  bool Follow = false;
  // Called by a backend whose printer tells its jobs apart from later ones
  // that take the same id (IPPClient::Print), once it has asked what marks
  // the job that Accepted named, with that mark as text (KeptJob::Mark).
  // Called before Accepted for a job known cut when the printer names it:
  // that mark belongs to the id Accepted names next, and is kept with it in
  // the same write. May be empty.
  std::function<void(std::string_view mark)> Identified;
  // While a followed job waits at the printer (pending, held, printing or
  // stopped there), called with the printer's reasons ("media-empty") each
  // time they change. May be empty.
  std::function<void(std::string_view reasons)> Waiting;
};

// A job that an earlier attempt left with the spooler or the printer.
struct KeptJob {
  int64_t ID = 0;
  // When the printer took it (the zero time when not known).
  base::Time SentAt{};
  // As Doc::Waiting, while Resume follows it. May be empty.
  std::function<void(std::string_view reasons)> Waiting;
  // The job's title as the Doc that sent it had it.
  std::string Title{};
  // What Doc::Identified gave for the job, or empty when it was never told.
  std::string Mark{};
  // When this process saw the printer take the job, on the steady clock;
  // empty in any other process.
  std::optional<base::MonoTime> SentSteady{};
  // Since when the printer has left every question about the job
  // unanswered (earlier Resume calls); the follow's limit of silence counts
  // from there. Empty when it answered the last one.
  std::optional<base::MonoTime> SilentSince{};
  // The copies the printer was asked for.
  int64_t Copies = 1;
  // Called with the job's new mark as text (as Doc::Identified) when the
  // follow learns what a later start must know too: that the printer said
  // it had printed all of it. May be empty.
  std::function<void(std::string_view mark)> Marked{};
  // For a send the printer never answered (ID kUnansweredJob): called by
  // Resume once it found the job that send made at the printer, with its
  // id and mark, before it follows it; the caller keeps them in place of
  // the unanswered ones. May be empty.
  std::function<void(int64_t id, std::string_view mark)> Found{};
  // The printer's jobs that other rows of ours hold or had (their ids
  // there): never taken for this one's, by the search of an unanswered
  // send or the cancel of one not named yet.
  std::vector<int64_t> Others{};
  // Called by WithdrawKept once the printer has taken the Cancel-Job of
  // this very job (it answered it with success): the caller's send of its
  // document may then end as a whole body would (CancelTaken). Never
  // called for a job that was not ours, was gone, or whose cancel the
  // printer refused. May be empty.
  std::function<void()> CancelTook{};
  // Called once by the follow of a job whose document was cut as it went
  // out when the printer, told to cancel it, still holds it: with the job's
  // state there and how long the follow waits for the printer to end it.
  // May be empty.
  std::function<void(std::string_view state, base::Duration limit)> CutHeld{};
};

// The id Doc::Accepted is given when the document went out to the printer,
// in whole or in part, and no answer came (the wait for it ended, or the
// connection failed): the printer may hold a job of it under an id not
// known here, and it is never sent again by itself. Doc::Identified then
// gets what Resume needs to look for it. Kept as any other id, it makes
// Resume look for that job and follow it where it is found.
inline constexpr int64_t kUnansweredJob = -1;

// What Backend::Resume found of a job an earlier attempt left.
enum class Resumed {
  kPrinted,    // the job printed, or the printer cannot tell of it any more
  kSendAgain,  // the job never printed and never will: send the document again
};

// One printer connection, made for one print attempt.
class Backend {
 public:
  virtual ~Backend() = default;
  // Sends the whole document. No error means the printer took all of it;
  // an error means the attempt failed, and Permanent says whether retrying
  // can help. ctx ends the attempt at any moment.
  [[nodiscard]] virtual base::Status Print(const base::Context& ctx, const Doc& doc) = 0;
  // Whether Print takes a Doc whose document is made as it is sent
  // (Doc::Produce).
  [[nodiscard]] virtual bool Streams() const { return false; }
  // Follows the job that an earlier attempt handed over (see Doc::Accepted),
  // waiting for its outcome while it is pending, held or printing. A
  // Permanent error means the job ended there without printing whole
  // (cancelled or aborted at the printer): it must not be sent again. Any
  // other error means the job could not be asked after or is still there
  // (ctx ended, the spooler unreachable or busy, the wait failed): the next
  // attempt asks again, and never sends again meanwhile. The backends that
  // name no jobs send again.
  [[nodiscard]] virtual base::Result<Resumed> Resume(const base::Context& ctx,
                                                     const KeptJob& kept) {
    (void)ctx;
    (void)kept;
    return Resumed::kSendAgain;
  }
  // Takes job id, which an earlier attempt left with the spooler or the
  // printer, back before it prints: the job was cancelled here before it
  // was followed. No error once the spooler or printer has answered that
  // the job is cancelled or gone; an error wrapping ErrPastCancelling (and
  // ErrPrintedBeforeCancel when it completed there) when
  // it answers that the job is printing or printed; any other error when
  // it could not be told (try again later).
  [[nodiscard]] virtual base::Status Withdraw(const base::Context& ctx, int64_t id) {
    (void)ctx;
    (void)id;
    return base::Ok();
  }
  // Withdraw of kept.ID for a backend that can tell the job apart from a
  // later one that took its id (kept.Mark): a job under that id that is
  // not ours is left alone, and ours counts as gone. With kept.ID 0, the
  // job that a send still going on (begun at kept.SentSteady, under
  // kept.Title) made before the printer named it, for a backend that can
  // find it there (an error wrapping ErrNotFoundAtPrinter when it shows
  // none); others leave it.
  [[nodiscard]] virtual base::Status WithdrawKept(const base::Context& ctx, const KeptJob& kept) {
    if (kept.ID == 0) return base::Ok();
    return Withdraw(ctx, kept.ID);
  }
};

// Set by whoever ends a print's context to cancel its job, once the
// printer has taken the Cancel-Job of that very job (KeptJob::CancelTook):
// nothing of the job is left to take back once the attempt has ended. The
// send itself is cut either way, inside a chunk: a printer that sees the
// body end at a chunk's end takes the part it got for the whole document
// and prints it, cancelled or not.
struct CancelTaken {
  std::atomic<bool> taken{false};
};
// ctx carrying c for the sends under it.
[[nodiscard]] base::Context WithCancelTaken(const base::Context& ctx,
                                            std::shared_ptr<CancelTaken> c);
// The CancelTaken ctx carries, or null.
[[nodiscard]] std::shared_ptr<CancelTaken> CancelTakenOf(const base::Context& ctx);

// What the queue holds to get a fresh backend for each attempt (Env::For bound
// to the process's Env).
using BackendFactory =
    std::function<base::Result<std::unique_ptr<Backend>>(const model::Printer& printer)>;

// What the backends need from the rest of the server.
struct Env {
  // Hands out the process's shared PDF renderer; used only by the spooler
  // backend of printers of kind system, to draw PDF pages.
  std::function<base::Result<std::shared_ptr<render::Renderer>>(const base::Context& ctx)> Renderer;
  // The machine's print spooler, for printers of kind system; null means
  // platform::SystemSpooler().
  std::shared_ptr<platform::Spooler> Spooler;
  // The IPP client of printers of kinds ipp and usb-ipp; null means
  // IPPClient::Default(). It must outlive every backend made.
  IPPClient* IPP = nullptr;

  // The backend for the printer's kind (compared exactly, letter case
  // counts). Does no I/O: no name lookup, no connection. Looks only at Kind,
  // Name, URI, Queue, Host and Port. None of its errors is permanent.
  [[nodiscard]] base::Result<std::unique_ptr<Backend>> For(const model::Printer& printer) const;

  // For as a factory value; the Env must outlive it.
  [[nodiscard]] BackendFactory Factory() const;
};

// The raw socket backend for host and port, or nullptr for an empty host or
// a port outside 1 to 65535. The host is a name or an IP literal (IPv6
// without brackets).
[[nodiscard]] std::unique_ptr<Backend> ForRaw(const std::string& host, int64_t port);

// Matched by every PartialError (by identity, through any wrapping).
inline const base::Error ErrPartlyPrinted = base::NewError("partly printed");
// The Windows driver of a printer refused raw data.
inline const base::Error ErrRawRefused = base::NewError(
    "the Windows driver of this printer does not accept raw data (ZPL); install a v3 driver such "
    "as ZDesigner");

// A backend was handed a document format it can never print; wrapped by the
// backend's own sentence naming the printer and the format.
inline const base::Error ErrFormatRefused =
    base::NewError("printers: the printer cannot take this document format");

// Wrapped by the error of a job that the printer ended without printing it
// whole (it cancelled or aborted it): it may have printed in part, and is
// never sent again.
inline const base::Error ErrEndedAtPrinter =
    base::NewError("printers: the printer ended the job without printing it");
// Wrapped by Print's error when the printer took the job and then no longer
// knew it (it restarted meanwhile, and never will print it): not a failure
// of the attempt; the document is to be sent again at once.
inline const base::Error ErrLostAtPrinter =
    base::NewError("printers: the printer no longer knows the job");
// WithdrawKept's error for a job not named yet (KeptJob::ID 0) that the
// printer shows none of: nothing was cancelled there.
inline const base::Error ErrNotFoundAtPrinter =
    base::NewError("printers: the printer shows no job of this send");
// Wrapped by Print's error when the document went out, in whole or in part,
// and the printer never answered (see kUnansweredJob), or the send failed
// part way to a printer that keeps no job to ask after (a raw socket).
inline const base::Error ErrUnanswered =
    base::NewError("printers: the printer had the document and did not answer");
// Wrapped by the error of a printer's job list (Get-Jobs) that could not be
// read whole: its answer did not end within its time, or is larger than an
// answer may be. What was looked for in it is looked for again later.
inline const base::Error ErrJobListUnread =
    base::NewError("printers: the printer's job list could not be read");
// Wrapped by Withdraw's error when the spooler or printer answers that the
// job is past cancelling (printing, or printed).
inline const base::Error ErrPastCancelling =
    base::NewError("printers: the job is past cancelling (printing or printed)");
// Wrapped beside ErrPastCancelling when the spooler or printer says the job
// completed there: it printed, and the cancel came too late to matter.
inline const base::Error ErrPrintedBeforeCancel =
    base::NewError("printers: the job printed before it could be cancelled");

// A print that stopped after some copies had been printed. Carried as the
// typed detail of an Error made by PartialError::Make (reach it with
// base::As<PartialError>(err)); that Error is ErrPartlyPrinted by Is() and
// wraps Err, so Is() also finds anything inside Err's own chain.
struct PartialError {
  int64_t Done = 0;   // copies finished
  int64_t Total = 0;  // copies asked for
  base::Error Err;    // the failure that stopped the print

  // "printers: <Done> of <Total> copies printed, then: <Err's text>"
  [[nodiscard]] std::string Text() const;
  // The Error carrying this record.
  [[nodiscard]] base::Error ToError() const;
  [[nodiscard]] static base::Error Make(int64_t done, int64_t total, base::Error err);
};

// Whether no retry can help: err is or wraps ErrPartlyPrinted (every
// PartialError), ErrRawRefused, ErrFormatRefused or ErrEndedAtPrinter.
[[nodiscard]] bool Permanent(const base::Error& err);

// Whether err is a connection to the printer that could not be made at all
// (a failed dial: refused, no route to the host or its network), not one
// cut short by the caller's own cancel: the printer is off or away.
[[nodiscard]] bool Unreachable(const base::Error& err);

// Whether host is "localhost" in any letter case, or an IPv4 dotted quad or
// IPv6 literal (no brackets, port or zone) that is a loopback address
// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104). No name is looked up.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// uri with the host of its authority in lower case (an IPv6 zone, which
// names an interface, kept as written). Host names are case-insensitive, but
// printers (CUPS's among them) answer a Host header in capitals with HTTP 400.
[[nodiscard]] std::string LowerHost(std::string_view uri);

// No error when uri parses with scheme ipp or ipps (any letter case) and a
// non-empty authority; else "printers: \"<uri>\" is not an ipp:// or ipps:// URI".
[[nodiscard]] base::Status checkIPPURI(std::string_view uri);

// Whether a document format names ZPL label data (it contains "zpl", any case).
[[nodiscard]] bool isZPL(std::string_view format);

}  // namespace tarnwick::printers
