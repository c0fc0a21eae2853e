// Internal to the package (and its tests): the steps of the IPP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/ippwire/ippwire.h"
#include "internal/model/printer.h"
#include "internal/printers/backend.h"
#include "internal/printers/busy.h"
#include "internal/printers/ipp.h"

namespace tarnwick::printers {

// The requesting-user-name of a client that was given none of its own
// (IPPClient::SetUserName), and of every release before they had one.
inline constexpr std::string_view kUser = "tarnwick";

// The backend of printers of kind ipp: one Print-Job per attempt; Ready asks
// the printer's state.
class ippBackend final : public Backend, public StateReporter {
 public:
  // client: nullptr for IPPClient::Default().
  explicit ippBackend(std::string uri, IPPClient* client = nullptr)
      : uri_(std::move(uri)), client_(client) {}
  [[nodiscard]] base::Status Print(const base::Context& ctx, const Doc& doc) override;
  [[nodiscard]] bool Streams() const override { return true; }
  [[nodiscard]] base::Result<Resumed> Resume(const base::Context& ctx,
                                             const KeptJob& kept) override;
  [[nodiscard]] base::Status Withdraw(const base::Context& ctx, int64_t id) override;
  [[nodiscard]] base::Status WithdrawKept(const base::Context& ctx, const KeptJob& kept) override;
  [[nodiscard]] base::Result<bool> Ready(const base::Context& ctx) override;
  [[nodiscard]] base::Result<Condition> StateOf(const base::Context& ctx) override;
  [[nodiscard]] const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
  IPPClient* client_;
};

// What one answer of a printer about a followed job means.
enum class FollowStep {
  kWait,      // not ended there yet (pending, held, processing, stopped)
  kAskLater,  // the printer is busy or its service unavailable for now
  kDone,      // completed, or the printer cannot tell (no such operation, no state)
  kEnded,     // cancelled or aborted there
  kNotFound,  // the printer does not know the job (any more)
};
[[nodiscard]] FollowStep followStep(const PrinterJob& answer);
// This machine's own clock across a crash of the server: its boot id and
// the time since it booted (CLOCK_BOOTTIME, which counts a suspend and
// never steps). Both run on while the server is down and restarts; a
// reboot gives a new boot id.
struct HostClock {
  std::string BootID;                  // empty when not known
  std::optional<int64_t> SinceBootMs;  // milliseconds since the boot
};
// This machine's clock now. The boot id is read once from
// /proc/sys/kernel/random/boot_id; the environment's TARNWICK_BOOT_ID, when
// set, stands for it (for tests only: a start of the server under another
// one plays a reboot of the machine).
[[nodiscard]] HostClock hostClock();

// What marks a printer's job, noted when the printer has taken it: printers
// number their jobs afresh after a restart, and a later job (another
// client's, or our next) can take the id. It also keeps the clocks that
// tell later whether the printer restarted since, also after a crash of
// the server.
struct JobMark {
  std::string UUID;                 // job-uuid, when the printer gives one
  std::optional<int64_t> Created;   // time-at-creation
  std::optional<int64_t> UpAtSend;  // the printer's up-time when it had just taken the job
  // The printer's own clock then (printer-current-time, Unix seconds) and
  // when it booted by that clock (printer-current-time - printer-up-time).
  std::optional<int64_t> PrinterTime{};
  std::optional<int64_t> PrinterBoot{};
  // This machine's clock once the printer had answered (hostClock), and
  // the server's wall clock then (Unix seconds).
  std::string HostBoot{};
  std::optional<int64_t> HostSinceMs{};
  std::optional<int64_t> WallAt{};
  // The printer's last answer about the job while it worked on it said it
  // had printed all of it: a restart after that lost nothing.
  bool Whole = false;

  [[nodiscard]] bool Empty() const {
    return UUID.empty() && !Created && !UpAtSend && !PrinterTime && !PrinterBoot &&
           HostBoot.empty() && !HostSinceMs && !WallAt && !Whole;
  }
  // "up=<n>;created=<n>;ptime=<n>;pboot=<n>;host=<boot id>;since=<ms>;
  // at=<n>;whole=1;uuid=<uuid>", each part only when known (whole only when
  // set), the uuid last (it may hold any character but a line end). A
  // reader that knows fewer parts skips the others.
  [[nodiscard]] std::string Text() const;
  // The mark of a Text(); the parts it cannot read are unknown.
  [[nodiscard]] static JobMark Parse(std::string_view text);
  bool operator==(const JobMark&) const = default;
};
// The mark of a job the printer named before it had all of its document:
// "cut", then ";" and mark's Text when it has one. Such a job is taken back
// (cancelled), never followed; JobMark::Parse passes over the "cut" part.
inline constexpr std::string_view kCutMark = "cut";
[[nodiscard]] std::string cutMarkText(const JobMark& mark);
// Whether a kept mark (KeptJob::Mark) is one of cutMarkText.
[[nodiscard]] bool cutMark(std::string_view text);
// The mark of a job named by Create-Job whose document was still going out
// (its first byte had gone): "sending", then ";" and mark's Text when it
// has one. Such a job is followed; one the printer then cancelled or
// aborted saying it printed no impression of it is sent again.
inline constexpr std::string_view kSendingMark = "sending";
[[nodiscard]] std::string sendingMarkText(const JobMark& mark);
[[nodiscard]] bool sendingMark(std::string_view text);
// The mark of a send whose document went out and that the printer never
// answered (kUnansweredJob): "unanswered", then ";took=<ms>" (how long the
// send took until it gave up on the answer) and ";" and the Text of a mark
// holding the clocks at the send's start (HostBoot, HostSinceMs, WallAt).
// JobMark::Parse passes over the parts of its own.
inline constexpr std::string_view kUnansweredMark = "unanswered";
// part: only part of the document went out (";part=1" after took): the
// printer never had the whole of it, so the job it made is taken back and
// the document sent again.
// user: the requesting-user-name the send went under (";user=<name>"
// after took and part, left out for kUser, as earlier releases wrote it).
[[nodiscard]] std::string unansweredMarkText(const JobMark& clocks, int64_t tookMs,
                                             bool part = false, std::string_view user = kUser);
// The user an unanswered mark's send went under; kUser when it names none.
[[nodiscard]] std::string unansweredUser(std::string_view text);
// The mark of a send under way, kept before its first byte (Doc::Sending):
// the clocks as it began and its user, with no took (the printer may make
// the job until it is looked for).
[[nodiscard]] std::string underwayMarkText(const JobMark& clocks, std::string_view user);
// Whether an unanswered mark says only part of the document went out.
[[nodiscard]] bool unansweredPart(std::string_view text);
// Wrapped by the error of a send that went unanswered with part of its
// document out.
inline const base::Error errSentPart = base::NewError("printers: part of the document went out");
// Whether a kept mark is one of unansweredMarkText.
[[nodiscard]] bool unansweredMark(std::string_view text);
// The took part of an unanswered mark; nullopt when it has none.
[[nodiscard]] std::optional<int64_t> unansweredTook(std::string_view text);
// Whether the printer restarted after it took a job: its up-time now
// (seconds) is below its up-time at the send, or, when the time passed
// since the send is known (steady clock), below that by more than the two
// seconds that whole-second up-times and the questions' time take. Without
// an up-time now there is no telling, and the answer is false.
[[nodiscard]] bool restartedSince(std::optional<int64_t> upAtSend, std::optional<int64_t> upNow,
                                  std::optional<base::Duration> sinceSend = std::nullopt);
// The clocks when a job is found gone from its printer.
struct ClocksNow {
  std::optional<int64_t> UpTime;       // printer-up-time
  std::optional<int64_t> PrinterTime;  // printer-current-time (Unix seconds)
  HostClock Host;                      // hostClock()
  std::optional<int64_t> Wall;         // the server's wall clock (Unix seconds)
  // The steady time since the printer took the job, in the process that
  // sent it (KeptJob::SentSteady).
  std::optional<base::Duration> SinceSend;
  // The server's wall clock when the printer took the job, as the job's row
  // keeps it (KeptJob::SentAt; Unix seconds).
  std::optional<int64_t> SentAt;
};
enum class Restart {
  kNo,       // the printer has been up since it took the job: it printed and purged it
  kYes,      // it restarted since: the job was lost, and it never prints
  kUnknown,  // nothing tells the two apart
};
// Whether the printer restarted since it took the job marked by mark. An
// up-time now below the one at the send is a restart, whatever any clock
// says. Else, by this machine's clock (CLOCK_BOOTTIME under the same boot
// id, else the steady time in the process that sent it): an up-time below
// the one at the send plus the time passed since. Else, by the printer's
// own clock where it ran with ours (near our wall clock at the send, and
// its span since near ours; a clock before 2020, in local time or started
// again at each boot does not): an up-time now, with the margin, below the
// time its clock says has passed. A mark of the previous version, which
// keeps none of these clocks, is decided by the send's time by our wall
// clock (now.SentAt) against the printer's up-time, with room for a step
// of that clock. kUnknown where none of these tells.
[[nodiscard]] Restart restartSince(const JobMark& mark, const ClocksNow& now);
// Whether a printer's answer about a job it still works on says that it
// has printed all of it: its impressions completed reach the document's
// impressions times copies, or its media sheets completed reach the job's
// sheets (which count the copies).
[[nodiscard]] bool printedWhole(const PrinterJob& answer, int64_t copies);
// The printer's reasons as a job shows them: job-state-reasons but "none",
// joined by ", ", then its job-state-message in parentheses; the name of
// the state when it gives neither.
[[nodiscard]] std::string printerReasons(const PrinterJob& answer);
// The reasons that hold a job that waits at the printer, joined by ", ":
// those of the job's job-state-reasons and of the printer's
// printer-state-reasons (their -error, -warning and -report ends cut off)
// that keep it from printing (out of paper, a jam, a door or cover open,
// out of toner or ink, paused, stopped, held), each once; "job-held" or
// "printer-stopped" for a held or stopped job that names none; "" for a job
// that just waits its turn or prints.
[[nodiscard]] std::string holdingReasons(const PrinterJob& answer,
                                         const std::vector<std::string>& printer);
// The keyword of a job-state (3 to 9), else its number.
[[nodiscard]] std::string jobStateName(int32_t state);

// A request of IPP 2.0 with a random odd request id and the operation
// attributes charset, language, printer-uri (uri as given),
// requesting-user-name (user; kUser), then extra in order.
[[nodiscard]] base::Result<ippwire::Message> newRequest(uint16_t op, std::string_view uri,
                                                        std::vector<ippwire::Attribute> extra);
[[nodiscard]] base::Result<ippwire::Message> newRequest(std::string_view user, uint16_t op,
                                                        std::string_view uri,
                                                        std::vector<ippwire::Attribute> extra);
// The http (ipp) or https (ipps) address of uri, ":631" added when it names
// no port.
[[nodiscard]] base::Result<std::string> httpURL(std::string_view uri);
// The first integer or enum value of the first attribute named name in
// group; 0 when there is none.
[[nodiscard]] int32_t intValue(const ippwire::Message& answer, uint8_t group,
                               std::string_view name);
// An attribute with one value of tag per text.
[[nodiscard]] ippwire::Attribute strAttr(std::string name, uint8_t tag,
                                         const std::vector<std::string>& texts);
// The text values of the first attribute named name in a printer-attributes
// group; values of other kinds are skipped.
[[nodiscard]] std::vector<std::string> stringValues(const ippwire::Message& answer,
                                                    std::string_view name);
[[nodiscard]] model::Caps capsFrom(const ippwire::Message& answer);
[[nodiscard]] std::string sheetBack(const ippwire::Message& answer);
[[nodiscard]] std::vector<int64_t> resolutions(const ippwire::Message& answer);
// IPP statuses and job states the client tells apart.
inline constexpr uint16_t kStatusNotPossible = 0x0404;
inline constexpr uint16_t kStatusNotFound = 0x0406;
inline constexpr uint16_t kStatusGone = 0x0407;
inline constexpr uint16_t kStatusOperationNotSupported = 0x0501;
inline constexpr int32_t kJobPending = 3;
inline constexpr int32_t kJobHeld = 4;
inline constexpr int32_t kJobProcessing = 5;
inline constexpr int32_t kJobStopped = 6;
inline constexpr int32_t kJobCanceled = 7;
inline constexpr int32_t kJobAborted = 8;
inline constexpr int32_t kJobCompleted = 9;
// The answers of a printer that cannot take a job now but may soon: it is
// printing another, its service is down for a while, or it does not accept
// jobs (printer-is-accepting-jobs false).
[[nodiscard]] inline bool busyStatus(uint16_t code) {
  return code == 0x0502 || code == 0x0506 || code == 0x0507;
}
// "ipp <uri>: status 0x<code> <name>[: <message>]", wrapping ErrBusy for a
// busy status.
[[nodiscard]] base::Error statusError(std::string_view uri, uint16_t code,
                                      std::string_view message);
// The name of an IPP error status (0x0400-0x0412, 0x0500-0x0509), else "".
[[nodiscard]] std::string_view ippStatusName(uint16_t code);
// s cut to at most n bytes at the start of a UTF-8 character.
[[nodiscard]] std::string_view cutUTF8(std::string_view s, size_t n);

// The job name sent for a title (cut to 255 bytes, "Tarnwick job" when empty).
[[nodiscard]] std::string jobName(std::string_view title);
// The Print-Job request for doc.
[[nodiscard]] base::Result<ippwire::Message> printRequest(std::string_view uri, const Doc& doc,
                                                          std::string_view user = kUser);
// The Create-Job request for doc: printRequest's but for the document's
// format, which goes with the document.
[[nodiscard]] base::Result<ippwire::Message> createRequest(std::string_view uri, const Doc& doc,
                                                           std::string_view user = kUser);
// The Send-Document request of doc's document, the last of job id.
[[nodiscard]] base::Result<ippwire::Message> sendDocumentRequest(std::string_view uri,
                                                                 const Doc& doc, int64_t id,
                                                                 std::string_view user = kUser);

}  // namespace tarnwick::printers
