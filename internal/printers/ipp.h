// The IPP client: Print-Job to network printers (ipp:// and ipps://) and to
// IPP-over-USB printers on this machine, and Get-Printer-Attributes to learn
// what a printer is (Identify) and what it takes (Probe).
//
// One IPPClient serves the whole process (IPPClient::Default): its pool of
// idle connections and its set of printers that asked for TLS are shared by
// the queue's workers, discovery and the admin UI. Every operation is safe
// to call from any number of threads at once and is bound to its caller's
// context, which can end it at any moment.
//
// Errors name the printer by the URI as the caller gave it:
//   ipp <uri>: HTTP 404 Not Found
//   ipp <uri>: status 0x040a client-error-document-format-not-supported: Unsupported format
//   ipp <uri>: bad reply: <codec error>
// Failures to exchange at all are the HTTP client's errors (they name the
// method and the http or https address). None of them is Permanent. The
// statuses of a printer that cannot take a job now (server-error-busy,
// server-error-service-unavailable, server-error-not-accepting-jobs) wrap
// ErrBusy (busy.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/printer.h"
#include "internal/printers/backend.h"
#include "internal/printers/busy.h"

namespace tarnwick::printers {

struct JobMark;
struct ListedJob;

// What Identify learns of a printer. Each text is the first text value of
// its attribute, trimmed of white space, or empty.
struct Info {
  std::string MakeAndModel;  // printer-make-and-model
  std::string DeviceID;      // printer-device-id (IEEE 1284, see usbsys::ParseDeviceID)
  std::string UUID;          // printer-uuid
  std::string Name;          // printer-name
  model::Caps Caps;

  bool operator==(const Info&) const = default;
};

// The limits of the client's exchanges. Zero means no limit of that kind.
struct IPPLimits {
  // TCP connection set-up.
  base::Duration connect = std::chrono::seconds(5);
  // The TLS handshake once the TCP connection stands. Without it a printer
  // that accepts the connection and then says nothing would hold its
  // print target until the caller's context ends.
  base::Duration tlsHandshake = std::chrono::seconds(30);
  // From the end of the request until the answer's headers begin.
  base::Duration responseHeader = std::chrono::seconds(120);
  // While the request is sent or the answer read: no byte moved either way
  // for this long. A printer that stops reading an upload fails the
  // attempt after this long instead of blocking its printer for ever.
  base::Duration stall = std::chrono::seconds(30);
  // Idle connections are kept this long for reuse.
  base::Duration idle = std::chrono::seconds(30);
  // A followed job is asked after at a pause that starts here and doubles
  // up to followMax...
  base::Duration followFirst = std::chrono::milliseconds(500);
  base::Duration followMax = std::chrono::seconds(4);
  // ...and every followRetry while the printer does not answer, until
  // followSilence has passed since its last answer.
  base::Duration followRetry = std::chrono::seconds(30);
  base::Duration followSilence = std::chrono::hours(1);
  // How long the follow of a job whose document was cut as it went out
  // waits, once the printer took its cancel, for the printer to end it. A
  // printer that never heard the cut (the reset lost on the way) holds
  // such a job as still receiving until its own time-out, which may never
  // come; one it has not begun printing is then sent again whole.
  base::Duration cutSettle = std::chrono::seconds(10);
  // How long after a send the printer never answered (kUnansweredJob) its
  // job list may still not show the job that send made: a printer that
  // answers late may make the job only as it answers.
  base::Duration unansweredGrace = std::chrono::minutes(2);
  // A job list's answer (Get-Jobs) in all: one that a printer trickles
  // without end is given up after this long, instead of holding its
  // printer until the answer's size limit ends it.
  base::Duration jobList = std::chrono::seconds(60);
};

// What a printer answered of one of its jobs (Get-Job-Attributes).
struct PrinterJob {
  uint16_t Status = 0;               // the answer's IPP status
  int32_t State = 0;                 // job-state; 0 when not given
  std::vector<std::string> Reasons;  // job-state-reasons
  std::string Message;               // job-state-message, or empty
  // What tells the job apart from another that takes its id later.
  std::string UUID{};                // job-uuid, or empty
  std::string Name{};                // job-name, or empty
  std::optional<int64_t> Created{};  // time-at-creation
  std::optional<int64_t> UpTime{};   // job-printer-up-time: the printer's up-time now
  // How far it got: job-impressions (one copy's), job-impressions-completed,
  // job-media-sheets (all copies') and job-media-sheets-completed.
  std::optional<int64_t> Impressions{}, ImpressionsDone{}, Sheets{}, SheetsDone{};
};

// What a printer's clock says (Get-Printer-Attributes).
// What the printer's job list tells of a send it never answered.
struct UnansweredLook {
  std::optional<int64_t> ID;  // the job the send made, where listed
  bool Restarted = false;     // the printer booted since the send began
};

struct PrinterClock {
  std::optional<int64_t> UpTime;  // printer-up-time (seconds)
  std::optional<int64_t> Time;    // printer-current-time (Unix seconds)
};

class IPPClient {
 public:
  using Limits = IPPLimits;

  explicit IPPClient(Limits limits = {});
  IPPClient(const IPPClient&) = delete;
  IPPClient& operator=(const IPPClient&) = delete;
  ~IPPClient();

  // The process's one client, made on first use and never destroyed.
  static IPPClient& Default();

  // Sends the document with Print-Job. No error means HTTP 200 with an IPP
  // status below 0x0400 and, with doc.Follow and a job-id in the answer,
  // that the printer then said it completed the job (see Follow). The
  // job-id of the answer, when it has one, goes to doc.Accepted first; then,
  // with doc.Identified or doc.Follow, the printer is asked what marks the
  // job (its job-uuid, time-at-creation and up-time), which goes to
  // doc.Identified. A followed job that the printer then no longer knows
  // (it restarted) is an error wrapping ErrLostAtPrinter; one that cannot
  // be reached while its job is followed ends Print with that error (the id
  // went to doc.Accepted: follow it with Resume). A printer that
  // named the job before it had all of the document (it stopped reading)
  // has not printed it: see withdrawCut. Bytes of the document that went
  // out with no answer coming (the wait for it ended, the connection
  // failed) are an error wrapping ErrUnanswered, told first to
  // doc.Accepted as kUnansweredJob and to doc.Identified as an unanswered
  // mark (see FindUnanswered). Uses every field of doc. The file is
  // streamed, never held in memory.
  [[nodiscard]] base::Status Print(const base::Context& ctx, const std::string& uri,
                                   const Doc& doc);
  // Follows job kept.ID at the printer with Get-Job-Attributes until it
  // has ended there: kPrinted when it completed (or the printer cannot
  // tell of it: no such operation, no state), or when it is not found and
  // the printer has been up since it took the job, or after an answer that
  // said all of it had printed (printedWhole; kept.Marked then hears the
  // mark with it, and a later Follow of that mark knows it); kSendAgain
  // when it is not found and the printer has restarted since (restartSince
  // of the clocks in kept.Mark, kept.SentSteady, kept.SentAt and now), and
  // when a job whose document was cut as it went out (a "sending" mark)
  // was cancelled or aborted there with no impression completed, or, its
  // cancel taken, is still held there unbegun (pending or held, nothing
  // printed) once cutSettle has passed (kept.CutHeld hears of that wait
  // when it begins); one still held otherwise then, and such a job not
  // found without a restart since, is an error wrapping ErrEndedAtPrinter
  // ("... it may have printed in part").
  // Not found while nothing tells a restart from a purge is an error
  // wrapping ErrEndedAtPrinter:
  // "ipp <uri>: the printer no longer knows job <id> and could not tell
  // whether it printed it; ...". A job under that id that kept.Mark and
  // kept.Title show is not ours counts as not found. An error wrapping
  // ErrEndedAtPrinter (Permanent) with the printer's reasons when it was
  // cancelled or aborted there. While it waits there kept.Waiting hears the
  // reasons that hold it (holdingReasons of the job's and the printer's
  // printer-state-reasons, asked at each question), "" once none does. A
  // printer that does not answer is asked every followRetry; an error
  // wrapping ErrEndedAtPrinter once followSilence has passed since its last
  // answer (or since kept.SilentSince). One that cannot be reached at all
  // (Unreachable) ends the call with that error: the caller waits for it
  // and asks again (Resume). With firstOnly, a first question
  // that is not answered or answered busy ends the call with that error
  // (ask again later). ctx ends the wait with its error.
  [[nodiscard]] base::Result<Resumed> Follow(const base::Context& ctx, const std::string& uri,
                                             const KeptJob& kept, bool firstOnly);
  // Takes back job kept.ID, which the printer named before it had all of
  // its document (kept.Mark is a cut mark, see withdrawCut): kSendAgain
  // once the printer has cancelled it, does not know it (or another's job
  // has the id), or says it is past cancelling (it prints the part it
  // has); also once the printer has left every question unanswered for
  // followSilence since kept.SilentSince. Otherwise Cancel's error: ask
  // again later. Never kPrinted.
  [[nodiscard]] base::Result<Resumed> TakeBackCut(const base::Context& ctx, const std::string& uri,
                                                  const KeptJob& kept);
  // Looks for the job that a send the printer never answered made there
  // (kept.ID kUnansweredJob, kept.Mark of unansweredMarkText): in the
  // printer's job list (Get-Jobs of all jobs), the one job with the name we
  // sent (kept.Title) and the user it went under, made while the send
  // waited (from its start until it gave up on the answer, by the
  // printer's up-time) and held by no other row (kept.Others); see
  // unansweredJob. Found: kept.Found hears its id and its
  // mark, and it is followed as Follow with firstOnly does. Not found, or
  // the printer not answering, while unansweredGrace has not passed since
  // the send gave up on the answer: an error (ask again later). Not found after that, or a
  // printer that does not list its jobs or tell when it made them: an
  // error wrapping ErrEndedAtPrinter, "ipp <uri>: the printer took the
  // document without answering and ...; it may have printed". A printer
  // silent for followSilence since kept.SilentSince: the same.
  [[nodiscard]] base::Result<Resumed> FindUnanswered(const base::Context& ctx,
                                                     const std::string& uri, const KeptJob& kept);
  // The job FindUnanswered looks for: its id when the printer's list shows
  // it (nullopt: it does not), or that the printer restarted since the send
  // began (nothing of it is left there); an error when the list could not
  // be had (the printer did not answer, or does not list its jobs: the
  // latter wraps ErrEndedAtPrinter).
  [[nodiscard]] base::Result<UnansweredLook> LookForUnanswered(const base::Context& ctx,
                                                               const std::string& uri,
                                                               const KeptJob& kept);
  // One Get-Jobs of all the printer's jobs (which-jobs all) with their
  // job-id, job-name, time-at-creation, job-state and
  // job-originating-user-name (who sent it: ours is UserName()). An error when no IPP answer came
  // or its status is an error (then its statusError); one wrapping
  // ErrJobListUnread when the answer did not end within the jobList limit or
  // is too large to read.
  [[nodiscard]] base::Result<std::vector<ListedJob>> ListJobs(const base::Context& ctx,
                                                              const std::string& uri);
  // One Get-Job-Attributes of job id. An error only when no IPP answer came
  // (an error status is in the answer).
  [[nodiscard]] base::Result<PrinterJob> AskJob(const base::Context& ctx, const std::string& uri,
                                                int64_t id);
  // printer-state-reasons of the printer, "none" left out.
  [[nodiscard]] base::Result<std::vector<std::string>> PrinterReasons(const base::Context& ctx,
                                                                      const std::string& uri);
  // printer-up-time of the printer (seconds); nullopt when it gives none.
  [[nodiscard]] base::Result<std::optional<int64_t>> UpTime(const base::Context& ctx,
                                                            const std::string& uri);
  // printer-up-time and printer-current-time of the printer, each nullopt
  // when it gives none.
  [[nodiscard]] base::Result<PrinterClock> Clock(const base::Context& ctx, const std::string& uri);
  // Cancel-Job of job id. No error when the printer cancelled it, does not
  // know it, or says (Get-Job-Attributes) that it was cancelled or aborted
  // already; an error wrapping ErrPastCancelling (and ErrPrintedBeforeCancel
  // when the job completed there) when it answers that it
  // cannot cancel a job that is printing or printed; any other answer or
  // none is an error (try again later).
  [[nodiscard]] base::Status Cancel(const base::Context& ctx, const std::string& uri, int64_t id);
  // Cancel of kept.ID, first asking whether the job under that id is ours
  // (kept.Mark, kept.Title): one that is not is no error and is never sent
  // Cancel-Job. One the printer no longer knows (asked, or answering the
  // Cancel-Job) is an error wrapping ErrPastCancelling, "... it may have
  // printed before the cancel reached it", unless kept.Mark is a cut mark
  // (it never had the document). kept.CancelTook hears a Cancel-Job the
  // printer took.
  [[nodiscard]] base::Status Cancel(const base::Context& ctx, const std::string& uri,
                                    const KeptJob& kept);
  // Cancel of the job that a Print-Job still being sent (since
  // kept.SentSteady) made at the printer, which names it only in its
  // answer: Get-Jobs of our jobs not ended there, and of them the one our
  // send made (unnamedJob: our name and user, none that kept.Others holds,
  // the earliest made since then by the printer's up-time), if any; its
  // Cancel-Job taken, kept.CancelTook hears it. None found (or a printer
  // that cannot list its jobs) is an error wrapping ErrNotFoundAtPrinter.
  [[nodiscard]] base::Status CancelUnnamed(const base::Context& ctx, const std::string& uri,
                                           const KeptJob& kept);
  // Cancel of the job a send the printer never answered made
  // (kUnansweredJob), found as FindUnanswered finds it, then as Cancel
  // (kept). Nothing of it left there (the printer restarted since, or only
  // part of the document went out and no job shows it) is no error. A job
  // the list does not show while unansweredGrace has not passed since the
  // give-up is an error (ask again later); after that, or a printer that
  // does not list its jobs or tell when it made them, an error wrapping
  // ErrPastCancelling: it had the whole document and may have printed it.
  [[nodiscard]] base::Status CancelUnanswered(const base::Context& ctx, const std::string& uri,
                                              const KeptJob& kept);
  // One Get-Printer-Attributes request.
  [[nodiscard]] base::Result<Info> Identify(const base::Context& ctx, const std::string& uri);
  // Identify reduced to the capabilities.
  [[nodiscard]] base::Result<model::Caps> Probe(const base::Context& ctx, const std::string& uri);
  // One Get-Printer-Attributes request for printer-state and
  // printer-is-accepting-jobs: true when the printer is idle and does not
  // say that it refuses jobs. "ipp <uri>: no printer-state" when it leaves
  // the state out.
  [[nodiscard]] base::Result<bool> Ready(const base::Context& ctx, const std::string& uri);
  // One Get-Printer-Attributes request for printer-state and
  // printer-state-reasons. "ipp <uri>: no printer-state" when it leaves the
  // state out.
  [[nodiscard]] base::Result<Condition> StateOf(const base::Context& ctx, const std::string& uri);

  // The requesting-user-name of every request from now on (empty: kUser,
  // "tarnwick"). A printer keeps it as the owner of the jobs we send
  // (job-originating-user-name): it tells our jobs from other clients' and
  // from those of another server of ours (ServerUserName).
  void SetUserName(std::string name);
  [[nodiscard]] std::string UserName() const;

  // Whether the printer at this authority (host:port of its http address)
  // has asked for TLS; from then on every request to it goes over https.
  [[nodiscard]] bool Upgraded(std::string_view authority) const;
  // Closes the idle connections now.
  void CloseIdleConnections() const;

  struct Impl;

 private:
  // Print's end when the printer named job id (0: none) in an answer that
  // came before the whole document had gone (cut says why): the job is
  // kept (doc.Named) and marked cut (doc.Identified), then cancelled and
  // given back (doc.Accepted with 0). Always an error: the document was
  // not sent whole.
  // known: the job's mark, when the job is kept already (its id and that
  // mark stay); takenBack, when given, says whether the printer cancelled
  // it.
  [[nodiscard]] base::Status withdrawCut(const base::Context& ctx, const std::string& uri,
                                         const Doc& doc, int64_t id, const base::Error& cut,
                                         const JobMark* known = nullptr, bool* takenBack = nullptr);
  // Print of a produced document as Create-Job, then Send-Document: the
  // job-id goes to doc.Named with a cut mark (doc.Identified) before any
  // byte of the document, then, just before its first byte, a "sending"
  // mark (followed, see Follow), once the last byte has gone the mark it
  // is followed by (the printer holds the whole document, answered or not),
  // and with the printer's answer the id to doc.Accepted. A send that fails
  // before the first byte, or whose document could not be made, takes the
  // job back as withdrawCut does; one whose whole document went out and
  // got no answer is followed as any taken job; one that fails part way
  // asks the printer to cancel the job (also when ctx has ended: a stop,
  // within a few seconds; not when the printer took a cancel already) and
  // leaves it kept with its sending mark, to be followed.
  // nullopt when the printer will
  // not take the job so
  // (it refuses Create-Job, names no job, or refuses the document of a
  // job it then cancelled): send it with Print-Job.
  [[nodiscard]] std::optional<base::Status> createAndSend(const base::Context& ctx,
                                                          const std::string& uri, const Doc& doc,
                                                          bool gzip);
  // The end of Print once the printer has the whole of job id, marked
  // mark: with doc.Follow, Follow until it has ended there.
  [[nodiscard]] base::Status followTaken(const base::Context& ctx, const std::string& uri,
                                         const Doc& doc, int64_t id, const std::string& mark,
                                         base::MonoTime sentSteady);
  // What marks job id at the printer now (JobMark, ipp_internal.h); the
  // parts the printer does not tell stay unknown.
  [[nodiscard]] JobMark markOf(const base::Context& ctx, const std::string& uri, int64_t id);

  [[nodiscard]] std::string user() const;
  // What the printer answered to one Cancel-Job.
  enum class CancelAnswer { kNone, kTaken, kGone };
  // Cancel of job id, telling said (when given) whether the printer took
  // the Cancel-Job or no longer knew the job.
  [[nodiscard]] base::Status cancelJob(const base::Context& ctx, const std::string& uri, int64_t id,
                                       CancelAnswer* said);

  std::unique_ptr<Impl> impl_;
  Limits limits_;
};

// The requesting-user-name of this server's jobs: "tarnwick-" and the first
// 8 hex digits of the SHA-256 of its server id (the server_id setting),
// which no other server shares; "tarnwick" without one.
[[nodiscard]] std::string ServerUserName(std::string_view serverID);

// IPPClient::Default().Identify / Probe, for holders of function values.
[[nodiscard]] base::Result<Info> Identify(const base::Context& ctx, const std::string& uri);
[[nodiscard]] base::Result<model::Caps> Probe(const base::Context& ctx, const std::string& uri);

// The size written in a PWG self-describing media name (iso_a4_210x297mm,
// na_letter_8.5x11in), in millimetres rounded to hundredths; nullopt when the
// name gives none (no dimensions, custom_min/custom_max, units other than mm
// or in). Name is the whole name. There is no table of named sizes.
[[nodiscard]] std::optional<model::Media> ParseMedia(std::string_view name);

}  // namespace tarnwick::printers
