// A printer that restarts while it holds our job (power-cycled by staff, or
// after a power cut that brought the server up first) has lost it: the job
// is sent again and prints once, whatever its age, and a stranger's job
// that the restarted printer numbers as ours is left alone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/queue/test_eve.h"
#include "internal/queue/test_util.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::RealQueue;
using testing::waitFor;

// ippeveprinter at one port that the test stops and starts again: each start
// is a fresh printer that numbers its jobs from 1.
struct CycledPrinter {
  explicit CycledPrinter(const testutil::TempDir& h) : dir(h.path()), port(testutil::FreePort()) {
    dnssd = std::make_unique<testutil::DNSSD>(h.Join("dnssd"));
    if (!dnssd->ok()) ADD_FAILURE() << "DNS-SD: " << dnssd->error();
  }
  // Starts the printer again; it takes `seconds` over each job.
  bool Start(int seconds) {
    const std::string run = dir + "/run" + std::to_string(++starts);
    std::filesystem::create_directories(run);
    const std::string script = testutil::WriteSlowPrintCommand(run, seconds);
    if (script.empty()) return false;
    eve = std::make_unique<testutil::EvePrinter>(run + "/eve", port, "application/pdf", "Cycled",
                                                 std::vector<std::string>{"-c", script});
    return eve->ok();
  }
  void Stop() { eve.reset(); }
  [[nodiscard]] std::string uri() const {
    return "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
  }
  // The job names the printer got since its last start.
  [[nodiscard]] std::vector<std::string> Received() const {
    return eve ? testing::ReceivedNames(*eve) : std::vector<std::string>{};
  }

  std::string dir;
  int port;
  int starts = 0;
  std::unique_ptr<testutil::DNSSD> dnssd;
  std::unique_ptr<testutil::EvePrinter> eve;
};

printers::IPPLimits quickFollow() {
  printers::IPPLimits l;
  l.followFirst = 200ms;
  l.followMax = 1s;
  l.followRetry = 1s;
  return l;
}

// Waits until the printer has been up for the given seconds: a restart shows
// as an up-time below the one at the send.
bool upFor(printers::IPPClient& client, const std::string& uri, int64_t seconds) {
  return waitFor(
      [&] {
        auto up = client.UpTime(base::Context::Background(), uri);
        return up && *up && **up >= seconds;
      },
      30s);
}

// A job more than an hour old held at the printer, as a jammed printer
// holds it.
int64_t oldJob(RealQueue& rq, int64_t printerID) {
  const int64_t id = rq.Submit(printerID, "held");
  model::Job j = rq.Job(id);
  j.CreatedAt -= 2h;
  EXPECT_TRUE(rq.st->UpdateJob(j));
  return id;
}

model::Printer addPrinter(RealQueue& rq, const CycledPrinter& printer) {
  model::Printer p = testing::AddPrinter(*rq.st, "cycled");
  p.URI = printer.uri();
  EXPECT_TRUE(rq.st->UpsertPrinter(p));
  return p;
}

// A job more than an hour old that the printer (up for upSeconds first)
// holds, its id and mark kept, the queue running; 0 when it never got so far.
int64_t heldAtPrinter(RealQueue& rq, printers::IPPClient& client, CycledPrinter& printer,
                      int64_t upSeconds) {
  if (!printer.Start(60) || !upFor(client, printer.uri(), upSeconds)) return 0;
  const model::Printer p = addPrinter(rq, printer);
  const int64_t id = oldJob(rq, p.ID);
  rq.Start();
  const bool held = waitFor(
      [&] {
        model::Job j = rq.Job(id);
        return printer.Received().size() == 1 && j.SpoolerJobID > 0 && !j.SpoolerJobMark.empty();
      },
      60s);
  return held ? id : 0;
}

TEST(PrinterRestart, WhileFollowedTheHourOldJobIsSentAgainAndPrintsOnce) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq;
  printers::IPPClient client(quickFollow());
  rq.env.IPP = &client;
  CycledPrinter printer(rq.dir);
  const int64_t id = heldAtPrinter(rq, client, printer, 5);
  ASSERT_NE(id, 0);
  EXPECT_EQ(rq.Job(id).State, "printing");

  // Power-cycled by staff: the printer comes back without the job.
  printer.Stop();
  ASSERT_TRUE(printer.Start(1));
  ASSERT_TRUE(
      waitFor([&] { return rq.Job(id).State == "done" || rq.Job(id).State == "failed"; }, 60s))
      << rq.Job(id).State << " " << rq.Job(id).Error;
  rq.Stop();
  const model::Job j = rq.Job(id);
  EXPECT_EQ(j.State, "done") << j.Error;
  EXPECT_EQ(j.Attempts, 2) << "sent twice: the first send was lost with the printer's restart";
  EXPECT_EQ(printer.Received(), std::vector<std::string>{"held"}) << "printed once";
}

// A printer away for a few seconds while the queue follows its job (off
// and on again, with the follow's own pace for a silent printer): it is
// waited for as any printer that is away, its return is noticed within
// seconds, and the job it lost goes again at once, before the job taken
// after it. An Odoo job for it meanwhile is left for a later poll at once.
TEST(PrinterRestart, AJobLostInAShortAbsenceGoesFirstWithinSecondsOfTheReturn) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq;  // the IPP client's own limits: a silent printer asked every 30 s
  CycledPrinter printer(rq.dir);
  ASSERT_TRUE(printer.Start(60));
  ASSERT_TRUE(upFor(printers::IPPClient::Default(), printer.uri(), 5));
  const model::Printer p = addPrinter(rq, printer);
  const int64_t lost = rq.Submit(p.ID, "lost");
  rq.Start();
  ASSERT_TRUE(waitFor(
      [&] {
        model::Job j = rq.Job(lost);
        return printer.Received().size() == 1 && j.SpoolerJobID > 0 && !j.SpoolerJobMark.empty();
      },
      60s))
      << rq.Job(lost).State << " " << rq.Job(lost).Error;
  const int64_t later = rq.Submit(p.ID, "later");

  printer.Stop();
  ASSERT_TRUE(waitFor(
      [&] {
        auto retry = rq.st->PrinterRetryTimes();
        return retry && retry->contains(p.ID);
      },
      30s))
      << "the absence was never noticed: " << rq.Job(lost).Error;
  const auto asked = std::chrono::steady_clock::now();
  auto s = rq.q->SubmitOdoo(base::Context::Background(), testing::OdooJob(p.ID), testing::kPDF, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(LeaveForLater(s.error())) << s.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "it waited for the printer";
  std::this_thread::sleep_for(2s);

  ASSERT_TRUE(printer.Start(1));
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return !printer.Received().empty(); }, 60s));
  const auto resent = std::chrono::steady_clock::now() - back;
  RecordProperty(
      "resent_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(resent).count()));
  EXPECT_LT(resent, 12s) << "sent again "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(resent).count()
                         << " ms after the printer's return";
  ASSERT_TRUE(waitFor([&] { return rq.Job(later).State == "done"; }, 60s))
      << rq.Job(later).State << " " << rq.Job(later).Error;
  rq.Stop();
  EXPECT_EQ(printer.Received(), (std::vector<std::string>{"lost", "later"}))
      << "the lost job first, each once";
  const model::Job j = rq.Job(lost);
  EXPECT_EQ(j.State, "done") << j.Error;
  EXPECT_EQ(j.Attempts, 2) << "sent twice: the first send was lost with the printer";
  EXPECT_EQ(j.LostSends, 1);
}

// The server dies (as kill -9 leaves it: the job printing, with the
// printer's job id) and comes back before the printer: the job waits,
// whatever its age, and prints once when the printer is back, also when the
// restarted printer has given our old job id to another client's job,
// which is left to print.
TEST(PrinterRestart, AfterACrashTheJobWaitsForThePrinterAndPrintsOnce) {
  TW_REQUIRE_SLOW_PRINTER();
  for (bool stranger : {false, true}) {
    SCOPED_TRACE(stranger ? "a stranger's job under our old id" : "no job under our old id");
    RealQueue rq;
    printers::IPPClient client(quickFollow());
    rq.env.IPP = &client;
    CycledPrinter printer(rq.dir);
    const int64_t id = heldAtPrinter(rq, client, printer, 8);
    ASSERT_NE(id, 0);
    const int64_t ourID = rq.Job(id).SpoolerJobID;

    // The power cut: the server dies, the printer goes off.
    rq.Stop();
    model::Job crashed = rq.Job(id);
    ASSERT_EQ(crashed.SpoolerJobID, ourID);
    crashed.State = std::string(model::kStatePrinting);
    crashed.Crashes = 1;
    ASSERT_TRUE(rq.st->UpdateJob(crashed));
    printer.Stop();

    // The server comes up first.
    rq.Restart();
    rq.Start();
    ASSERT_TRUE(waitFor(
        [&] {
          model::Job j = rq.Job(id);
          return j.State == "pending" && j.Error.find("refused") != std::string::npos;
        },
        30s))
        << rq.Job(id).State << " " << rq.Job(id).Error;
    ASSERT_EQ(rq.Job(id).SpoolerJobID, ourID) << "still asked after, never sent meanwhile";

    ASSERT_TRUE(printer.Start(1));
    int64_t theirs = 0;
    if (stranger) {
      testutil::TempDir docs("tw-stranger");
      const std::string path = docs.Join("stranger.pdf");
      testing::WriteFile(path, std::string(testing::kPDF));
      printers::Doc d;
      d.Path = path;
      d.Format = "application/pdf";
      d.Title = "stranger";
      d.Accepted = [&](int64_t got) {
        theirs = got;
        return true;
      };
      auto st = client.Print(base::Context::Background(), printer.uri(), d);
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_EQ(theirs, ourID) << "the restarted printer numbers afresh";
    }
    rq.ahead += 60;  // the retry pause is over
    // The printer may still be busy with the stranger's job when ours comes
    // again: a busy answer puts ours back for the next pause, which the
    // clock then skips too (once a second at most).
    auto lastSkip = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(
        [&] {
          const model::Job j = rq.Job(id);
          if (j.State == "pending" && std::chrono::steady_clock::now() - lastSkip > 1s) {
            rq.ahead += 60;
            lastSkip = std::chrono::steady_clock::now();
          }
          return j.State == "done" || j.State == "failed";
        },
        60s))
        << rq.Job(id).State << " " << rq.Job(id).Error;
    rq.Stop();
    const model::Job j = rq.Job(id);
    EXPECT_EQ(j.State, "done") << j.Error;
    std::vector<std::string> want = {"held"};
    if (stranger) want.insert(want.begin(), "stranger");
    EXPECT_EQ(printer.Received(), want) << "ours printed once";
    if (stranger) {
      auto other = client.AskJob(base::Context::Background(), printer.uri(), theirs);
      ASSERT_TRUE(other) << other.error().Text();
      EXPECT_EQ(other->State, 9) << "the stranger's job printed, never cancelled";
    }
  }
}

// After a power cut the printer comes back without our job and has been
// up longer than it had been when it took it (it was turned on shortly
// before the send): its up-time alone looks like a printer up all along.
// This machine's clock since its boot, or else the printer's own clock,
// shows the restart; with neither the job fails with a reason and never
// counts as printed.
TEST(PrinterRestart, AfterACrashAPrinterUpLongerThanAtTheSendIsNoProofOfPrint) {
  TW_REQUIRE_SLOW_PRINTER();
  struct Case {
    std::string name;
    // The kept mark as the restarted server reads it.
    std::function<std::string(const printers::JobMark&)> mark;
    std::string want;  // "done" (sent again, printed once) or "failed"
  };
  const std::vector<Case> cases = {
      {"the same boot of this machine", [](const printers::JobMark& m) { return m.Text(); },
       "done"},
      {"this machine rebooted: the printer's clock",
       [](printers::JobMark m) {
         m.HostBoot = "another-boot";
         return m.Text();
       },
       "done"},
      {"this machine rebooted, no printer clock",
       [](printers::JobMark m) {
         m.HostBoot = "another-boot";
         m.PrinterTime = m.PrinterBoot = std::nullopt;
         return m.Text();
       },
       "failed"},
      {"a row of the previous version without a mark",
       [](const printers::JobMark&) { return std::string(); }, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealQueue rq;
    printers::IPPClient client(quickFollow());
    rq.env.IPP = &client;
    CycledPrinter printer(rq.dir);
    const int64_t id = heldAtPrinter(rq, client, printer, 1);
    ASSERT_NE(id, 0);
    rq.Stop();
    model::Job crashed = rq.Job(id);
    const printers::JobMark sent = printers::JobMark::Parse(crashed.SpoolerJobMark);
    ASSERT_TRUE(sent.UpAtSend && sent.PrinterTime && !sent.HostBoot.empty())
        << crashed.SpoolerJobMark;
    crashed.State = std::string(model::kStatePrinting);
    crashed.Crashes = 1;
    crashed.SpoolerJobMark = c.mark(sent);
    ASSERT_TRUE(rq.st->UpdateJob(crashed));
    printer.Stop();
    std::this_thread::sleep_for(3s);  // off for a while

    // The printer is back, and up longer than at the send, before the
    // server asks after the job.
    ASSERT_TRUE(printer.Start(1));
    ASSERT_TRUE(upFor(client, printer.uri(), *sent.UpAtSend + 2));
    rq.Restart();
    rq.Start();
    ASSERT_TRUE(waitFor(
        [&] {
          const model::Job j = rq.Job(id);
          if (j.State == "pending") rq.ahead += 60;
          return j.State == "done" || j.State == "failed";
        },
        60s))
        << rq.Job(id).State << " " << rq.Job(id).Error;
    rq.Stop();
    const model::Job j = rq.Job(id);
    EXPECT_EQ(j.State, c.want) << j.Error;
    if (c.want == "done") {
      EXPECT_EQ(printer.Received(), std::vector<std::string>{"held"}) << "sent again, printed once";
    } else {
      EXPECT_TRUE(printer.Received().empty()) << "never sent again";
      EXPECT_NE(
          j.Error.find("the printer no longer knows job " + std::to_string(crashed.SpoolerJobID) +
                       " and could not tell whether it printed it"),
          std::string::npos)
          << j.Error;
    }
  }
}

// The previous version held the jobs of a printer it could not reach each
// by its own next try, all moved to the printer's retry time, and kept no
// retry time of the printer. After the upgrade they are the printer's
// jobs, held by its time: once it answers again, long before that time,
// they go at once, in the order taken.
TEST(PrinterAway, JobsThePreviousVersionHeldForItGoOnceItAnswersAfterTheUpgrade) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq(nullptr, 60s);
  CycledPrinter printer(rq.dir);  // off
  const model::Printer p = addPrinter(rq, printer);
  const int64_t first = rq.Submit(p.ID, "first");
  const int64_t second = rq.Submit(p.ID, "second");
  rq.Start();
  ASSERT_TRUE(waitFor(
      [&] {
        auto times = rq.st->PrinterRetryTimes();
        return times && times->contains(p.ID) && rq.Job(first).Attempts == 1;
      },
      30s));
  rq.Stop();
  rq.q.reset();
  ASSERT_TRUE(rq.st->Close());
  rq.st.reset();
  {
    // As the previous version left the store.
    const std::string path = rq.dir.Join("tarnwick.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db,
                                "UPDATE jobs SET next_try_at = (SELECT retry_at FROM printers "
                                "WHERE printers.id = jobs.printer_id) WHERE state = 'pending';"
                                "ALTER TABLE printers DROP COLUMN retry_at;",
                                nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  auto upgraded = store::Open(rq.dir.Join("tarnwick.db"));
  ASSERT_TRUE(upgraded) << upgraded.error().Text();
  rq.st = std::move(*upgraded);
  rq.Restart();
  rq.Start();
  ASSERT_TRUE(printer.Start(1));
  EXPECT_TRUE(waitFor([&] { return rq.Job(second).State == "done"; }, 30s))
      << rq.Job(second).State << " " << rq.Job(second).Error;
  rq.Stop();
  EXPECT_EQ(rq.Job(first).State, "done") << rq.Job(first).Error;
  EXPECT_EQ(printer.Received(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace tarnwick::queue
