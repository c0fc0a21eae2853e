// A rollback of the self-update: the release before this one, built from
// the project's history, starts on the data folder this release left, with
// jobs this release kept at the printer in forms that release would misread.
// Real serve of both releases in a private network namespace, ippeveprinter
// as the printer, ipptool as this server's earlier sends and another
// client's jobs of the same names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cmd/tarnwick/test_serve.h"
#include "internal/base/version.h"
#include "internal/model/job.h"
#include "internal/model/printer.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"
#include "internal/update/finisher.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Print-Job of $filename under the user and job name given, as ipptool
// sends it; it shows the printer's job-id.
constexpr char kPrintTest[] = R"({
  NAME "print"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR name job-name $title
  ATTR mimeMediaType document-format application/pdf
  FILE $filename
  STATUS successful-ok
  EXPECT job-id OF-TYPE integer
  DISPLAY job-id
}
)";

class ServeRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string prev = TW_PREV_RELEASE_DIR;
    if (fs::exists(prev + "/.missing"))
      GTEST_SKIP() << "the previous release (" << TW_PREV_RELEASE
                   << ") could not be built from the history: " << readFile(prev + "/.missing");
    prevExe_ = prev + "/build/cmd/tarnwick/tarnwick";
    ASSERT_TRUE(fs::exists(prev + "/.built") && fs::exists(prevExe_))
        << "the previous release is not built at " << prevExe_
        << " (ctest builds it first: the test prev_release_build)";
    TW_PRIVATE_NETWORK();
    TW_REQUIRE_PROGRAM("ippeveprinter");
    TW_REQUIRE_PROGRAM("ipptool");
    TW_REQUIRE_PROGRAM("avahi-daemon");
    TW_REQUIRE_PROGRAM("dbus-daemon");
    TW_REQUIRE_PROGRAM("gs");
    dir_ = std::make_unique<testutil::TempDir>("tw-serve-rollback");
    dnssd_ = std::make_unique<testutil::DNSSD>(dir_->Join("dnssd"));
    ASSERT_TRUE(dnssd_->ok()) << dnssd_->error();
    data_ = dir_->Join("data");
    fs::create_directories(data_ + "/spool");
    pdf_ = onePagePDF(dir_->path(), "Rollback");
    ASSERT_FALSE(pdf_.empty());
    std::ofstream(dir_->Join("print.test")) << kPrintTest;
  }

  // The printer's job-id of a document printed to uri by ipptool; 0 after a
  // failure (reported).
  int64_t printAs(const std::string& uri, const std::string& user, const std::string& title) {
    // The printer answers busy while it prints the job before.
    testutil::ProcessResult r;
    const auto end = std::chrono::steady_clock::now() + 60s;
    do {
      if (r.exitCode != -1) std::this_thread::sleep_for(200ms);
      r = testutil::RunProcessStdout({"ipptool", "-d", "user=" + user, "-d", "title=" + title, "-f",
                                      pdf_, uri, dir_->Join("print.test")});
    } while (r.exitCode != 0 && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // A table: the attribute's name, a rule, its value.
    const size_t at = r.out.find("------");
    const size_t digit = r.out.find_first_of("0123456789", at == std::string::npos ? 0 : at);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos || digit == std::string::npos ? 0
                                                                 : std::stoll(r.out.substr(digit));
  }

  // A job of the printer, in state, with its document in the spool folder
  // and what this release kept of its send; its id.
  int64_t storeJob(store::Store& st, int64_t printer, const std::string& title,
                   std::string_view state, int64_t kept, const std::string& mark) {
    model::Job j;
    j.Source = std::string(model::kSourceIPP);
    j.UserName = "anna";
    j.PrinterID = printer;
    j.Title = title;
    j.Format = std::string(model::kFormatPDF);
    j.State = std::string(state);
    j.Copies = 1;
    j.CreatedAt = j.NextTryAt = base::Now();
    auto id = st.CreateJob(j);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return 0;
    j = *st.JobByID(*id);
    j.SpoolPath = data_ + "/spool/" + std::to_string(*id) + ".in";
    fs::copy_file(pdf_, j.SpoolPath);
    j.Size = static_cast<int64_t>(fs::file_size(j.SpoolPath));
    j.Attempts = kept != 0 ? 1 : 0;
    j.Crashes = state == model::kStatePrinting ? 1 : 0;
    j.SpoolerJobID = kept;
    j.SpoolerSentAt = kept != 0 ? base::Now() : base::Time{};
    j.SpoolerJobMark = mark;
    EXPECT_TRUE(st.UpdateJob(j));
    return *id;
  }

  // Serves this release on the data folder until it serves, then stops it
  // as the service manager does (SIGTERM); its log.
  std::string serveAndStop(const std::string& logName) {
    ServeProcess srv(dir_->path(), args(), {}, logName);
    EXPECT_TRUE(srv.WaitFor("tarnwick: serving", 30s)) << srv.Log();
    const int status = srv.proc().Signal(SIGTERM, 40s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << srv.Log();
    return srv.Log();
  }

  std::vector<std::string> args() const {
    return {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"};
  }

  std::unique_ptr<testutil::TempDir> dir_;
  std::unique_ptr<testutil::DNSSD> dnssd_;
  std::string data_, pdf_, prevExe_;
};

// This release stops with jobs kept at the printer in every form the
// earlier one misreads: a send cut at a stop whose printer completed what it
// got (the earlier release takes that for the whole document), a send under
// way at a crash, an unanswered send, and one that went out in part, all
// under this server's own user (the earlier release would take another
// client's job of the same name for ours). The rollback's stop settles them;
// the earlier release then prints the job it reads right and none of these
// again, nor calls any of them printed.
TEST_F(ServeRollback, ThePreviousReleaseNeitherSendsAgainNorCallsPrintedWhatThisOneKept) {
  // It prints each job at once (a print command that ends at once).
  const std::string print = testutil::WritePrintCommand(dir_->path(), "exit 0");
  ASSERT_FALSE(print.empty());
  testutil::EvePrinter eve(dir_->Join("eve"), testutil::FreePort(), "application/pdf", "Eve",
                           {"-c", print});
  ASSERT_TRUE(eve.ok());
  const std::string ours = printers::ServerUserName("rollback-test-server");
  const std::string other(printers::kUser);  // another server of an earlier release

  // The clocks as this release's sends began, then what the printer has:
  // our cut job, and another client's job of each other send's name.
  printers::JobMark began;
  const printers::HostClock host = printers::hostClock();
  began.HostBoot = host.BootID;
  began.HostSinceMs = host.SinceBootMs;
  began.WallAt = base::ToUnix(base::Now());
  const int64_t cutJob = printAs(eve.uri(), ours, "Rollback cut");
  ASSERT_GT(cutJob, 0);
  for (const char* title : {"Rollback under way", "Rollback unanswered", "Rollback in part"})
    ASSERT_GT(printAs(eve.uri(), other, title), 0);
  ASSERT_TRUE(eve.WaitForDocuments(4, 60s));

  // The printer is away while this release runs (nothing listens at its
  // address), so that the earlier release gets the rows as this one left
  // them, not ones it followed to their end meanwhile.
  const std::string away = "ipp://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/ipp/print";
  std::map<std::string, int64_t> ids;
  int64_t printer = 0;
  {
    auto st = store::Open(data_ + "/tarnwick.db");
    ASSERT_TRUE(st) << st.error().Text();
    printer = addPDFPrinter(**st, "eve", away);
    ASSERT_NE(printer, 0);
    const int64_t unanswered = printers::kUnansweredJob;
    ids["cut"] = storeJob(**st, printer, "Rollback cut", model::kStatePending, cutJob,
                          printers::sendingMarkText(began));
    ids["under way"] = storeJob(**st, printer, "Rollback under way", model::kStatePrinting,
                                unanswered, printers::underwayMarkText(began, ours));
    ids["unanswered"] =
        storeJob(**st, printer, "Rollback unanswered", model::kStatePending, unanswered,
                 printers::unansweredMarkText(began, 600'000, false, ours));
    ids["in part"] = storeJob(**st, printer, "Rollback in part", model::kStatePending, unanswered,
                              printers::unansweredMarkText(began, 600'000, true, ours));
  }

  // An ordinary stop settles nothing: this release reads every row right.
  {
    const std::string log = serveAndStop("plain.log");
    EXPECT_EQ(log.find("settled for the earlier version"), std::string::npos) << log;
    auto st = store::Open(data_ + "/tarnwick.db");
    ASSERT_TRUE(st);
    for (const auto& [name, id] : ids) {
      SCOPED_TRACE(name);
      const model::Job j = *(*st)->JobByID(id);
      EXPECT_EQ(j.State, "pending") << j.Error;
      EXPECT_NE(j.SpoolerJobID, 0);
    }
  }

  // The rollback's stop: the finisher's record still names this release as
  // the one updated to.
  update::State record;
  record.RequestID = "rollback-test";
  record.From = TW_PREV_RELEASE;
  record.To = std::string(base::kBuildVersion);
  record.SHA256 = std::string(64, 'a');
  record.Started = base::Now();
  fs::create_directories(data_ + "/update");
  std::ofstream(data_ + "/update/state.json") << update::EncodeState(record);
  const std::string settledLog = serveAndStop("rollback.log");
  EXPECT_EQ(linesWith(settledLog, "jobs settled for the earlier version").size(), 1u) << settledLog;
  fs::remove(data_ + "/update/state.json");

  std::map<std::string, model::Job> settled;
  int64_t fresh = 0;
  {
    auto st = store::Open(data_ + "/tarnwick.db");
    ASSERT_TRUE(st);
    for (const auto& [name, id] : ids) {
      SCOPED_TRACE(name);
      const model::Job j = *(*st)->JobByID(id);
      EXPECT_EQ(j.State, "failed");
      const bool part = name == "cut" || name == "in part";
      EXPECT_EQ(j.Error, part ? queue::kErrRolledBackSending : queue::kErrRolledBack);
      EXPECT_EQ(j.SpoolerJobID, 0);
      settled[name] = j;
    }
    // The printer is back as the earlier release starts, and a phone's job
    // for it waits: once the earlier release has printed it, it has been
    // through every job of the printer.
    model::Printer p = *(*st)->PrinterByID(printer);
    p.URI = eve.uri();
    ASSERT_TRUE((*st)->UpsertPrinter(p));
    ASSERT_TRUE((*st)->PrinterBack(printer, base::Now() + 1h, base::Now()));
    fresh = storeJob(**st, printer, "Rollback after", model::kStatePending, 0, "");
  }

  ServeProcess prev(dir_->path(), args(), {}, "previous.log", prevExe_);
  ASSERT_TRUE(prev.WaitFor("tarnwick: serving", 30s)) << prev.Log();
  ASSERT_TRUE(eve.WaitForDocuments(5, 90s)) << prev.Log();
  {
    auto st = store::Open(data_ + "/tarnwick.db");
    ASSERT_TRUE(st);
    ASSERT_TRUE(waitUntil(
        [&] {
          auto j = (*st)->JobByID(fresh);
          return j && j->State == "done";
        },
        60s))
        << prev.Log();
    for (const auto& [name, id] : ids) {
      SCOPED_TRACE(name);
      const model::Job j = *(*st)->JobByID(id);
      EXPECT_EQ(j.State, "failed") << prev.Log();
      EXPECT_EQ(j.Error, settled[name].Error);
    }
  }
  const int status = prev.proc().Signal(SIGTERM, 40s);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // Our cut job, the other client's three and the phone's job; nothing
  // sent again.
  EXPECT_EQ(eve.Documents().size(), 5u);
}

}  // namespace
}  // namespace tarnwick::cmd
