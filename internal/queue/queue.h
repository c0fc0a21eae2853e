// The one print job queue of the process.
//
// The queue owns the spool folder and, through the store, the job rows while
// they are in flight. Documents come in through SubmitIPP (the IPP print
// service) and SubmitOdoo (the Odoo pollers, synchronous); Run is the
// dispatcher that gives every printer with due jobs one worker thread, which
// prints that printer's jobs one after another in id order, converting each
// document as the printer needs and retrying passing failures 30 s later
// while the job is at most one hour old. A printer that says it is busy is
// not a failure: its worker waits until it is ready and sends it the same
// job again.
//
// Every print target has one exclusive lock ("p:<id>", or "raw:<host>:<port>"
// for a raw socket printer), taken by the workers and by SubmitOdoo, so one
// target never prints two jobs at once.
//
// Threads: New, Recover and the first Purge run before Run starts, on the
// application's thread, while nothing else uses the queue. SubmitIPP,
// CreateIPP, SubmitOdoo and Idle may then be called from any thread at any
// time, also concurrently. Run is called once; it returns when its context has ended
// and every worker has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/convert/convert.h"
#include "internal/model/job.h"
#include "internal/model/printer.h"
#include "internal/printers/backend.h"
#include "internal/queue/rules.h"
#include "internal/store/store.h"

namespace tarnwick::queue {

// SubmitOdoo could not have the target's lock in time; nothing was written,
// and the job may be handed out again later.
inline const base::Error ErrPrinterBusy = base::NewError("queue: printer busy");
// SubmitOdoo found the job's earlier copy still with the spooler or the
// printer (kept there when a stop or the end of the follow cut the wait
// short, or left by a crash), or with a worker that sends it again: the
// queue's worker follows it, and its outcome is reported when Odoo offers
// the job again.
inline const base::Error ErrHeldEarlier =
    base::NewError("queue: an earlier copy of the job is still with the printer");
// SubmitOdoo could not connect to the printer; nothing was written, and
// the job may be handed out again later, as for a busy printer.
inline const base::Error ErrPrinterAway = base::NewError("queue: printer cannot be reached");
// SubmitOdoo's time ran out before any of the document reached the printer,
// while it waited on something else (the renderer, a dial, the answer to a
// question): nothing is known of the printer, and the job is left for a
// later poll. What it waited for follows in the text. Once bytes of the
// document went out, the job keeps its row instead and is settled as the
// workers settle theirs.
inline const base::Error ErrOutOfTime = base::NewError("queue: the submission's time ran out");

// A sender's documents that have not printed yet fill its share of the
// spool (see ShareRule): its job is refused until some of them have printed,
// while other senders' jobs are still taken.
inline const base::Error ErrOverShare =
    base::NewError("queue: the sender's share of the spool is used up");

// Whether a SubmitOdoo error leaves the job for a later poll, unreported:
// a busy printer or one that cannot be reached, a copy still followed, a
// full disk (which frees again), a link over its share of the spool, or a
// submission whose time ran out while it waited.
[[nodiscard]] bool LeaveForLater(const base::Error& err);

// Turns a spooled document into what a printer takes. Returns the very path
// it was given when the printer takes the document unchanged; any other path
// is a new file that the queue deletes after the print attempt. Its errors
// are classed as permanent or passing by permanentConvert.
using Converter = std::function<base::Result<convert::Output>(
    const base::Context& ctx, const std::string& path, std::string_view format,
    const model::Caps& caps, const convert::Options& opts)>;

// The clock, the sleep and the periods; replaced as a whole by tests.
struct Timing {
  base::Clock now = base::Now;                            // the wall clock
  base::SleepFunc sleep = base::Sleep;                    // a cancellable sleep
  base::Duration pollEvery = std::chrono::seconds(2);     // dispatcher poll
  base::Duration sweepEvery = std::chrono::seconds(60);   // abort of stale created jobs
  base::Duration purgeEvery = std::chrono::hours(24);     // purge of old rows
  base::Duration odooTimeout = std::chrono::seconds(90);  // budget of one Odoo submission
  // How long an Odoo submission waits for the printer's outcome once the
  // printer (or the spooler) took the job; one still held then is left to
  // the workers, so that a printer that holds its job holds up no other
  // printer of the link.
  base::Duration odooFollow = std::chrono::seconds(5);
  // How long an Odoo send under way as its poller ends (a stop) may go on
  // until its printer has the whole document; what is left then is cut.
  base::Duration odooStopGrace = kSendsGrace;
  // Cancelled jobs whose spooler copy was not taken back yet are tried
  // again this often (on the steady clock, whatever now and sleep say).
  base::Duration withdrawEvery = std::chrono::seconds(30);
  // A failed attempt that may pass is tried again this much later; while a
  // printer cannot be reached, its other jobs wait as long.
  base::Duration retryDelay = kRetryDelay;
  // A printer that cannot be reached is asked this often (on sleep) whether
  // it answers again, when its backend can tell: once it does, its jobs go
  // at once, in the order taken, rather than at its retry time.
  base::Duration awayAskEvery = std::chrono::seconds(2);
  // The clock of the busy waits: steady, so that a step of the wall clock
  // neither stretches nor cuts them.
  std::function<base::MonoTime()> mono = [] { return std::chrono::steady_clock::now(); };
  // A printer's condition (PrinterCondition) is asked of it again when it
  // is wanted and the last answer is this old (a phone's print dialog
  // asks every second or two, and a paper tray filled must reach it in
  // seconds), and while nobody asks for it, never...
  base::Duration conditionEvery = std::chrono::seconds(3);
  // ...and once its jobs showed it changed (its reasons while it holds a
  // job, a failed connection, a finished job), already this long after
  // the last question.
  base::Duration conditionSoonest = std::chrono::seconds(1);
  // A printer nothing is known of yet that has not answered its first
  // question after this long is told as not answering (a printer that
  // answers answers in well under a second); its answer corrects that.
  base::Duration conditionSilent = std::chrono::seconds(2);
  // How long Condition waits for the first answer of a printer nothing is
  // known of yet; a slower printer's answer is there for the next call. A
  // printer that has answered before is never waited for.
  base::Duration conditionWait = std::chrono::milliseconds(200);
};

// What a printer last said of itself, for those who show it (the phones'
// Get-Printer-Attributes).
struct PrinterCondition {
  // Whether anything is known: the printer told its state, or could not
  // be reached. Printers that cannot tell (raw sockets, the system's
  // spooler) are never known.
  bool Known = false;
  // It says it is stopped, or it could not be reached.
  bool Stopped = false;
  // Its printer-state-reasons ("media-empty-error"), "none" left out;
  // printers::kOfflineReport when it could not be reached. Keywords only
  // (a-z, 0-9, "-", "_", "."), at most 16 of them.
  std::vector<std::string> Reasons;
  // The printer-state it said (3 idle, 4 processing, 5 stopped); 0 when
  // it said none.
  int32_t State = 0;
  bool operator==(const PrinterCondition&) const = default;
};

// Whose documents a share of the spool counts: a device's IPP jobs, or an
// Odoo link's jobs (DeviceID 0).
struct SpoolOwner {
  int64_t DeviceID = 0;
  int64_t OdooLinkID = 0;
  auto operator<=>(const SpoolOwner&) const = default;
};
[[nodiscard]] SpoolOwner OwnerOf(const model::Job& job);

// How much of the spool disk the documents of one sender that have not
// printed yet may hold, so that one device that floods the server cannot
// fill the disk for everyone. The room of the spool is the disk's free
// space and what every such document holds.
struct ShareRule {
  // A sender may always hold this much, as long as the reserve stays...
  int64_t Floor = int64_t{256} << 20;
  // ...and more when this part of the room is more (room / Part)...
  int64_t Part = 4;
  // ...but never so much that less than this part of the disk's size
  // (size / Reserve) is left of the room for the other senders. That part
  // is also kept free for the whole spool (see ReserveOf): however many
  // senders fill the disk at once, they stop short of it, and only the
  // jobs of senders that hold little go into it. 0: no reserve.
  int64_t Reserve = 8;
};
// The share of one sender, in bytes; never negative.
[[nodiscard]] int64_t ShareOf(const ShareRule& rule, int64_t diskSize, int64_t room);
// What the disk keeps free for the whole spool, however many senders fill
// it at once (size / Reserve)...
[[nodiscard]] int64_t ReserveOf(const ShareRule& rule, int64_t diskSize);
// ...for the jobs of senders that hold at most this much with them (an
// eighth of the reserve): a shop's other phones keep printing.
[[nodiscard]] int64_t LittleOf(const ShareRule& rule, int64_t diskSize);

// One sender's use of the spool.
struct SpoolShare {
  SpoolOwner Owner;
  int64_t Held = 0;   // bytes of its documents that have not printed yet
  int64_t Share = 0;  // what it may hold now
  // Its last job was refused for its share, and none of its documents has
  // left the spool since; or it holds its whole share.
  bool Over = false;
};

// Job error texts written by the queue (the admin UI shows them).
inline constexpr std::string_view kErrUploadFailed = "upload failed";
inline constexpr std::string_view kErrInterruptedUpload = "interrupted upload";
inline constexpr std::string_view kErrInterruptedPrinting =
    "interrupted: the server stopped while printing";
inline constexpr std::string_view kErrNoDocument = model::kErrNoDocument;
inline constexpr std::string_view kErrPrinterGone = "printer no longer exists";
inline constexpr std::string_view kErrCancelTooLate =
    "canceled too late: the printer had the job already; it may have printed";
inline constexpr std::string_view kErrGoneAfterPrinting =
    "interrupted: the document was gone after printing began; it may have printed";
inline constexpr std::string_view kErrInterruptedHeld =
    "interrupted: the server stopped while the printer held the job; it may have printed";
// A job another version of the server left in a state, or with a job kept
// at the printer in a form, that this version does not know (a rollback, a
// downgrade): what it meant is not known here, so it may have printed, and
// it is never sent again on a guess.
inline constexpr std::string_view kErrUnknownState =
    "interrupted: another version of Tarnwick left the job in a state this version does not "
    "know; it may have printed";
inline constexpr std::string_view kErrUnknownKept =
    "interrupted: another version of Tarnwick left the job at the printer in a form this version "
    "does not know; it may have printed";
// A job that the printer held when the server went back to the version
// before this one (an update's rollback), in a form that version would
// misread (SettleForEarlier): it may have printed, and that version must
// not send it again nor call it printed.
inline constexpr std::string_view kErrRolledBack =
    "interrupted: the server went back to an earlier version while the printer held the job; it "
    "may have printed";
inline constexpr std::string_view kErrRolledBackSending =
    "interrupted: the server went back to an earlier version while the document was still being "
    "sent to the printer; it may have printed in part";
inline constexpr std::string_view kErrRolledBackCancel =
    "canceled too late: the server went back to an earlier version before the cancel reached the "
    "printer; it may have printed";
inline constexpr std::string_view kErrCrashedWhileHeld =
    "interrupted: the server stopped again and again while the printer held the job; it may "
    "have printed";

class Queue {
 public:
  // The queue over the store (which must outlive it) and the spool folder
  // (which must exist). backendFor gives a fresh backend for each attempt.
  // A null logger means the process's default logger at each record.
  [[nodiscard]] static std::unique_ptr<Queue> New(store::Store& st, std::string spool,
                                                  Converter conv,
                                                  printers::BackendFactory backendFor,
                                                  std::shared_ptr<base::log::Logger> log,
                                                  Timing timing = {}, ShareRule shares = {});
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Waits for any worker still running (Run has normally joined them).
  ~Queue();

  // Spools a document from the IPP print service. job.ID is 0 for a new job
  // (the row is created only once the whole document has arrived), or the
  // id of a job the caller has already moved to receiving. The job's other
  // fields are stored as given. On success the job is pending and due now
  // and its id is returned. Errors: "queue: spool: ...", "queue: read
  // document: ..." (wrapping the reader's error), "queue: create job: ...",
  // "queue: update job: ..."; no file is left behind, a row this call made
  // is failed with "upload failed", and a job that came with an id is left
  // for the caller. ctx is not consulted: the reader alone ends the upload.
  // A document that does not fit the device's share of the spool is
  // refused with an error wrapping ErrOverShare: before any byte is read
  // when the share is used up, else as soon as the bytes read pass it. A
  // device with nothing waiting may always send one document. A device
  // that holds more than little is refused so too where its document would
  // reach into the disk's reserve (a device that held nothing: with
  // base::ErrNoSpace). The device's jobs waiting for their document count.
  [[nodiscard]] base::Result<int64_t> SubmitIPP(const base::Context& ctx, model::Job job,
                                                base::io::Reader& doc);

  // Creates the row of an IPP job that waits for its document (Create-Job):
  // state created, no document; its id. Such jobs count against their
  // device's share of the spool: at most kCreatedPerSender of them at once,
  // each for kCreatedRowBytes, and none into the disk's reserve unless the
  // device holds little; past that an error wrapping ErrOverShare (or
  // base::ErrNoSpace for a disk the reserve is reached on, by a device
  // that holds nothing), and no row. "queue: create job: ..." for the
  // store's errors. Any thread.
  [[nodiscard]] base::Result<int64_t> CreateIPP(model::Job job);

  // Takes back from the spooler or the printer what an attempt of job jobID
  // left there, once the job has been cancelled (failed "canceled"): a job
  // a stop put back to pending with its spooler id kept, or one cancelled
  // while it printed. An attempt that prints the job now is ended instead,
  // and its worker takes the copy back and goes on with the printer's next
  // job. Nothing to do for any other job.
  // Store and backend errors are returned; the id is forgotten once the
  // spooler or printer has answered that the job is cancelled or gone, and
  // kept otherwise, so that Run tries again at every withdrawEvery and at
  // its start. One the printer answers is past cancelling keeps the id no
  // longer, and its error says "canceled too late: ...".
  [[nodiscard]] base::Status WithdrawCancelled(const base::Context& ctx, int64_t jobID);
  // WithdrawCancelled for whoever cancelled the job and waits for its
  // answer: then, while ctx lasts, waits until no attempt and no other
  // withdraw works on the job any more (the worker of an attempt the cancel
  // ended takes the copy back itself), so that the job's row tells how the
  // cancel ended: done where the printer had printed the job before the
  // cancel reached it. Holds no lock and no place of the printer's while
  // it waits; an attempt or withdraw that outlasts ctx goes on without it.
  // Errors as WithdrawCancelled's. Any thread.
  [[nodiscard]] base::Status SettleCancelled(const base::Context& ctx, int64_t jobID);

  // Start-up clean-up, before Run: jobs left printing by a stopped server
  // go back to pending (or fail, see the rules in recover.cpp; one whose
  // document the spooler holds goes back to pending to be followed, never
  // sent twice), interrupted uploads and stale created jobs fail, and the
  // spool folder keeps only the documents of pending jobs. Its writes use
  // the store's reserve on a full disk; a job they still cannot write keeps
  // its state and is recovered at a later sweep, so that a full disk does
  // not stop a start. The first other store error is returned as it is.
  [[nodiscard]] base::Status Recover();

  // Before the version before this one starts on the store (an update's
  // rollback): every job whose kept job at the printer that version would
  // misread (printers::EarlierReadsKept) is put in a form it reads right.
  // A pending or printing one fails as one that may have printed
  // (kErrRolledBack, kErrRolledBackSending where only part of the
  // document may have reached the printer), with its document and kept job gone, so that it is
  // neither sent again nor called printed; a cancelled one that keeps no job-id of the printer
  // keeps its cancel as too late (kErrRolledBackCancel), so that no other client's job is cancelled
  // for it. Each write stands alone; the first store error is returned after the rest were tried.
  // Run once the queue has stopped (Run returned), never beside it.
  [[nodiscard]] base::Status SettleForEarlier();

  // Deletes job rows created more than 90 days before now (whatever their
  // state) with their spool files, a batch at a time, and clears spent
  // enrollment blobs. On a disk too full for the deletes the store's
  // reserve is given back for them.
  // "queue: purge jobs: ...", "queue: wipe enroll blobs: ...".
  [[nodiscard]] base::Status Purge(base::Time now);

  // The server's stop has begun: from now on no job is claimed and no send
  // begins (an attempt that has not reached its printer yet is put back as
  // it was), while the sends under way go on, for WaitForSends. Uploads are
  // still spooled. Any thread; Run's context ends the queue as before.
  void BeginStop();
  // Waits, while ctx lasts, until no send is under way: every attempt that
  // sends a document has ended, or its printer has taken the whole
  // document (such a job is followed again at the next start). Logs what
  // it waits for while it waits. Any thread, after BeginStop.
  void WaitForSends(const base::Context& ctx);

  // The dispatcher: purges at once and every purgeEvery, aborts stale
  // created jobs every sweepEvery, and dispatches due jobs at once, every
  // pollEvery and on every wake-up from an upload. A thread of its own
  // withdraws what cancelled jobs left with a spooler, at once and every
  // withdrawEvery. Returns when ctx has ended and every worker has ended.
  void Run(const base::Context& ctx);

  // Whether no print work runs or is due: no worker (but those that wait
  // for a busy printer), no held target lock, no job printing, receiving or
  // created, and no pending job whose next try is not after now, with a
  // printer that is not being waited for.
  [[nodiscard]] base::Result<bool> Idle();

  // Prints one Odoo job while the caller waits. job carries OdooLinkID,
  // OdooJobID, Title, Format, Copies and either Raw or PrinterID; the queue
  // fills in the rest. The lock wait ends at batchDeadline (zero: none) and
  // within odooTimeout: ErrPrinterBusy, no row written. Otherwise the job is
  // recorded and ended done (no error: the printer completed it, or took it
  // when it cannot tell of its jobs) or failed (the returned error, whose
  // text is stored; a printer that aborted or cancelled the job gives its
  // reasons). A printer that says it is busy is sent the job again when it
  // is ready, up to 5 s before the budget ends or batchDeadline if that
  // comes first, and still busy then gives ErrPrinterBusy; one that cannot
  // be connected to gives ErrPrinterAway at once. In both cases the job's
  // row and document are removed, so that Odoo offers the job again. A job
  // the printer still holds odooFollow after it took it goes to the
  // workers: ErrHeldEarlier, reported when Odoo offers it again (see
  // earlierCopy).
  [[nodiscard]] base::Status SubmitOdoo(const base::Context& ctx, model::Job job,
                                        std::string_view doc, base::Time batchDeadline);

  // Every sender that holds documents in the spool, has uploads under way
  // or was refused for its share, in owner order.
  [[nodiscard]] base::Result<std::vector<SpoolShare>> SpoolShares();

  // The document path of a job: the spool folder and "<id>.in".
  [[nodiscard]] std::string spoolPath(int64_t id) const;

  // What printer p last said of its condition. When that is older than
  // conditionEvery (conditionSoonest after the queue saw it change), or p
  // differs from the row it was asked for, the printer is asked again on
  // the askers' threads that Run starts, one question per printer at a
  // time. The call returns what the printer said before at once; only
  // while nothing is known of p's row yet does it wait, up to
  // conditionWait. Outside Run nothing is asked. Any thread.
  [[nodiscard]] PrinterCondition Condition(const model::Printer& p);
  // Condition of each of ps, in their order, with one wait of at most
  // conditionWait for all of them.
  [[nodiscard]] std::vector<PrinterCondition> Conditions(const std::vector<model::Printer>& ps);

 private:
  friend class QueueTestPeer;
  class slot;
  class lockHold;
  class upload;
  struct roomView;
  enum class misfit;
  struct prepared;
  struct keptDoc;

  Queue(store::Store& st, std::string spool, Converter conv, printers::BackendFactory backendFor,
        std::shared_ptr<base::log::Logger> log, Timing timing, ShareRule shares);

  // spool shares (share.cpp)
  // The spool's room and what owner holds of it, in-flight uploads too.
  base::Result<roomView> roomFor(const SpoolOwner& owner);
  // The refusal of more bytes (0: before any was read) for owner, which
  // holds room.held without them.
  base::Error refuse(const SpoolOwner& owner, const roomView& room, int64_t more, misfit why);
  // Whether more bytes of the sender whose room this is fit now.
  static misfit fits(const roomView& room, int64_t more);
  // The free space a write must leave (see share.cpp).
  static int64_t lineOf(int64_t reserve, int64_t little, int64_t journal, int64_t held, bool alone);
  // Nullopt when owner may spool size more bytes now (or the disk cannot
  // be looked at); else the refusal.
  std::optional<base::Error> admit(const SpoolOwner& owner, int64_t size);

  // intake and clean-up (intake.cpp, recover.cpp)
  base::Result<bool> finish(int64_t id, const std::vector<std::string_view>& from,
                            std::string_view msg);
  // Recover's step for one job found printing or receiving.
  base::Status recoverJob(model::Job job, base::Time now);
  // recoverJob again of the jobs a full disk kept Recover from; Run's
  // thread.
  void recoverLeft();
  base::Status abortStale(base::Time now);
  base::Status sweepSpool();
  // Runs a clean-up or outcome write; when the disk is too full for it,
  // gives the store's reserve back and runs it once more. The reserve is
  // written again by keepReserve once there is room.
  template <typename F>
  auto spare(F&& write) -> decltype(write());
  void keepReserve();
  void signal();

  // dispatcher and workers (dispatch.cpp)
  void dispatch(const base::Context& ctx);
  void worker(const base::Context& ctx, int64_t printerID);
  // One turn of the job at its printer. The printer it was sent to when
  // that printer said it is busy: the job is pending again, no attempt
  // counted, and the worker waits for the printer before sending it again.
  // Otherwise nullopt: the job was settled, put back, or moved on meanwhile.
  base::Result<std::optional<model::Printer>> process(const base::Context& ctx, model::Job job);
  // process once the attempt is registered: actx is the attempt's own
  // context (ended by a cancel), ctx the worker's.
  base::Result<std::optional<model::Printer>> attempt(const base::Context& ctx,
                                                      const base::Context& actx, model::Job job);
  // Notes that job's attempt begins to send its document (on) or no longer
  // sends it; false, and nothing noted, when a send is to begin after the
  // stop began.
  bool noteSending(int64_t jobID, bool on);
  // noteSending(job, true) for a worker's send that begins, with count
  // one more of the job's attempts (which the owner reads as its sends: a
  // follow of a job the printer holds is none, a send again after the
  // printer lost it is one); false when it must not begin (the stop began).
  bool beginSend(model::Job& job, bool count);
  // Whether the printer waits to be tried again at now (REQUIRES: mu_ held).
  [[nodiscard]] bool awayAt(int64_t printerID, base::Time now);
  // The printer could not be reached: none of its jobs goes before until,
  // in memory and in the store (so also after a restart).
  void markAway(int64_t printerID, base::Time until);
  // The wait of the worker of a printer that cannot be reached: it asks the
  // printer every awayAskEvery whether it answers, and once it does, makes
  // the jobs that waited for it due at once. True when the worker is to look
  // for due jobs again (the printer answered, its retry time passed, its
  // row is gone); false when ctx ended or none of its jobs is pending.
  bool waitAway(const base::Context& ctx, int64_t printerID);
  // What SubmitOdoo answers instead of printing while the printer's queued
  // jobs go first: it cannot be reached, or the jobs that waited for it
  // print now. Nullopt: the Odoo job may print.
  std::optional<base::Error> queuedFirst(int64_t printerID);
  // The jobs of the printer that are due now go before any Odoo job, up
  // to the last of them (see back_); none: nothing is held back.
  void queuedGoFirst(int64_t printerID);
  // The job no longer waits at its printer (it prints, or its attempt
  // ended): the jobs queued meanwhile go first.
  void endWaiting(int64_t printerID, int64_t jobID);
  // Writes the job back as pending (retrying a full disk, as an outcome).
  base::Status putBack(const base::Context& ctx, model::Job job);

  // one attempt (attempt.cpp)
  base::Result<lockHold> lock(const base::Context& ctx, const model::Printer& p);
  // stream: the backend takes a document made as it is sent
  // (Backend::Streams), so a conversion leaves no file behind.
  base::Result<prepared> prepare(const base::Context& ctx, const model::Job& job,
                                 const model::Printer& p, bool stream, bool& permanent);
  base::Error printOnce(const base::Context& ctx, model::Job& job, const model::Printer& p,
                        bool& permanent);
  base::Status settle(const base::Context& ctx, model::Job job, const base::Error& err, bool retry);
  // The pause after the printer's pauses-th busy answer in a row, ended at
  // until (zero: none), early when the printer, seen printing during the
  // pause, says it is ready, and with watchRow early when the printer's row
  // is no longer p. False when ctx ended first.
  // A printer that answered that it is still busy when the pause ends is
  // not sent the document: the pause goes on, the next one longer.
  bool waitBusy(const base::Context& ctx, const model::Printer& p, int pauses, base::Time until,
                bool watchRow);
  // The document prepared for job's send that the printer p answered busy,
  // kept for its next send to p (nullopt: none, or for another printer).
  std::optional<prepared> takePrepared(int64_t jobID, const model::Printer& p);
  void keepPrepared(int64_t jobID, const model::Printer& p, prepared doc);
  // Deletes a kept document: the job ended, or the server stops.
  void dropPrepared(int64_t jobID);
  // Takes the kept document of the job out of kept_ (null: none).
  std::shared_ptr<keptDoc> detachKept(int64_t jobID);
  void dropAllPrepared();

  // the job a spooler holds (follow.cpp)
  // A fresh backend for the printer; "queue: no backends" without a factory.
  [[nodiscard]] base::Result<std::unique_ptr<printers::Backend>> backendOf(const model::Printer& p);
  base::Error resume(const base::Context& ctx, model::Job& job, const model::Printer& p,
                     bool& printed);
  // Keeps the id of the spooler's or printer's job on the job, in memory
  // first: the row's own write may fail (a full disk), and then the id goes
  // with the attempt's outcome, which is written whole and retried. Always
  // true: the id is kept.
  bool keepSpoolerJob(model::Job& job, int64_t id);
  // The same for what marks that job (Doc::Identified).
  void keepSpoolerMark(model::Job& job, std::string_view mark);
  // Keeps in job's row, before the first byte of a send the printer has not
  // named yet, the job to look for at the printer (Doc::Sending): id
  // printers::kUnansweredJob with mark, in one write. Only the row: the
  // send's Accepted that always follows writes what it came to.
  void keepSending(const model::Job& job, std::string_view mark);
  // Forgets the spooler's job of a job that is to be sent again.
  void forgetSpoolerJob(model::Job& job);
  // The printer lost the send it had taken (why): the spooler's job is
  // forgotten and the loss counted on the job (Job::LostSends). Nil when
  // the job may be sent again; after the last of kLostSends the error
  // that fails it (wrapping errLostTooOften, permanent).
  base::Error lostSend(model::Job& job, const base::Error& why);
  // The kept job as the backend is told of it.
  [[nodiscard]] printers::KeptJob keptOf(model::Job& job);
  // The printer's jobs that rows other than job's hold or had of late
  // (KeptJob::Others).
  [[nodiscard]] std::vector<int64_t> othersAt(const model::Job& job);
  // Notes that job lets go of the printer's job it held.
  void letGo(const model::Job& job);
  // Cancels at the printer the job whose attempt (begun at since) a cancel
  // is about to end: by the id the printer gave, else, for a printer sent
  // a document as it is made, the job it made since. Best effort, within
  // kCancelFirstLimit; never holding mu_. taken (when set) hears that the
  // printer took the Cancel-Job of that very job. Whether the cancel went
  // through.
  bool cancelAtPrinter(const base::Context& ctx, const model::Job& job, base::MonoTime since,
                       const std::shared_ptr<printers::CancelTaken>& taken);
  // Notes the printer's reasons on the printing job while the printer holds
  // it ("waiting at the printer: ..."), when they changed; none clears it.
  void showWaiting(model::Job& job, std::string_view reasons);
  // WithdrawCancelled of every cancelled job that keeps a spooler id.
  void withdrawAll(const base::Context& ctx);
  base::Status writeOutcome(const base::Context& ctx, const model::Job& job);

  // Odoo submissions (odoo.cpp)
  base::Result<model::Printer> odooPrinter(const model::Job& job);
  // Called once readyForOdoo let the job go. A printer that answers busy
  // is sent it again until busyUntil; still busy then, the error wraps
  // ErrPrinterBusy. One that cannot be connected to gives an error wrapping
  // ErrPrinterAway. held is set when a job the printer or the spooler took
  // may print yet: the wait for its outcome was cut short (odooFollow
  // passed, or ctx ended), or the send failed, not for good, without
  // taking it back, or the document went out and the printer never
  // answered (the id kept is printers::kUnansweredJob: its worker looks
  // for the job in the printer's list). Part of a document that went to a
  // printer that keeps no job list (a raw socket) fails the job, saying it
  // may have printed.
  base::Error printOdoo(const base::Context& ctx, model::Job& job, std::string_view doc,
                        const model::Printer& p, base::Time busyUntil, bool& held);
  // Nullopt when printer p can be sent the job now, as far as it tells
  // (or cannot tell); else why the job is left for a later poll: an error
  // wrapping ErrPrinterAway when it cannot be connected to, ErrPrinterBusy
  // when it still says it is busy at busyUntil. Writes nothing.
  std::optional<base::Error> readyForOdoo(const base::Context& ctx, const model::Printer& p,
                                          base::Time busyUntil);
  // What an earlier row of the same Odoo job decides: nullopt when the job
  // is to be printed now; else the result to return (no error: it printed;
  // an earlier failure Odoo was not told of is returned as that row's
  // error).
  std::optional<base::Status> earlierCopy(const model::Job& job);
  // Hands a job the spooler kept past the end of the submission's wait to
  // the workers, which follow it.
  void handOver(const base::Context& ctx, model::Job job);

  // printers' conditions (condition.cpp)
  // Starts the askers' threads, each running askConditions until ctx ends.
  void startConditionAskers(const base::Context& ctx);
  // Asks the printers Condition wants, until ctx ends.
  void askConditions(const base::Context& ctx);
  // No asker is left: nothing is asked any more. REQUIRES: condMu_ held.
  void stopAskingLocked();
  // The queue saw something of the printer that may have changed its
  // condition: it is asked again from conditionSoonest on.
  void conditionChanged(int64_t printerID);

  void logError(std::string_view msg, base::log::Attrs attrs);
  void logInfo(std::string_view msg, base::log::Attrs attrs);
  void logWarn(std::string_view msg, base::log::Attrs attrs);

  // Constant after construction.
  store::Store* const st_;
  const std::string spool_;
  const Converter conv_;
  const printers::BackendFactory backendFor_;
  const std::shared_ptr<base::log::Logger> log_;
  const Timing timing_;
  const ShareRule shares_;

  // The wake signal: at most one pending wake-up for the dispatcher.
  std::mutex wakeMu_;  // guards wakePending_
  std::condition_variable wakeCv_;
  bool wakePending_ = false;

  // guards workers_, kick_, pausing_, locks_, attempts_, withdrawing_, settling_, away_,
  // back_ and waitingAt_
  std::mutex mu_;
  std::map<int64_t, bool> workers_;  // printers with a running worker
  std::map<int64_t, bool> kick_;     // printers whose worker must look again before it ends
  std::map<int64_t, bool> pausing_;  // printers whose worker waits for them to be ready
  std::map<std::string, std::shared_ptr<slot>> locks_;  // per-target locks, never removed
  // The attempts under way, by job id: what ends one, and whether a cancel
  // ended it.
  struct running {
    base::CancelFunc stop;
    bool cancelled = false;
    // When the attempt began, on the steady clock: a job the printer has
    // not named yet was made since.
    base::MonoTime since{};
    // Set once the printer has taken the cancel, before stop.
    std::shared_ptr<printers::CancelTaken> taken;
    // Its document is being sent: from the backend's Print until the
    // printer has taken all of it (Doc::Accepted) or the send has ended.
    bool sending = false;
    // The cancel that ended it is being told to the printer.
    bool telling = false;
  };
  std::map<int64_t, running> attempts_;  // guarded by mu_
  // Set by BeginStop: no job is claimed and no send begins.
  std::atomic<bool> stopping_{false};
  // Signalled (with mu_) whenever an attempt's send ends: WaitForSends
  // waits on it.
  std::condition_variable sendsCv_;
  // Cancelled jobs whose copy at the printer is being taken back: the
  // worker whose attempt a cancel ended and the periodic withdraw can both
  // come for one job, and the printer is asked once.
  std::set<int64_t> withdrawing_;  // guarded by mu_
  // Jobs whose attempt a cancel ended and whose worker has not yet taken
  // their copy back.
  std::set<int64_t> settling_;  // guarded by mu_
  // Signalled (with mu_) whenever an attempt a cancel ended, a withdraw, or
  // the tell of a cancel to the printer comes to its end: SettleCancelled
  // and a second withdraw of an attempt being ended wait on it.
  std::condition_variable settledCv_;
  // Printers that could not be reached, and when their jobs are tried
  // again: none of them is sent before, so that they go in order then.
  std::map<int64_t, base::Time> away_;  // guarded by mu_
  // Printers back from away (or from holding a job there) whose worker
  // still prints the jobs that waited for them, with the id of the last of
  // those; an Odoo job for them is left for a later poll meanwhile, but
  // not behind the jobs taken since.
  std::map<int64_t, int64_t> back_;  // guarded by mu_
  // Printers (or their spoolers) that hold one of our jobs waiting there
  // (out of paper, not connecting to the device), with that job and what
  // holds it: an Odoo job for them is left for a later poll at once.
  struct heldAt {
    int64_t job = 0;
    std::string reasons;
  };
  std::map<int64_t, heldAt> waitingAt_;  // guarded by mu_

  std::mutex keptMu_;                                 // guards kept_, silent_ and had_
  std::map<int64_t, std::shared_ptr<keptDoc>> kept_;  // by job id
  // Since when the printer has not answered about a job its Resume asked
  // after (steady clock), by job id; gone once it answers.
  std::map<int64_t, base::MonoTime> silent_;
  // The printer's jobs that rows held and let go of (printed, taken back,
  // to be sent again), by printer id, with when: for a while another send's
  // search must not take one of them for its own.
  struct hadJob {
    int64_t id;
    base::MonoTime at;
  };
  std::map<int64_t, std::vector<hadJob>> had_;

  std::mutex shareMu_;  // guards inflight_, refused_ and unwritten_
  // Bytes that uploads took for their share and have not written yet.
  int64_t unwritten_ = 0;
  // Held while a job waiting for its document is counted and created.
  std::mutex createMu_;
  // Bytes of uploads under way, by sender.
  std::map<SpoolOwner, int64_t> inflight_;
  // Senders whose last document was refused for their share, with what the
  // store counted for them then.
  std::map<SpoolOwner, int64_t> refused_;

  // Printers' conditions, by printer id.
  struct condEntry {
    model::Printer asked;                     // the row the condition was asked for
    PrinterCondition cond;                    // what it said
    std::optional<base::MonoTime> askedAt;    // when its last question ended
    bool changed = false;                     // the queue saw it change since
    bool asking = false;                      // a question is wanted or under way
    std::optional<base::MonoTime> startedAt;  // when the question under way began
  };
  std::mutex condMu_;  // guards conds_, condWanted_ and condAskers_
  std::condition_variable condCv_;
  std::map<int64_t, condEntry> conds_;
  std::vector<model::Printer> condWanted_;  // to be asked, in order
  int condAskers_ = 0;                      // askConditions threads running (or about to)

  base::ThreadGroup wg_;  // the running workers

  // Jobs a full disk kept Recover from ending or putting back: Recover's,
  // then Run's thread only.
  std::vector<int64_t> unrecovered_;
};

template <typename F>
auto Queue::spare(F&& write) -> decltype(write()) {
  auto r = write();
  if (r || !base::Is(r.error(), base::ErrNoSpace)) return r;
  // A full disk must not stop what frees it: SQLite needs room in its
  // journal to delete or change a row, and the reserve is that room.
  if (!st_->GiveBackReserve()) return r;
  logWarn("queue: disk full: the store's reserve is given back for the clean-up", {});
  return write();
}

// The pure rules of an attempt, shared by the workers and SubmitOdoo.

// The lock key of a print target: "p:<id>", or for kind raw
// "raw:<host>:<port>" with an IPv6 host in brackets.
[[nodiscard]] std::string lockKey(const model::Printer& p);
// Whether a colour mode asks for grey: it holds "monochrome" or "bi-level".
[[nodiscard]] bool grayMode(std::string_view colorMode);
// The conversion options a job asks for.
[[nodiscard]] convert::Options optionsFor(const model::Job& job);
// The backend's document for a job, before any conversion.
[[nodiscard]] printers::Doc docFor(const model::Job& job);
// Whether a conversion error means no retry can help.
[[nodiscard]] bool permanentConvert(const base::Error& err);
// Wrapped by the error of a job whose sends the printer lost kLostSends
// times: it is not sent again.
[[nodiscard]] const base::Error& errLostTooOften();
// The error of an attempt whose send was to begin after the server's stop
// began: nothing went to the printer, and the job is put back as it was.
[[nodiscard]] const base::Error& errStopBegun();
// Whether a print error is a failed connection (SubmitOdoo leaves its job
// for a later poll).
[[nodiscard]] bool connectError(const base::Error& err);

}  // namespace tarnwick::queue
