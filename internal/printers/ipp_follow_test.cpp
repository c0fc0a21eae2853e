// Following a printer's job to its end, resuming a kept one and cancelling
// one: the rules by table, and the client's questions against scripted
// printers that give each answer on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/job_identity.h"
#include "internal/printers/test_support.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using namespace std::chrono_literals;
using ippwire::Attribute;
using ippwire::Value;
using testsupport::HTTPAnswer;
using testsupport::HTTPReader;
using testsupport::IPPAnswerGroups;
using testsupport::ScriptedServer;

TEST(FollowStep, EachAnswerOfThePrinter) {
  struct Case {
    std::string name;
    PrinterJob answer;
    FollowStep want;
  };
  auto state = [](int32_t s) { return PrinterJob{0, s, {}, ""}; };
  auto status = [](uint16_t code) { return PrinterJob{code, 0, {}, ""}; };
  const std::vector<Case> cases = {
      {"pending", state(kJobPending), FollowStep::kWait},
      {"pending-held", state(kJobHeld), FollowStep::kWait},
      {"processing", state(kJobProcessing), FollowStep::kWait},
      {"processing-stopped", state(kJobStopped), FollowStep::kWait},
      {"canceled", state(kJobCanceled), FollowStep::kEnded},
      {"aborted", state(kJobAborted), FollowStep::kEnded},
      {"completed", state(kJobCompleted), FollowStep::kDone},
      {"no state", state(0), FollowStep::kDone},
      {"busy", status(0x0507), FollowStep::kAskLater},
      {"service unavailable", status(0x0502), FollowStep::kAskLater},
      {"not accepting jobs", status(0x0506), FollowStep::kAskLater},
      {"not found", status(kStatusNotFound), FollowStep::kNotFound},
      {"gone", status(kStatusGone), FollowStep::kNotFound},
      {"operation not supported", status(kStatusOperationNotSupported), FollowStep::kDone},
      {"bad request", status(0x0400), FollowStep::kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(followStep(c.answer), c.want);
  }
}

// A restart shows in the printer's own clock: its up-time now against its
// up-time at the send, or against the steady time passed since the send.
TEST(FollowStep, RestartByThePrintersUpTimes) {
  struct Case {
    std::string name;
    std::optional<int64_t> atSend, now;
    std::optional<base::Duration> since;
    bool want;
  };
  const std::vector<Case> cases = {
      {"up since before the send", 100, 700, std::nullopt, false},
      {"up-time below the one at the send", 100, 50, std::nullopt, true},
      {"the same second", 100, 100, std::nullopt, false},
      {"up-time at the send not known", std::nullopt, 5, std::nullopt, false},
      {"no up-time now", 100, std::nullopt, 10min, false},
      {"a negative up-time", 100, -5, std::nullopt, false},
      {"up longer than at the send, shorter than since", 5, 60, 10min, true},
      {"up all along since the send", 5, 605, 10min, false},
      {"within the seconds' margin", 5, 599, 10min, false},
      {"since alone", std::nullopt, 30, 10min, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restartedSince(c.atSend, c.now, c.since), c.want);
  }
}

// What holds a job at its printer, from the job's reasons and the
// printer's; nothing while it just waits its turn or prints.
TEST(FollowStep, ReasonsThatHoldTheJob) {
  struct Case {
    std::string name;
    int32_t state;
    std::vector<std::string> job, printer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"printing", kJobProcessing, {"job-printing"}, {"none"}, ""},
      {"waiting its turn", kJobPending, {"none"}, {}, ""},
      {"out of paper, said by the printer",
       kJobProcessing,
       {"job-printing"},
       {"media-empty-warning", "media-needed-warning"},
       "media-empty, media-needed"},
      {"a jam, said by both",
       kJobStopped,
       {"printer-stopped", "media-jam"},
       {"media-jam-error"},
       "printer-stopped, media-jam"},
      {"a door and toner",
       kJobStopped,
       {},
       {"door-open-report", "toner-empty-error"},
       "door-open, toner-empty"},
      {"low toner does not hold it", kJobProcessing, {}, {"toner-low-warning"}, ""},
      {"paused", kJobStopped, {}, {"paused"}, "paused"},
      {"held", kJobHeld, {"job-hold-until-specified"}, {}, "job-hold-until-specified"},
      {"held, no reason", kJobHeld, {}, {}, "job-held"},
      {"stopped, no reason", kJobStopped, {}, {"other-warning"}, "printer-stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterJob answer{0, c.state, c.job, ""};
    EXPECT_EQ(holdingReasons(answer, c.printer), c.want);
  }
}

TEST(JobIdentity, OursByWhatThePrinterTells) {
  auto answer = [](std::string uuid, std::string name, std::optional<int64_t> created,
                   std::optional<int64_t> up) {
    PrinterJob a{0, kJobProcessing, {}, ""};
    a.UUID = std::move(uuid);
    a.Name = std::move(name);
    a.Created = created;
    a.UpTime = up;
    return a;
  };
  const JobMark byUUID{"urn:uuid:ours", 40, 41};
  const JobMark noUUID{"", 40, 41};
  const JobMark upOnly{"", std::nullopt, 41};
  struct Case {
    std::string name;
    JobMark mark;
    PrinterJob answer;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same uuid", byUUID, answer("urn:uuid:ours", "other name", 3, 5), true},
      {"another uuid", byUUID, answer("urn:uuid:theirs", "report", 40, 900), false},
      {"no uuid in the answer, same creation", byUUID, answer("", "report", 40, 900), true},
      {"same name and creation", noUUID, answer("", "report", 40, 900), true},
      {"a cut of our name", upOnly, answer("", "repo…", std::nullopt, 900), true},
      {"a stranger's name that begins ours", upOnly, answer("", "rep", std::nullopt, 900), false},
      {"a stranger's name without a letter", upOnly, answer("", "-", std::nullopt, 900), false},
      {"no name from the printer", upOnly, answer("", "", std::nullopt, 900), true},
      {"another name, same creation", noUUID, answer("", "invoice", 40, 900), true},
      {"another name", upOnly, answer("", "invoice", std::nullopt, 900), false},
      {"another creation", noUUID, answer("", "report", 7, 900), false},
      {"same creation, the printer restarted", noUUID, answer("", "report", 40, 8), false},
      {"up-time only, printer up since", upOnly, answer("", "report", std::nullopt, 900), true},
      {"up-time only, printer restarted", upOnly, answer("", "", std::nullopt, 8), false},
      {"nothing to tell", JobMark{}, answer("", "", std::nullopt, std::nullopt), true},
      {"no mark, another name", JobMark{}, answer("urn:uuid:x", "invoice", 1, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ourJob(c.mark, "report", c.answer), c.want);
  }
  // A phone's title with spaces around it, which the printer trims.
  EXPECT_TRUE(ourJob(upOnly, "  report ", answer("", "report", std::nullopt, 900)));
  EXPECT_FALSE(ourJob(upOnly, "  report ", answer("", "invoice", std::nullopt, 900)));
}

// A printer keeps a name as far as it can: letters it cannot keep become
// '?' or ASCII, long names are cut, case and spaces change. A name that
// plainly differs is another's, and so is one that keeps too little of
// ours to tell: a stranger's short or empty name.
// A name wholly outside Latin that a printer keeps as '?'s tells only its
// words' lengths, in letters or in bytes, where they stood; a stranger's
// name of other lengths is never ours, nor one the printer kept as it is
// with other letters.
TEST(JobIdentity, NonLatinNamesKeptAsQuestionMarksCountOnlyWhereTheyFit) {
  struct Case {
    std::string sent, got;
    bool want;
  };
  const std::vector<Case> cases = {
      // Arabic: 6 and 7 letters, 12 and 14 bytes.
      {"فاتورة اسطنبول", "?????? ???????", true},
      {"فاتورة اسطنبول", "???????????? ??????????????", true},
      {"فاتورة اسطنبول", "?????? ???...", true},
      {"فاتورة اسطنبول", "??????????", false},
      {"فاتورة اسطنبول", "?????????????", false},  // the words run together
      {"فاتورة اسطنبول", "????? ????", false},     // a stranger's "تقرير شهري"
      {"فاتورة اسطنبول", "??????", false},
      {"فاتورة", "تقارير", false},  // a stranger's kept as it is
      {"فاتورة", "فاتورة", true},
      // Cyrillic: 5, 2 and 4 letters; 10, 4 and 8 bytes.
      {"Отчёт за март", "????? ?? ????", true},
      {"Отчёт за март", "?????????? ???? ????????", true},
      {"Отчёт за март", "???? ?? ???", false},  // a stranger's "Счёт за май"
      {"Отчёт за март", "????? ?? ?????", false},
      {"Отчёт за март", "Счёт за май", false},
      {"Отчёт за март.pdf", "????? ?? ????.pdf", true},
      {"Отчёт за март.pdf", "?????.pdf", false},
      // Chinese: 3 letters of 3 bytes each.
      {"報告書", "???", true},
      {"報告書", "?????????", true},
      {"報告書", "????", false},
      {"報告書", "??????", false},
      {"報告書", "請求書", false},
      {"報告書", "報告書", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent + " kept as \"" + c.got + "\"");
    EXPECT_EQ(sameJobName(c.sent, c.got), c.want);
  }
}

TEST(JobIdentity, NameThePrinterKeptOtherwise) {
  struct Case {
    std::string sent, got;
    bool want;
  };
  const std::string longName =
      "Fatura_İstanbul_Şubat_2026_Müşteri_Ödeme_Bildirimi_" + std::string(200, 'x');
  const std::vector<Case> cases = {
      {"Fatura_İstanbul", "Fatura_İstanbul", true},
      {"Fatura_İstanbul", "Fatura_?stanbul", true},
      {"Fatura_İstanbul", "Fatura_??stanbul", true},  // each byte a '?'
      {"Fatura_İstanbul", "Fatura_Istanbul", true},
      {"Fatura_İstanbul", "Fatura_stanbul", true},
      {"Fatura_İstanbul", "FATURA ?STANBUL", true},
      {"Fatura_İstanbul", "fatura_i̇stanbul", true},
      {"Fatura_İstanbul", "Fatura_?st...", true},
      {"Fatura_İstanbul", "Fatura_İst…", true},
      {"Fatura_İstanbul", "Fat...bul", true},
      {"Fatura_İstanbul", "Fatura_İst\xc4", true},  // cut inside a letter
      {"Müşteri_Ödeme", "M??teri_?deme", true},
      {"Müşteri_Ödeme", "Musteri_Odeme", true},
      {"فاتورة اسطنبول", "?????? ???????", true},
      {"فاتورة اسطنبول", "???????????? ??????????????", true},  // each byte a '?'
      {"فاتورة اسطنبول", "?????", false},
      {"فاتورة اسطنبول", "????? ???????", false},
      {"فاتورة اسطنبول", "فاتورة اسطنبول", true},
      {"report.pdf", "Report", true},
      {"What?", "What?", true},
      {longName, longName.substr(0, 127) + "...", true},
      {"Fatura_İstanbul", "Report", false},
      {"Fatura_İstanbul", "Fatura_Ankara", false},
      {"Fatura_İstanbul", "Fatura_İstanbul (2)", false},
      {"Müşteri_Ödeme", "Müşteri_Fatura", false},
      {"فاتورة اسطنبول", "invoice", false},
      {"report", "report-2", false},
      {"report", "invoice", false},
      {"report", std::string(5000, '?'), false},
      // A prefix alone is not our name, nor one without a letter of it: a
      // name alone must not make another client's job ours to cancel. An
      // empty name (the printer gave none) is left to ourJob: nothing tells.
      {"Invoice INV/2026/0001", "Invoice", false},
      {"Invoice INV/2026/0001", "Invoice INV", true},  // more than half of it
      {"Invoice INV/2026/0001", "Invoice...", true},   // cut, and the printer says so
      {"Invoice INV/2026/0001", "Inv...", false},      // too few letters to tell
      {"Invoice INV/2026/0001", "Invoice INV/2026/0002", false},
      {"report.pdf", "r", false},
      {"report.pdf", "rep", false},
      {"report.pdf", "repo", false},
      {"report.pdf", "repor", true},
      {"report.pdf", "-", false},
      {"report.pdf", "...", false},
      {"report.pdf", "…", false},
      {"report.pdf", "()", false},
      {"report.pdf", "", false},
      {"report.pdf", "    ", false},
      {"report.pdf", "r...f", false},
      {"report.pdf", "r\xc3", false},  // cut inside a letter after one of ours
      {"report.pdf", "rep...pdf", true},
      {"report", "repor", false},  // a short name is kept whole
      {"report", "REPORT", true},
      {"Fatura_İstanbul", "Fatura", false},
      {"Fatura_İstanbul", "F", false},
      {"Fatura_İstanbul", "Fatura_?", false},
      {"Fatura_İstanbul", "Fatura_?sta", true},
      {"فاتورة اسطنبول", "?", false},
      {"فاتورة اسطنبول", "???", false},
      {"فاتورة اسطنبول", "...", false},
      {"ab", "ab", true},
      {"ab", "AB", true},
      {"ab", "a", false},
      {"ab", "-", false},
      {"--", "()", true},  // no letter in ours: nothing to tell apart
      // A printer that cuts at its limit without a mark keeps a long run.
      {std::string(60, 'x'), std::string(20, 'x'), true},
      {std::string(60, 'x'), std::string(19, 'x'), false},
      {"report",
       [] {
         std::string cuts;
         for (int i = 0; i < 8000; i++) cuts += "r...";
         return cuts;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent + " kept as \"" + c.got + "\"");
    EXPECT_EQ(sameJobName(c.sent, c.got), c.want);
  }
}

// What tells whether a printer restarted since it took a job: an up-time
// that fell, whatever a clock says; this machine's clock while it has not
// rebooted; else the printer's own clock only where it ran with ours (one
// that drifts a little or steps by seconds, but not one in local time, one
// that starts again at each boot, or one that disagrees with ours); for a
// mark of the previous version, the row's send time by our wall clock.
TEST(FollowStep, RestartByTheClocks) {
  const int64_t t0 = 1'790'000'000;  // the printer's clock and ours at the send
  const HostClock host{"boot-a", 5'000'000};
  // Taken when the printer had been up 100 s; the server's wall clock
  // agreed with the printer's.
  const JobMark atSend{"", std::nullopt, 100, t0, t0 - 100, host.BootID, host.SinceBootMs, t0};
  auto with = [&](auto edit, JobMark m) {
    edit(m);
    return m;
  };
  const JobMark noPrinterClock =
      with([](JobMark& m) { m.PrinterTime = m.PrinterBoot = {}; }, atSend);
  const JobMark noHostClock =
      with([](JobMark& m) { m.HostBoot.clear(), m.HostSinceMs = std::nullopt; }, atSend);
  // A printer clock that starts again at each boot from the same time, and
  // one that keeps local time three hours ahead of ours.
  auto printerClockAt = [&](int64_t at) {
    return with([&](JobMark& m) { m.PrinterTime = at, m.PrinterBoot = at - 100; }, atSend);
  };
  const JobMark bootClock = printerClockAt(1'600'000'000 + 100);
  const JobMark localTime = printerClockAt(t0 + 3 * 3600);
  // Up two days at the send.
  const JobMark upLong =
      with([&](JobMark& m) { m.UpAtSend = 172'800, m.PrinterBoot = t0 - 172'800; }, noHostClock);
  // The clocks `span` seconds after the send, the printer up `up` seconds;
  // its clock and ours stepped by the seconds given, or its clock as it
  // was at the send plus its up-time since (a clock started again at boot).
  auto at = [&](int64_t span, int64_t up, int64_t printerStep = 0, int64_t wallStep = 0,
                std::string boot = "boot-a", bool printerClock = true) {
    ClocksNow n;
    n.UpTime = up;
    if (printerClock) n.PrinterTime = t0 + span + printerStep;
    n.Host = {std::move(boot), host.SinceBootMs.value() + span * 1000};
    n.Wall = t0 + span + wallStep;
    return n;
  };
  auto later = [&](int64_t up, int64_t printerStep = 0, int64_t wallStep = 0,
                   std::string boot = "boot-a", bool printerClock = true) {
    return at(600, up, printerStep, wallStep, std::move(boot), printerClock);
  };
  auto fromBoot = [&](const JobMark& m, ClocksNow n) {
    n.PrinterTime = *m.PrinterBoot + *n.UpTime;
    return n;
  };
  // A row of the previous version: its mark has the printer's up-time (and
  // creation time) only; the row keeps its send time by our wall clock.
  const JobMark previousVersion{"", 40, 100};
  auto sentAt = [&](ClocksNow n, int64_t ago) {
    n.SentAt = *n.Wall - ago;
    return n;
  };
  auto previous = [&](int64_t up, int64_t span = 600) {
    return sentAt(at(span, up, 0, 0, "boot-b", false), span);
  };
  struct Case {
    std::string name;
    JobMark mark;
    ClocksNow now;
    Restart want;
  };
  const std::vector<Case> cases = {
      {"up all along", atSend, later(700), Restart::kNo},
      {"up-time below the one at the send", atSend, later(50), Restart::kYes},
      {"back up longer than it was up at the send", atSend, later(300), Restart::kYes},
      {"printer clock only: up all along", noHostClock, later(700), Restart::kNo},
      {"printer clock only: back up longer", noHostClock, later(300), Restart::kYes},
      {"printer clock only: its seconds rounded", noHostClock, later(699), Restart::kNo},
      {"printer clock only: two seconds short of up all along", noHostClock, later(698),
       Restart::kNo},
      {"printer clock only: booted after the send", noHostClock, later(590), Restart::kYes},
      {"printer clock only, server rebooted: back up longer", atSend, later(300, 0, 0, "boot-b"),
       Restart::kYes},
      {"printer clock only, server rebooted: up all along", atSend, later(700, 0, 0, "boot-b"),
       Restart::kNo},
      {"printer clock drifted 3 s in a day, up all along", noHostClock,
       at(86'400, 86'500, 3, 0, "boot-b"), Restart::kNo},
      {"printer clock drifted, up two days at the send and two seconds short now", upLong,
       at(86'400, 259'198, 0, 0, "boot-b"), Restart::kNo},
      {"printer clock stepped 4 s forward in ten minutes, up all along", noHostClock,
       later(700, 4, 0, "boot-b"), Restart::kNo},
      {"printer clock stepped 3 s back in ten minutes, up all along", noHostClock,
       later(700, -3, 0, "boot-b"), Restart::kNo},
      {"printer clock stepped 4 s forward, back up longer", noHostClock, later(300, 4, 0, "boot-b"),
       Restart::kYes},
      {"host clock only: up all along", noPrinterClock, later(700), Restart::kNo},
      {"host clock only: back up longer", noPrinterClock, later(300), Restart::kYes},
      {"host clock within the seconds' margin", noPrinterClock, later(698), Restart::kNo},
      {"printer clock stepped forward, up all along", atSend, later(700, 3600), Restart::kNo},
      {"printer clock stepped back, up all along", atSend, later(700, -3600), Restart::kNo},
      {"printer clock stepped forward, back up longer", atSend, later(300, 3600), Restart::kYes},
      {"printer clock stepped, server rebooted, up all along", atSend,
       later(700, 3600, 0, "boot-b"), Restart::kUnknown},
      {"printer clock stepped, server rebooted, back up longer", atSend,
       later(300, -3600, 0, "boot-b"), Restart::kUnknown},
      {"server clock stepped forward, server rebooted, back up longer", atSend,
       later(300, 0, 7200, "boot-b"), Restart::kUnknown},
      {"server clock stepped back, server rebooted, up all along", atSend,
       later(700, 0, -7200, "boot-b"), Restart::kUnknown},
      {"server clock stepped, up all along", atSend, later(700, 0, 7200), Restart::kNo},
      {"server clock stepped, back up longer", atSend, later(300, 0, -7200), Restart::kYes},
      {"clock started again at boot: restarted, up less than at the send", bootClock,
       fromBoot(bootClock, later(30, 0, 0, "boot-b")), Restart::kYes},
      {"clock started again at boot: restarted, up longer, this machine's clock", bootClock,
       fromBoot(bootClock, later(300)), Restart::kYes},
      {"clock started again at boot: restarted, up longer, server rebooted", bootClock,
       fromBoot(bootClock, later(300, 0, 0, "boot-b")), Restart::kUnknown},
      {"clock started again at boot: up all along, server rebooted", bootClock,
       fromBoot(bootClock, later(700, 0, 0, "boot-b")), Restart::kUnknown},
      {"clock started again at boot: up all along, this machine's clock", bootClock,
       fromBoot(bootClock, later(700)), Restart::kNo},
      {"local time: up all along, server rebooted", localTime, later(700, 3 * 3600, 0, "boot-b"),
       Restart::kUnknown},
      {"local time: back up longer, server rebooted", localTime, later(300, 3 * 3600, 0, "boot-b"),
       Restart::kUnknown},
      {"local time: restarted, up less than at the send", localTime,
       later(60, 3 * 3600, 0, "boot-b"), Restart::kYes},
      {"local time: back up longer, this machine's clock", localTime, later(300, 3 * 3600),
       Restart::kYes},
      {"a printer clock never set",
       with([](JobMark& m) { m.PrinterTime = 600, m.PrinterBoot = 500; }, atSend),
       [&] {
         ClocksNow n = later(300, 0, 0, "boot-b");
         n.PrinterTime = 300;
         return n;
       }(),
       Restart::kUnknown},
      {"no printer clock, server rebooted", noPrinterClock, later(300, 0, 0, "boot-b", false),
       Restart::kUnknown},
      {"no printer clock now, server rebooted", atSend, later(300, 0, 0, "boot-b", false),
       Restart::kUnknown},
      {"no up-time now", atSend,
       [&] {
         ClocksNow n = later(0);
         n.UpTime = std::nullopt;
         return n;
       }(),
       Restart::kUnknown},
      {"previous version: printer restarted", previousVersion, previous(50), Restart::kYes},
      {"previous version: up all along", previousVersion, previous(700), Restart::kNo},
      {"previous version: back up longer", previousVersion, previous(300), Restart::kYes},
      {"previous version, up 14 s at the send: up all along", JobMark{"", 40, 14},
       previous(176, 163), Restart::kNo},
      {"previous version, up 14 s at the send: restarted", JobMark{"", 40, 14}, previous(101, 108),
       Restart::kYes},
      {"previous version: our clock may have stepped by a few seconds", JobMark{"", 40, 5},
       previous(603), Restart::kUnknown},
      {"previous version: our clock stepped back past the send", previousVersion,
       sentAt(at(600, 700, 0, 0, "boot-b", false), -30), Restart::kUnknown},
      {"previous version: no send time", previousVersion, later(700, 0, 0, "boot-b", false),
       Restart::kUnknown},
      {"no mark, a send time: booted since", JobMark{}, previous(30), Restart::kYes},
      {"no mark, a send time: up longer", JobMark{}, previous(5000), Restart::kNo},
      {"no mark at all", JobMark{}, later(700, 0, 0, "boot-b", false), Restart::kUnknown},
      {"no mark, in the process that sent it", JobMark{},
       [&] {
         ClocksNow n = later(30, 0, 0, "boot-b", false);
         n.SinceSend = 10min;
         return n;
       }(),
       Restart::kYes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restartSince(c.mark, c.now), c.want);
  }
}

TEST(JobIdentity, MarkReadsBackAsWritten) {
  const std::vector<JobMark> marks = {
      {},
      {"urn:uuid:48c8e774-c00e-3abf-639d-064059b6e1e8", 5, 6},
      {"urn:x;up=1;created=2", std::nullopt, 7},
      {"", -3, std::nullopt},
      {"urn:uuid:1", 5, 6, 1790000000, 1789999994, "0b5e3c9a-5f3e-4f8b-9d0c-1a2b3c4d5e6f",
       123456789, 1790000001},
      {"", std::nullopt, 6, std::nullopt, std::nullopt, "boot-a", 5, std::nullopt},
  };
  for (const JobMark& m : marks) {
    SCOPED_TRACE(m.Text());
    EXPECT_EQ(JobMark::Parse(m.Text()), m);
  }
  EXPECT_EQ(JobMark::Parse("up=x;created=;junk"), JobMark{}) << "what cannot be read is unknown";
  EXPECT_EQ(JobMark::Parse("up=7;created=3;uuid=urn:x"), (JobMark{"urn:x", 3, 7}))
      << "the previous version's mark";
  EXPECT_EQ(JobMark::Parse("up=7;later=9;created=3"), (JobMark{"", 3, 7}))
      << "parts of a later version are skipped";
  JobMark whole{"urn:x", 3, 7};
  whole.Whole = true;
  EXPECT_EQ(JobMark::Parse(whole.Text()), whole);
  EXPECT_EQ(whole.Text(), "up=7;created=3;whole=1;uuid=urn:x")
      << "an extra part before the uuid, which the previous version skips";
  EXPECT_EQ(JobMark::Parse("up=9223372036854775807;since=-9223372036854775807"), JobMark{})
      << "no clock reads so";
}

// ---- against scripted printers ----

// One answer of a scripted printer to Get-Job-Attributes.
struct JobAnswer {
  JobAnswer(uint16_t st = 0, int32_t js = 0, std::vector<std::string> r = {}, std::string m = "")
      : status(st), state(js), reasons(std::move(r)), message(std::move(m)) {}
  uint16_t status = 0;
  int32_t state = 0;
  std::vector<std::string> reasons;
  std::string message;
  bool hangUp = false;        // close the connection instead of answering
  std::string uuid;           // job-uuid, when not empty
  std::optional<int32_t> up;  // job-printer-up-time, when not the printer's upTime
  std::string name;           // job-name, when not empty
  // job-impressions, job-impressions-completed, job-media-sheets,
  // job-media-sheets-completed, when given
  std::optional<int32_t> impressions, impressionsDone, sheets, sheetsDone;
};

// A printer that answers Print-Job with job-id (none when 0), each
// Get-Job-Attributes with the next of jobs (the last again once they are
// used up), Get-Printer-Attributes with printer-up-time, and Cancel-Job
// with cancelStatus; it records the operations asked.
// An answer about a job in the given state, marked with uuid.
JobAnswer marked(int32_t state, std::string uuid) {
  JobAnswer a{0, state};
  a.uuid = std::move(uuid);
  return a;
}

struct ScriptedPrinter {
  int32_t jobID = 42;
  std::vector<JobAnswer> jobs;
  std::optional<int32_t> upTime = 3600;
  std::optional<int64_t> clock;  // printer-current-time (Unix seconds), when it gives one
  std::vector<std::string> printerReasons;  // printer-state-reasons, when not empty
  uint16_t cancelStatus = 0;
  // The first that many Print-Jobs are answered with job-id cutJobID once
  // their head is in, after earlyPause, and their document is then never
  // read (until stopReading opens).
  int earlyAnswers = 0;
  int32_t cutJobID = 9;
  std::chrono::milliseconds earlyPause{0};
  testsupport::Gate stopReading;

  std::mutex mu;
  std::vector<uint16_t> ops;           // guarded by mu
  size_t asked = 0;                    // guarded by mu
  std::vector<int32_t> cancelled;      // the job-ids of Cancel-Job, guarded by mu
  std::vector<std::string> wholeDocs;  // the documents of the Print-Jobs read whole; by mu

  std::vector<uint16_t> Ops() {
    std::lock_guard lock(mu);
    return ops;
  }
  std::vector<int32_t> Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  std::vector<std::string> WholeDocs() {
    std::lock_guard lock(mu);
    return wholeDocs;
  }

  // The early answer of a chunked Print-Job, when one is due: true once
  // the connection is done with.
  bool answerEarly(net::Conn& c, const testsupport::HTTPRequest& head) {
    {
      std::lock_guard lock(mu);
      // A document (made as it is sent, or a file of some size), not a
      // question.
      auto length = head.headers.find("content-length");
      const bool document = head.headers.contains("transfer-encoding") ||
                            (length != head.headers.end() && std::stoll(length->second) >= 1 << 20);
      if (earlyAnswers == 0 || !document) return false;
      earlyAnswers--;
      ops.push_back(ippwire::kPrintJob);
    }
    std::this_thread::sleep_for(earlyPause);
    std::vector<ippwire::Group> g{
        {ippwire::kJobAttributes, {Attribute{"job-id", {Value{ippwire::kInteger, cutJobID}}}}}};
    (void)c.Write(HTTPAnswer("200 OK", IPPAnswerGroups(0, 1, {}, g)));
    (void)stopReading.Wait();
    return true;
  }

  ScriptedServer::Handler handler() {
    return [this](net::Conn& c, bool) {
      HTTPReader r(c);
      for (;;) {
        auto req = r.ReadHead();
        if (!req) return;
        if (answerEarly(c, *req)) return;
        if (req->headers.contains("expect") && !c.Write("HTTP/1.1 100 Continue\r\n\r\n")) return;
        if (!r.ReadBody(*req)) return;
        auto ipp = testsupport::DecodeIPPRequest(req->body);
        if (!ipp) return;
        const uint32_t rid = ipp->msg.RequestID;
        std::string out;
        {
          std::lock_guard lock(mu);
          ops.push_back(ipp->msg.Code);
          switch (ipp->msg.Code) {
            case ippwire::kPrintJob: {
              wholeDocs.push_back(ipp->document);
              std::vector<ippwire::Group> g;
              if (jobID)
                g.push_back({ippwire::kJobAttributes,
                             {Attribute{"job-id", {Value{ippwire::kInteger, jobID}}}}});
              out = IPPAnswerGroups(0, rid, {}, g);
              break;
            }
            case ippwire::kGetJobAttributes: {
              const JobAnswer& a = jobs.at(std::min(asked++, jobs.size() - 1));
              if (a.hangUp) return;
              std::vector<Attribute> attrs;
              if (a.state) attrs.push_back({"job-state", {Value{ippwire::kEnum, a.state}}});
              if (!a.reasons.empty())
                attrs.push_back(strAttr("job-state-reasons", ippwire::kKeyword, a.reasons));
              if (!a.message.empty())
                attrs.push_back(strAttr("job-state-message", ippwire::kText, {a.message}));
              if (!a.uuid.empty()) attrs.push_back(strAttr("job-uuid", ippwire::kUri, {a.uuid}));
              if (!a.name.empty()) attrs.push_back(strAttr("job-name", ippwire::kName, {a.name}));
              for (const auto& [attr, v] : {std::pair{"job-impressions", a.impressions},
                                            {"job-impressions-completed", a.impressionsDone},
                                            {"job-media-sheets", a.sheets},
                                            {"job-media-sheets-completed", a.sheetsDone}})
                if (v) attrs.push_back({attr, {Value{ippwire::kInteger, *v}}});
              if (std::optional<int32_t> up = a.up ? a.up : upTime; up && a.status < 0x0400)
                attrs.push_back({"job-printer-up-time", {Value{ippwire::kInteger, *up}}});
              std::vector<ippwire::Group> g;
              if (!attrs.empty()) g.push_back({ippwire::kJobAttributes, attrs});
              out = IPPAnswerGroups(a.status, rid, {}, g);
              break;
            }
            case ippwire::kGetPrinterAttributes: {
              std::vector<ippwire::Group> g;
              std::vector<Attribute> attrs;
              if (upTime) attrs.push_back({"printer-up-time", {Value{ippwire::kInteger, *upTime}}});
              if (clock)
                attrs.push_back(
                    {"printer-current-time",
                     {Value{ippwire::kDateTime, ippwire::DateTime{base::FromUnix(*clock), 0}}}});
              if (!printerReasons.empty())
                attrs.push_back(
                    strAttr("printer-state-reasons", ippwire::kKeyword, printerReasons));
              if (!attrs.empty()) g.push_back({ippwire::kPrinterAttributes, attrs});
              out = IPPAnswerGroups(0, rid, {}, g);
              break;
            }
            case ippwire::kCancelJob:
              if (const Attribute* id = ipp->msg.Find(ippwire::kOperationAttributes, "job-id");
                  id && !id->Values.empty())
                if (const auto* n = std::get_if<int32_t>(&id->Values[0].V)) cancelled.push_back(*n);
              out = IPPAnswerGroups(cancelStatus, rid, {}, {});
              break;
            default:
              out = IPPAnswerGroups(0x0501, rid, {}, {});
          }
        }
        if (!c.Write(HTTPAnswer("200 OK", out))) return;
      }
    };
  }
};

IPPLimits quick() {
  IPPLimits l;
  l.followFirst = 5ms;
  l.followMax = 20ms;
  l.followRetry = 20ms;
  l.followSilence = 300ms;
  return l;
}

std::string uriOf(const ScriptedServer& s) {
  return "ipp://127.0.0.1:" + std::to_string(s.port()) + "/ipp/print";
}

// The mark of a job sent just now, with this machine's clock, to a printer
// that had been up upAtSend seconds.
std::string markedNow(int64_t upAtSend, std::string uuid = "",
                      std::optional<int64_t> created = std::nullopt) {
  JobMark m{std::move(uuid), created, upAtSend};
  const HostClock host = hostClock();
  m.HostBoot = host.BootID;
  m.HostSinceMs = host.SinceBootMs;
  return m.Text();
}

TEST(IPPFollow, ResumeOfAKeptJobByWhatThePrinterSays) {
  struct Case {
    std::string name;
    std::vector<JobAnswer> jobs;
    std::optional<int32_t> upTime;
    std::string want;  // "printed", "send again", "busy", or the permanent error after the URI
    std::vector<std::string> waiting;
    std::vector<std::string> printer{};  // the printer's printer-state-reasons
  };
  const std::vector<Case> cases = {
      {"completed", {{0, kJobCompleted}}, 3600, "printed", {}},
      {"held, then stopped, then completed",
       {{0, kJobHeld, {"job-hold-until-specified"}},
        {0, kJobStopped, {"printer-stopped", "media-empty"}, "Load paper"},
        {0, kJobStopped, {"printer-stopped", "media-empty"}, "Load paper"},
        {0, kJobCompleted, {"job-completed-successfully"}}},
       3600,
       "printed",
       {"job-hold-until-specified", "printer-stopped, media-empty"}},
      {"pending, says no reason",
       {{0, kJobPending, {"none"}}, {0, kJobCompleted}},
       3600,
       "printed",
       {}},
      {"printing, nothing holds it",
       {{0, kJobProcessing, {"job-printing"}, "Job printing."}, {0, kJobCompleted}},
       3600,
       "printed",
       {}},
      {"printing, the printer out of paper says so of itself",
       {{0, kJobProcessing, {"job-printing"}},
        {0, kJobProcessing, {"job-printing"}},
        {0, kJobCompleted}},
       3600,
       "printed",
       {"media-empty, media-needed"},
       {"media-empty-warning", "media-needed-warning", "toner-low-warning"}},
      {"aborted there",
       {{0, kJobAborted, {"aborted-by-system"}, "Paper jam"}},
       3600,
       ": the printer aborted job 42: aborted-by-system (Paper jam)",
       {}},
      {"cancelled there",
       {{0, kJobCanceled, {"job-canceled-at-device"}}},
       3600,
       ": the printer cancelled job 42: job-canceled-at-device",
       {}},
      {"busy", {{0x0507}}, 3600, "busy", {}},
      {"service unavailable", {{0x0502}}, 3600, "busy", {}},
      {"not found, the printer up all along", {{kStatusNotFound}}, 3600, "printed", {}},
      {"not found, the printer restarted since", {{kStatusNotFound}}, 5, "send again", {}},
      {"not found, no up-time",
       {{kStatusNotFound}},
       std::nullopt,
       ": the printer no longer knows job 42 and could not tell whether it printed it; print it "
       "again if it is missing",
       {}},
      {"operation not supported", {{kStatusOperationNotSupported}}, 3600, "printed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    sp.jobs = c.jobs;
    sp.upTime = c.upTime;
    sp.printerReasons = c.printer;
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    ippBackend b(uriOf(server), &client);
    std::vector<std::string> heard;
    KeptJob kept{42, base::Now() - 60s, [&](std::string_view r) { heard.emplace_back(r); }};
    kept.Mark = markedNow(3000);
    auto got = b.Resume(base::Context::Background(), kept);
    EXPECT_EQ(heard, c.waiting);
    if (c.want == "printed" || c.want == "send again") {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want == "printed" ? Resumed::kPrinted : Resumed::kSendAgain);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.want == "busy") {
      EXPECT_TRUE(Busy(got.error())) << got.error().Text();
      EXPECT_FALSE(Permanent(got.error()));
      EXPECT_EQ(sp.Ops(), std::vector<uint16_t>{ippwire::kGetJobAttributes}) << "asked once";
    } else {
      EXPECT_TRUE(Permanent(got.error())) << got.error().Text();
      EXPECT_EQ(got.error().Text(), "ipp " + uriOf(server) + c.want);
    }
  }
}

// The server's clock may step between the send and the question (a box
// without a battery clock syncs its time; a VM resumes): only the printer's
// own up-times and this machine's clock since its boot tell whether it
// restarted.
TEST(IPPFollow, ServerClockStepsNeitherMakeNorHideARestart) {
  struct Case {
    std::string name;
    base::Duration sentAgo;  // by the server's wall clock
    int32_t upNow;           // the printer's up-time at the question (it was 100 at the send)
    Resumed want;
  };
  const std::vector<Case> cases = {
      {"clock steady, up all along", 60s, 700, Resumed::kPrinted},
      {"clock steady, restarted", 60s, 5, Resumed::kSendAgain},
      {"clock stepped forward, up all along", 10h, 700, Resumed::kPrinted},
      {"clock stepped forward, restarted", 10h, 5, Resumed::kSendAgain},
      {"clock stepped back, up all along", -1h, 700, Resumed::kPrinted},
      {"clock stepped back, restarted", -1h, 5, Resumed::kSendAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    sp.jobs = {{kStatusNotFound}};
    sp.upTime = c.upNow;
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    KeptJob kept{42, base::Now() - c.sentAgo, nullptr, "report", markedNow(100)};
    auto got = ippBackend(uriOf(server), &client).Resume(base::Context::Background(), kept);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// After a restart the printer gives our old id to another job: that one is
// neither followed as ours nor cancelled.
TEST(IPPFollow, AnotherJobUnderOurIdIsNotOurs) {
  const std::string ours = "urn:uuid:ours", theirs = "urn:uuid:theirs";
  struct Case {
    std::string name;
    std::vector<JobAnswer> jobs;
    int32_t upNow;
    Resumed want;
    bool cancelled;  // whether Withdraw sends Cancel-Job
  };
  const std::vector<Case> cases = {
      {"theirs, the printer restarted",
       {marked(kJobProcessing, theirs)},
       5,
       Resumed::kSendAgain,
       false},
      {"theirs, completed, the printer restarted",
       {marked(kJobCompleted, theirs)},
       5,
       Resumed::kSendAgain,
       false},
      {"theirs, the printer up all along (ours purged)",
       {marked(kJobProcessing, theirs)},
       900,
       Resumed::kPrinted,
       false},
      {"ours, printing then printed",
       {marked(kJobProcessing, ours), marked(kJobCompleted, ours)},
       900,
       Resumed::kPrinted,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    sp.jobs = c.jobs;
    sp.upTime = c.upNow;
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    ippBackend b(uriOf(server), &client);
    const KeptJob kept{42, base::Now(), nullptr, "report", markedNow(100, ours, 10)};
    auto got = b.Resume(base::Context::Background(), kept);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    sp.jobs = {c.jobs.front()};
    {
      std::lock_guard lock(sp.mu);
      sp.asked = 0;
    }
    EXPECT_TRUE(b.WithdrawKept(base::Context::Background(), kept));
    auto ops = sp.Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), ippwire::kCancelJob), c.cancelled ? 1 : 0);
  }
}

// Where neither uuid nor creation time tells, a job of another client's
// under our old id whose name is only a piece of ours is not ours to
// cancel; ours, renamed as printers do, is.
TEST(IPPFollow, ACancelTakesNoJobWhoseNameIsAPieceOfOurs) {
  struct Case {
    std::string sent, theirs;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"Invoice INV/2026/0001", "Invoice", false},
      {"report.pdf", "r", false},
      {"report.pdf", "-", false},
      {"report.pdf", "...", false},
      {"report.pdf", "()", false},
      {"report.pdf", "REPORT", true},
      {"Invoice INV/2026/0001", "Invoice INV/2026/0001", true},
      {"Invoice INV/2026/0001", "Invoice INV/20…", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent + " against the printer's " + c.theirs);
    ScriptedPrinter sp;
    JobAnswer printing{0, kJobProcessing, {"job-printing"}};
    printing.name = c.theirs;
    sp.jobs = {printing};
    sp.upTime = 900;  // up since the send: the up-time tells nothing
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    ippBackend b(uriOf(server), &client);
    const KeptJob kept{42, base::Now(), nullptr, c.sent, markedNow(100)};
    EXPECT_TRUE(b.WithdrawKept(base::Context::Background(), kept));
    EXPECT_EQ(sp.Cancelled(), c.cancelled ? std::vector<int32_t>{42} : std::vector<int32_t>{});
  }
}

// A followed job that the printer loses to a restart is no failure of the
// attempt: the error says to send it again.
TEST(IPPFollow, PrintOfAJobThePrinterLosesSaysToSendAgain) {
  ScriptedPrinter sp;
  sp.jobs = {marked(kJobProcessing, "urn:uuid:ours"), marked(kJobProcessing, "urn:uuid:ours")};
  JobAnswer stranger = marked(kJobPending, "urn:uuid:theirs");
  stranger.up = 3;
  sp.jobs.push_back(stranger);
  ScriptedServer server(sp.handler());
  IPPClient client(quick());
  testutil::TempDir dir("tw-follow");
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "doc.pdf", "%PDF-1.4\n", 10);
  d.Title = "report";
  d.Follow = true;
  std::string marked;
  d.Identified = [&](std::string_view m) { marked = m; };
  auto st = ippBackend(uriOf(server), &client).Print(base::Context::Background(), d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrLostAtPrinter)) << st.error().Text();
  EXPECT_FALSE(Permanent(st.error()));
  const JobMark m = JobMark::Parse(marked);
  EXPECT_EQ(m.UUID, "urn:uuid:ours");
  EXPECT_EQ(m.UpAtSend, 3600);
  EXPECT_EQ(m.HostBoot, hostClock().BootID);
  EXPECT_FALSE(m.HostBoot.empty());
  EXPECT_TRUE(m.HostSinceMs && m.WallAt);
  auto ops = sp.Ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), ippwire::kCancelJob), 0);
}

// A printer that names the job once it has read its attributes and then
// stops reading the document: the job it names holds a cut document. It
// is kept first and marked cut, then cancelled and given back, and Print
// fails (the next attempt sends it again), whether the answer came between
// two writes or was read after the write failed, for a document made as it
// is sent and for a file. The next send goes whole and is the one the
// printer completes.
TEST(IPPFollow, APrinterThatAnswersEarlyAndStopsReadingHasItsCutJobCancelled) {
  struct Case {
    std::string name;
    std::chrono::milliseconds pause;  // before the printer answers
    bool file = false;                // a file sent as it is, not a produced document
  };
  const Case cases[] = {
      {"answer seen between two writes", 0ms},
      {"answer read after the write failed", 1500ms},
      {"a file, answer seen at once", 0ms, true},
  };
  testutil::TempDir dir("tw-follow");
  const std::string doc = testsupport::RasterLike(24 << 20);
  const std::string photo = testsupport::WriteDoc(dir, "photo.jpg", "", 24 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    sp.jobID = 10;
    sp.earlyAnswers = 1;
    sp.earlyPause = c.pause;
    // The mark of job 9, the question before it is cancelled, then job 10
    // marked and completed.
    sp.jobs = {JobAnswer{0, kJobProcessing}, JobAnswer{0, kJobProcessing},
               JobAnswer{0, kJobProcessing}, JobAnswer{0, kJobCompleted}};
    ScriptedServer server(sp.handler());
    IPPLimits limits = quick();
    limits.stall = 1s;
    IPPClient client(limits);
    Doc d;
    d.Path = "/nonexistent/tw-follow/original.pdf";
    d.Format = "image/pwg-raster";
    d.Follow = true;
    d.Produce = [&](const base::Context&, base::io::Writer& out) {
      return testsupport::WritePieces(out, doc);
    };
    if (c.file) {
      // Compressed already: it goes as it is, with its length.
      d.Path = photo;
      d.Format = "image/jpeg";
      d.Produce = nullptr;
    }
    std::vector<int64_t> accepted;
    std::vector<std::string> marks;
    d.Accepted = [&](int64_t id) {
      accepted.push_back(id);
      return true;
    };
    // The job named with a cut document, then given back: the ids told, in
    // order, whichever hook told them.
    d.Named = d.Accepted;
    std::vector<size_t> idsBefore;  // of each mark
    d.Identified = [&](std::string_view m) {
      marks.emplace_back(m);
      idsBefore.push_back(accepted.size());
    };
    ippBackend b(uriOf(server), &client);
    auto st = b.Print(base::Context::Background(), d);
    sp.stopReading.Open();
    ASSERT_FALSE(st) << "a cut document was called sent";
    if (!c.file) {
      EXPECT_TRUE(base::Is(st.error(), base::ErrTimeout)) << st.error().Text();
    }
    EXPECT_FALSE(base::Is(st.error(), ErrLostAtPrinter)) << st.error().Text();
    EXPECT_FALSE(Permanent(st.error())) << st.error().Text();
    EXPECT_EQ(accepted, (std::vector<int64_t>{9, 0}));
    // The cut is told before the id, so that it is kept with it.
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0], kCutMark);
    EXPECT_EQ(idsBefore, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(cutMark(marks[1])) << marks[1];
    EXPECT_EQ(sp.Cancelled(), std::vector<int32_t>{9});
    EXPECT_TRUE(sp.WholeDocs().empty());

    accepted.clear();
    st = b.Print(base::Context::Background(), d);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(accepted, std::vector<int64_t>{10});
    auto whole = sp.WholeDocs();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_TRUE(whole[0] == (c.file ? base::io::ReadFile(photo).value_or("") : doc));
    EXPECT_EQ(sp.Cancelled(), std::vector<int32_t>{9});
  }
}

// A kept job marked cut (its cancel could not be done when it was cut) is
// taken back at the next start, never followed: sent again once the printer
// has cancelled it (or says it is past cancelling), asked again later when
// the printer cannot be told, until it has been silent as long as a follow
// waits.
TEST(IPPFollow, ResumeOfACutJobCancelsItAndSendsAgain) {
  struct Case {
    std::string name;
    uint16_t cancelStatus;
    bool sendAgain;
    bool silent = false;  // the printer never answers
    std::chrono::milliseconds silentFor{0};
  };
  const Case cases[] = {
      {"cancelled", 0, true},
      {"past cancelling", kStatusNotPossible, true},
      {"refused", 0x0500, false},
      {"silent a while", 0, false, true, 10ms},
      {"silent too long", 0, true, true, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    // Completed there: followed, it would be called printed.
    sp.jobs = {JobAnswer{0, kJobProcessing}, JobAnswer{0, kJobCompleted}};
    if (c.silent) {
      JobAnswer hangUp;
      hangUp.hangUp = true;
      sp.jobs = {hangUp};
    }
    sp.cancelStatus = c.cancelStatus;
    ScriptedServer server(sp.handler());
    IPPClient client(quick());  // silent for 300 ms is too long
    KeptJob kept;
    kept.ID = 9;
    kept.Mark = cutMarkText(JobMark{"", std::nullopt, 3000});
    if (c.silent) kept.SilentSince = std::chrono::steady_clock::now() - c.silentFor;
    auto got = ippBackend(uriOf(server), &client).Resume(base::Context::Background(), kept);
    EXPECT_EQ(sp.Cancelled(), c.silent ? std::vector<int32_t>{} : std::vector<int32_t>{9});
    if (c.sendAgain) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, Resumed::kSendAgain);
    } else {
      EXPECT_FALSE(got);
      EXPECT_FALSE(got && *got == Resumed::kPrinted);
    }
  }
  EXPECT_EQ(JobMark::Parse(cutMarkText(JobMark{"urn:uuid:x", 5, 7})), (JobMark{"urn:uuid:x", 5, 7}))
      << "the cut part is passed over";
  EXPECT_FALSE(cutMark(JobMark{"", 5, 7}.Text()));
}

// A printer that gives no job-uuid and keeps our job's name otherwise
// than we sent it (letters it cannot keep as '?', a cut, another case):
// the job is still ours, followed to its real end, and a cancel reaches it.
TEST(IPPFollow, AJobThePrinterRenamedIsFollowedAndCancelledAsOurs) {
  struct Case {
    std::string sent, kept;
  };
  const std::vector<Case> cases = {
      {"Fatura_İstanbul", "Fatura_?stanbul"},
      {"Müşteri_Ödeme", "M??teri_?deme"},
      {"Fatura_İstanbul_Şubat_2026_Müşteri_Ödeme_Bildirimi", "Fatura_?stanbul_?ubat_20..."},
      {"Quarterly Report", "QUARTERLY_REPORT"},
      {"فاتورة اسطنبول", "?????? ???????"},
  };
  testutil::TempDir dir("tw-follow");
  const std::string path = testsupport::WriteDoc(dir, "doc.pdf", "%PDF-1.4\n", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent + " kept as " + c.kept);
    ScriptedPrinter sp;
    JobAnswer printing{0, kJobProcessing, {"job-printing"}};
    printing.name = c.kept;
    JobAnswer completed{0, kJobCompleted};
    completed.name = c.kept;
    // The mark's question, then three while it prints, then its end.
    sp.jobs = {printing, printing, printing, printing, completed};
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    ippBackend b(uriOf(server), &client);
    Doc d;
    d.Path = path;
    d.Title = c.sent;
    d.Follow = true;
    std::string mark;
    d.Identified = [&](std::string_view m) { mark = m; };
    auto st = b.Print(base::Context::Background(), d);
    ASSERT_TRUE(st) << st.error().Text();
    auto ops = sp.Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), ippwire::kGetJobAttributes), 5)
        << "followed to its end";

    // A phone cancels it while it prints.
    {
      std::lock_guard lock(sp.mu);
      sp.jobs = {printing};
      sp.asked = 0;
    }
    KeptJob kept{42, base::Now(), nullptr, c.sent, mark};
    EXPECT_TRUE(b.WithdrawKept(base::Context::Background(), kept));
    ops = sp.Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), ippwire::kCancelJob), 1) << "cancelled";
  }
}

// A printer that restarts just after it printed a job, before our next
// question, has lost it either way: it is sent again, but for a last
// answer that said all of it had printed, also across a start of the
// server (the mark keeps it).
TEST(IPPFollow, ARestartJustAfterThePrintIsNoLossWhenThePrinterSaidItPrintedAll) {
  struct Case {
    std::string name;
    std::optional<int32_t> impressions, impressionsDone, sheets, sheetsDone;
    int64_t copies;
    bool printed;
  };
  const std::vector<Case> cases = {
      {"nothing said", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, false},
      {"impressions all done", 3, 3, std::nullopt, std::nullopt, 1, true},
      {"impressions under way", 3, 2, std::nullopt, std::nullopt, 1, false},
      {"one of two copies", 3, 3, std::nullopt, std::nullopt, 2, false},
      {"both copies", 3, 6, std::nullopt, std::nullopt, 2, true},
      {"sheets all done", std::nullopt, std::nullopt, 4, 4, 2, true},
      {"sheets under way", std::nullopt, std::nullopt, 4, 3, 2, false},
      {"no total to hold them against", std::nullopt, 5, std::nullopt, 5, 1, false},
  };
  testutil::TempDir dir("tw-follow");
  const std::string path = testsupport::WriteDoc(dir, "doc.pdf", "%PDF-1.4\n", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    JobAnswer printing{0, kJobProcessing, {"job-printing"}};
    printing.impressions = c.impressions;
    printing.impressionsDone = c.impressionsDone;
    printing.sheets = c.sheets;
    printing.sheetsDone = c.sheetsDone;
    printing.up = 3601;
    JobAnswer gone{kStatusNotFound};
    gone.up = 1;
    sp.jobs = {{0, kJobProcessing}, printing, gone};
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    Doc d;
    d.Path = path;
    d.Copies = c.copies;
    d.Follow = true;
    // Restarted by the time it is asked again.
    std::string mark;
    d.Identified = [&](std::string_view m) {
      mark = m;
      std::lock_guard lock(sp.mu);
      sp.upTime = 1;
    };
    sp.upTime = 3600;
    auto st = ippBackend(uriOf(server), &client).Print(base::Context::Background(), d);
    if (c.printed) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrLostAtPrinter)) << st.error().Text();
    }
    // A power cut just after that answer takes the server too: the next
    // start reads it in the mark kept.
    EXPECT_EQ(JobMark::Parse(mark).Whole, c.printed) << mark;
    ScriptedPrinter after;
    after.jobs = {gone};
    after.upTime = 1;
    ScriptedServer back(after.handler());
    KeptJob kept{42, base::Now(), nullptr};
    kept.Mark = mark;
    kept.Copies = c.copies;
    auto got = ippBackend(uriOf(back), &client).Resume(base::Context::Background(), kept);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.printed ? Resumed::kPrinted : Resumed::kSendAgain);
  }
}

TEST(IPPFollow, ResumeOfAPrinterThatDoesNotAnswerAsksAgainLater) {
  IPPClient client(quick());
  ippBackend away("ipp://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/ipp/print",
                  &client);
  auto got = away.Resume(base::Context::Background(), KeptJob{42, base::Now(), nullptr});
  ASSERT_FALSE(got);
  EXPECT_FALSE(Permanent(got.error())) << got.error().Text();
  EXPECT_FALSE(Busy(got.error()));
}

TEST(IPPFollow, PrintFollowsTheJobOnlyWhenAskedAndNamed) {
  struct Case {
    std::string name;
    bool follow;
    int32_t jobID;
    std::vector<JobAnswer> jobs;
    std::string want;  // "" for success, else the error's text after the URI
    size_t questions;  // Get-Job-Attributes asked, the one for the job's mark too
  };
  const std::vector<Case> cases = {
      {"followed to completion",
       true,
       42,
       {{0, kJobPending}, {0, kJobProcessing, {"job-printing"}}, {0, kJobCompleted}},
       "",
       3},
      {"busy while followed", true, 42, {{0x0507}, {0, kJobCompleted}}, "", 2},
      {"aborted while followed",
       true,
       42,
       {{0, kJobProcessing}, {0, kJobAborted, {"aborted-by-system"}}},
       ": the printer aborted job 42: aborted-by-system",
       2},
      {"no job-id", true, 0, {{0, kJobAborted}}, "", 0},
      {"not to be followed", false, 42, {{0, kJobAborted}}, "", 0},
      {"no answers about jobs", true, 42, {{kStatusOperationNotSupported}}, "", 2},
  };
  testutil::TempDir dir("tw-follow");
  const std::string path = testsupport::WriteDoc(dir, "doc.pdf", "%PDF-1.4\n", 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    sp.jobID = c.jobID;
    sp.jobs = c.jobs;
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    Doc d;
    d.Path = path;
    d.Format = "application/pdf";
    d.Follow = c.follow;
    std::vector<int64_t> accepted;
    d.Accepted = [&](int64_t id) {
      accepted.push_back(id);
      return true;
    };
    auto st = ippBackend(uriOf(server), &client).Print(base::Context::Background(), d);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Permanent(st.error()));
      EXPECT_EQ(st.error().Text(), "ipp " + uriOf(server) + c.want);
    }
    EXPECT_EQ(accepted, c.jobID ? std::vector<int64_t>{c.jobID} : std::vector<int64_t>{})
        << "the id is kept before the job is followed";
    std::vector<uint16_t> want = {ippwire::kPrintJob};
    want.insert(want.end(), c.questions, ippwire::kGetJobAttributes);
    std::vector<uint16_t> ops = sp.Ops();
    std::erase(ops, ippwire::kGetPrinterAttributes);  // up-times, asked where a job gives none
    EXPECT_EQ(ops, want);
  }
}

// A printer that stops answering is asked again at the retry pause, and
// given up on (the job may have printed) once it has been silent too long.
TEST(IPPFollow, SilentPrinterIsAskedAgainUntilTheSilenceIsTooLong) {
  ScriptedPrinter sp;
  JobAnswer silent;
  silent.hangUp = true;
  sp.jobs = {{0, kJobProcessing}, silent};
  ScriptedServer server(sp.handler());
  IPPClient client(quick());
  testutil::TempDir dir("tw-follow");
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "doc.pdf", "%PDF-1.4\n", 10);
  d.Follow = true;
  const auto start = std::chrono::steady_clock::now();
  auto st = ippBackend(uriOf(server), &client).Print(base::Context::Background(), d);
  ASSERT_FALSE(st);
  EXPECT_GE(std::chrono::steady_clock::now() - start, quick().followSilence);
  EXPECT_TRUE(Permanent(st.error())) << "never sent again: it may have printed";
  EXPECT_TRUE(st.error().Text().starts_with("ipp " + uriOf(server) +
                                            ": no answer about job 42 for 300ms; it may have "
                                            "printed: "))
      << st.error().Text();
  EXPECT_GE(sp.Ops().size(), 4u) << "asked again while silent";
}

// A printer that goes away while its job is followed (off, or restarting)
// ends the follow at once with the failed connection, the job's id kept:
// its caller waits for it as for any printer that is away and follows the
// job again once it answers, rather than the follow asking again only at
// its retry pause.
TEST(IPPFollow, APrinterThatCannotBeReachedEndsTheFollowWithTheIdKept) {
  ScriptedPrinter sp;
  sp.jobs = {{0, kJobProcessing}};
  auto server = std::make_unique<ScriptedServer>(sp.handler());
  const std::string uri = uriOf(*server);
  IPPLimits l = quick();
  l.followRetry = std::chrono::hours(1);  // only the failed dial can end it
  l.followSilence = std::chrono::hours(2);
  IPPClient client(l);
  testutil::TempDir dir("tw-follow");
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "doc.pdf", "%PDF-1.4\n", 10);
  d.Follow = true;
  std::vector<int64_t> accepted;
  d.Accepted = [&](int64_t id) {
    accepted.push_back(id);
    server.reset();  // the printer goes off
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Unreachable(st.error())) << st.error().Text();
  EXPECT_FALSE(Permanent(st.error())) << "it may print yet: never failed for it";
  EXPECT_EQ(accepted, std::vector<int64_t>{42});
}

TEST(IPPFollow, StopEndsTheFollowingAtOnce) {
  ScriptedPrinter sp;
  sp.jobs = {{0, kJobProcessing}};
  ScriptedServer server(sp.handler());
  IPPClient client(quick());
  testutil::TempDir dir("tw-follow");
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "doc.pdf", "%PDF-1.4\n", 10);
  d.Follow = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  d.Accepted = [&, cancel = cancel](int64_t) {
    cancel();
    return true;
  };
  auto st = ippBackend(uriOf(server), &client).Print(ctx, d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
  EXPECT_FALSE(Permanent(st.error()));
}

TEST(IPPFollow, CancelIsDoneOnlyWhenThePrinterSaysSo) {
  struct Case {
    std::string name;
    uint16_t cancel;
    std::vector<JobAnswer> jobs;  // asked after a refusal
    std::string want;             // "ok", "past", "again"
  };
  const std::vector<Case> cases = {
      {"cancelled", 0, {}, "ok"},
      {"not known", kStatusNotFound, {}, "ok"},
      {"refused, cancelled already", kStatusNotPossible, {{0, kJobCanceled}}, "ok"},
      {"refused, aborted already", kStatusNotPossible, {{0, kJobAborted}}, "ok"},
      {"refused, printed", kStatusNotPossible, {{0, kJobCompleted}}, "past"},
      {"refused, printing", kStatusNotPossible, {{0, kJobProcessing}}, "past"},
      {"busy", 0x0507, {}, "again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter sp;
    sp.cancelStatus = c.cancel;
    sp.jobs = c.jobs.empty() ? std::vector<JobAnswer>{{0, kJobPending}} : c.jobs;
    ScriptedServer server(sp.handler());
    IPPClient client(quick());
    auto st = ippBackend(uriOf(server), &client).Withdraw(base::Context::Background(), 42);
    if (c.want == "ok") {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(base::Is(st.error(), ErrPastCancelling), c.want == "past") << st.error().Text();
      EXPECT_EQ(base::Is(st.error(), ErrPrintedBeforeCancel), c.name == "refused, printed")
          << st.error().Text();
    }
  }
  IPPClient client(quick());
  ippBackend away("ipp://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/ipp/print",
                  &client);
  auto none = away.Withdraw(base::Context::Background(), 42);
  ASSERT_FALSE(none) << "no answer is no cancel";
  EXPECT_FALSE(base::Is(none.error(), ErrPastCancelling));
}

}  // namespace
}  // namespace tarnwick::printers
