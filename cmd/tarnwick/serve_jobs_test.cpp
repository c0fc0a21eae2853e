// Jobs of the real executable's serve command across stops, crashes, a
// second server and a moved data folder, printing through a cupsd of the
// test's own and raw socket printers (socat), inside a private network
// namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_printer_proxy.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/devices/service.h"
#include "internal/model/job.h"
#include "internal/model/odoo_link.h"
#include "internal/model/printer.h"
#include "internal/model/test_printer.h"
#include "internal/odoo/test_agent.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/store/store.h"
#include "internal/testutil/cupsd.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kLabel = "^XA^FO50,50^FDonce^FS^XZ\n";

// The data folder's store, opened beside a running server as status does.
std::unique_ptr<store::Store> openStore(const std::string& data) {
  fs::create_directories(data + "/spool");
  auto s = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

int64_t addPrinter(store::Store& st, const std::string& slug, std::string_view kind,
                   const std::string& queue, int port = 0) {
  model::Printer p;
  p.Slug = slug;
  p.Name = slug;
  p.Kind = std::string(kind);
  p.Queue = queue;
  p.Host = port ? "127.0.0.1" : "";
  p.Port = port;
  p.Language = std::string(model::kLanguageZPL);
  p.Site = "main";
  p.Enabled = true;
  auto id = st.UpsertPrinter(p);
  EXPECT_TRUE(id) << id.error().Text();
  return id ? *id : 0;
}

// An IPP printer taking PDF at uri (an ippeveprinter), enabled.
// A pending one-page PDF job named title for a new printer "slow" at uri
// (an ippeveprinter), stored in data; its id, 0 when it could not be made.
int64_t addPDFJob(const std::string& data, const std::string& uri, const std::string& title) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  auto st = openStore(data);
  if (!st) return 0;
  const int64_t pid = addPDFPrinter(*st, "slow", uri);
  if (pid == 0) return 0;
  model::Job j;
  j.Source = std::string(model::kSourceIPP);
  j.PrinterID = pid;
  j.Title = title;
  j.Format = std::string(model::kFormatPDF);
  j.State = std::string(model::kStateReceiving);
  j.Copies = 1;
  j.CreatedAt = base::Now();
  auto got = st->CreateJob(j);
  EXPECT_TRUE(got) << got.error().Text();
  if (!got) return 0;
  const std::string path = data + "/spool/" + std::to_string(*got) + ".in";
  std::ofstream(path) << pdf;
  j = *st->JobByID(*got);
  j.SpoolPath = path;
  j.Size = static_cast<int64_t>(pdf.size());
  j.State = std::string(model::kStatePending);
  EXPECT_TRUE(st->UpdateJob(j));
  return *got;
}

// A pending ZPL job whose document is in spool, as an upload leaves it; its
// stored path is spoolPath as given.
int64_t addLabel(store::Store& st, int64_t printerID, const std::string& spool,
                 const std::string& spoolPathBase) {
  model::Job j;
  j.Source = std::string(model::kSourceIPP);
  j.PrinterID = printerID;
  j.Title = "label";
  j.Format = std::string(model::kFormatZPL);
  j.State = std::string(model::kStateReceiving);
  j.Copies = 1;
  j.CreatedAt = base::Now();
  auto id = st.CreateJob(j);
  EXPECT_TRUE(id) << id.error().Text();
  if (!id) return 0;
  const std::string name = std::to_string(*id) + ".in";
  std::ofstream(spool + "/" + name) << kLabel;
  j = *st.JobByID(*id);
  j.SpoolPath = spoolPathBase + "/" + name;
  j.Size = static_cast<int64_t>(kLabel.size());
  j.State = std::string(model::kStatePending);
  EXPECT_TRUE(st.UpdateJob(j));
  return *id;
}

model::Job jobNow(const std::string& data, int64_t id) {
  auto s = openStore(data);
  if (!s) return {};
  auto j = s->JobByID(id);
  EXPECT_TRUE(j) << j.error().Text();
  return j ? *j : model::Job{};
}

// Polls the job's row until pred holds; the last row read either way.
model::Job waitForJob(const std::string& data, int64_t id,
                      const std::function<bool(const model::Job&)>& pred,
                      std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  model::Job j;
  do {
    j = jobNow(data, id);
    if (pred(j)) return j;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return j;
}

// The jobs a CUPS queue has not finished ("lpstat -o"), one line each.
int openCUPSJobs(const testutil::Cupsd& cups, const std::string& queue) {
  auto r = cups.run({"lpstat", "-o", queue});
  return static_cast<int>(linesWith(r.out, queue + "-").size());
}

// A raw socket printer on 127.0.0.1:port that appends what it gets to file.
testutil::Process rawPrinter(int port, const std::string& file) {
  testutil::Process p({"socat", "-u",
                       "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                       "OPEN:" + file + ",creat,append"});
  EXPECT_TRUE(testutil::WaitForPort(port)) << "socat did not listen";
  return p;
}

std::vector<std::string> serveArgs() {
  return {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"};
}

// A CUPS raw queue for a printer that is down: CUPS keeps its jobs
// processing and retries the printer's port until something listens there.
struct DownPrinterQueue {
  std::string name;
  int port = 0;
};

DownPrinterQueue addDownQueue(const testutil::Cupsd& cups, const std::string& name) {
  DownPrinterQueue q{name, testutil::FreePort()};
  auto add = cups.run({"lpadmin", "-p", name, "-E", "-v",
                       "socket://127.0.0.1:" + std::to_string(q.port), "-m", "raw"});
  EXPECT_EQ(add.exitCode, 0) << add.out;
  EXPECT_TRUE(cups.waitSettled(name)) << cups.errorLog();
  return q;
}

// A label job for the CUPS queue `queue`, stored in data; its id in id.
void addQueuedLabel(const std::string& data, const std::string& queue, int64_t& id) {
  auto st = openStore(data);
  ASSERT_TRUE(st);
  id = addLabel(*st, addPrinter(*st, queue, model::kKindSystem, queue), data + "/spool",
                data + "/spool");
}

// Waits until srv has handed job id to CUPS, which holds it for a printer
// that is down; the CUPS job's id in cupsJob.
void waitUntilCUPSHolds(const ServeProcess& srv, const std::string& data, int64_t id,
                        int64_t& cupsJob) {
  const model::Job held =
      waitForJob(data, id, [](const model::Job& j) { return j.SpoolerJobID > 0; });
  ASSERT_EQ(held.State, "printing") << srv.Log();
  cupsJob = held.SpoolerJobID;
}

#define TW_REQUIRE_CUPS()        \
  TW_PRIVATE_NETWORK();          \
  TW_REQUIRE_PROGRAM("cupsd");   \
  TW_REQUIRE_PROGRAM("lpadmin"); \
  TW_REQUIRE_PROGRAM("socat")

TEST(ServeJobs, ASecondServerOnADataFolderInUseIsRefusedBeforeItTouchesAnything) {
  TW_REQUIRE_CUPS();
  testutil::TempDir dir("tw-serve-jobs");
  testutil::Cupsd cups(dir.Join("cups"));
  ASSERT_TRUE(cups.ok) << cups.errorLog();
  auto q = addDownQueue(cups, "held");
  const std::string data = dir.Join("data");
  int64_t id = 0;
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    id = addLabel(*st, addPrinter(*st, "held", model::kKindSystem, q.name), data + "/spool",
                  data + "/spool");
  }
  const std::vector<std::string> env = {"CUPS_SERVER=" + cups.server()};
  ServeProcess first(dir.path(), serveArgs(), env, "first.log");
  ASSERT_TRUE(first.WaitFor("msg=\"tarnwick: serving\"")) << first.Log();
  // Printing: CUPS has the job and retries the printer's port.
  ASSERT_EQ(waitForJob(data, id,
                       [&](const model::Job& j) {
                         return j.State == "printing" && openCUPSJobs(cups, q.name) == 1;
                       })
                .State,
            "printing")
      << first.Log();
  std::this_thread::sleep_for(300ms);  // the row's last write of the attempt
  const model::Job printing = jobNow(data, id);
  // An upload on its way in, as the first server's public side has it.
  const std::string upload = data + "/spool/upload-0123456789.tmp";
  std::ofstream(upload) << "half a document";

  ServeProcess second(dir.path(), serveArgs(), env, "second.log");
  int exited = second.proc().Signal(0, 30s);
  ASSERT_NE(exited, -1) << second.Log();
  ASSERT_TRUE(WIFEXITED(exited));
  EXPECT_EQ(WEXITSTATUS(exited), 1);
  auto failed = linesWith(second.Log(), "msg=\"tarnwick: serve failed\"");
  ASSERT_EQ(failed.size(), 1u) << second.Log();
  EXPECT_NE(failed[0].find("err=\"app: data folder " + data +
                           " is in use by another running server (it holds " + data +
                           "/serve.lock); stop that server first, or give this one another "
                           "--data\""),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(second.Log().find("queue:"), std::string::npos) << second.Log();
  EXPECT_EQ(jobNow(data, id), printing);
  EXPECT_TRUE(fs::exists(upload));
  EXPECT_TRUE(fs::exists(data + "/spool/" + std::to_string(id) + ".in"));
  EXPECT_EQ(openCUPSJobs(cups, q.name), 1);
  // The commands that only read or mend the store work beside the server.
  auto status = testutil::RunProcess({TW_TARNWICK_EXE, "status", "--data", data});
  EXPECT_EQ(status.exitCode, 0) << status.out;

  // A crash leaves nothing in the way of the next start, and neither does
  // an orderly stop.
  ASSERT_NE(first.proc().Signal(SIGKILL, 10s), -1);
  for (const char* name : {"third.log", "fourth.log"}) {
    SCOPED_TRACE(name);
    ServeProcess next(dir.path(), serveArgs(), env, name);
    ASSERT_TRUE(next.WaitFor("msg=\"tarnwick: serving\"")) << next.Log();
    int st = next.proc().Signal(SIGTERM, 20s);
    ASSERT_TRUE(WIFEXITED(st)) << next.Log();
    EXPECT_EQ(WEXITSTATUS(st), 0) << next.Log();
  }
  EXPECT_EQ(openCUPSJobs(cups, q.name), 1) << "the held job was sent again";
}

TEST(ServeJobs, AJobCUPSHoldsPrintsOnceAcrossACrashOrAStop) {
  TW_REQUIRE_CUPS();
  testutil::TempDir dir("tw-serve-jobs");
  testutil::Cupsd cups(dir.Join("cups"));
  ASSERT_TRUE(cups.ok) << cups.errorLog();
  const std::vector<std::string> env = {"CUPS_SERVER=" + cups.server()};
  struct Case {
    std::string name;
    int sig;
  };
  for (const Case& c : std::vector<Case>{{"kill", SIGKILL}, {"stop", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir run("tw-serve-jobs-" + c.name);
    auto q = addDownQueue(cups, "down-" + c.name);
    const std::string data = run.Join("data");
    int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(addQueuedLabel(data, q.name, id));
    int64_t cupsJob = 0;
    {
      ServeProcess srv(run.path(), serveArgs(), env, "before.log");
      ASSERT_NO_FATAL_FAILURE(waitUntilCUPSHolds(srv, data, id, cupsJob));
      int status = srv.proc().Signal(c.sig, 20s);
      ASSERT_NE(status, -1) << srv.Log();
      if (c.sig == SIGTERM) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << srv.Log();
        const model::Job left = jobNow(data, id);
        EXPECT_EQ(left.State, "pending") << "a stop is not an attempt";
        EXPECT_EQ(left.SpoolerJobID, cupsJob);
      }
    }
    EXPECT_EQ(openCUPSJobs(cups, q.name), 1) << "the stop cancelled the CUPS job";

    ServeProcess again(run.path(), serveArgs(), env, "after.log");
    ASSERT_TRUE(again.WaitFor("msg=\"tarnwick: serving\"")) << again.Log();
    const std::string printed = run.Join("printed.zpl");
    testutil::Process printer = rawPrinter(q.port, printed);
    const model::Job done = waitForJob(
        data, id, [](const model::Job& j) { return j.State == "done"; }, 60s);
    EXPECT_EQ(done.State, "done") << again.Log() << cups.errorLog();
    EXPECT_EQ(done.SpoolerJobID, 0);
    EXPECT_FALSE(fs::exists(data + "/spool/" + std::to_string(id) + ".in"));
    EXPECT_NE(again.Log().find("msg=\"queue: spooler job printed\" job=" + std::to_string(id) +
                               " spooler_job=" + std::to_string(cupsJob)),
              std::string::npos)
        << again.Log();
    // Nothing else is on its way to the printer.
    EXPECT_EQ(openCUPSJobs(cups, q.name), 0);
    EXPECT_EQ(testutil::ReadFile(printed), kLabel);
    EXPECT_EQ(again.proc().Signal(SIGTERM, 20s) != -1, true);
  }
}

// An operator cancels in CUPS the job serve handed it (`cancel`), while
// serve follows it or while serve is stopped: the job fails for good,
// saying so, and is never sent again, also once the printer is up.
TEST(ServeJobs, AJobCancelledInCUPSFailsAndIsNeverSentAgain) {
  TW_REQUIRE_CUPS();
  testutil::TempDir dir("tw-serve-cupscancel");
  testutil::Cupsd cups(dir.Join("cups"));
  ASSERT_TRUE(cups.ok) << cups.errorLog();
  const std::vector<std::string> env = {"CUPS_SERVER=" + cups.server()};
  for (const bool whileStopped : {false, true}) {
    SCOPED_TRACE(whileStopped ? "while serve is stopped" : "while serve follows it");
    testutil::TempDir run("tw-serve-cupscancel-run");
    auto q = addDownQueue(cups, whileStopped ? "down-stopped" : "down-live");
    const std::string data = run.Join("data");
    int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(addQueuedLabel(data, q.name, id));
    int64_t cupsJob = 0;
    auto srv = std::make_unique<ServeProcess>(run.path(), serveArgs(), env, "first.log");
    ASSERT_NO_FATAL_FAILURE(waitUntilCUPSHolds(*srv, data, id, cupsJob));
    if (whileStopped) {
      ASSERT_NE(srv->proc().Signal(SIGTERM, 20s), -1) << srv->Log();
      ASSERT_EQ(jobNow(data, id).SpoolerJobID, cupsJob);
    }
    auto cancelled = cups.run({"cancel", q.name + "-" + std::to_string(cupsJob)});
    ASSERT_EQ(cancelled.exitCode, 0) << cancelled.out;
    if (whileStopped)
      srv = std::make_unique<ServeProcess>(run.path(), serveArgs(), env, "again.log");
    const model::Job ended = waitForJob(data, id, [](const model::Job& j) {
      return j.State != "printing" && j.State != "pending";
    });
    EXPECT_EQ(ended.State, "failed") << srv->Log();
    EXPECT_NE(ended.Error.find("cancelled at the spooler"), std::string::npos) << ended.Error;
    EXPECT_FALSE(fs::exists(data + "/spool/" + std::to_string(id) + ".in"));
    // The printer comes up: nothing is on its way to it.
    const std::string printed = run.Join("printed.zpl");
    testutil::Process printer = rawPrinter(q.port, printed);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(testutil::ReadFile(printed), "");
    EXPECT_EQ(openCUPSJobs(cups, q.name), 0);
    EXPECT_EQ(jobNow(data, id).State, "failed");
    EXPECT_NE(srv->proc().Signal(SIGTERM, 20s), -1);
  }
}

// A job a stop left with CUPS is cancelled while cupsd is away: the start
// that cannot reach cupsd keeps the CUPS job's id, and the next start, with
// cupsd back, takes the job back; it never prints.
TEST(ServeJobs, ACancelWhileCUPSIsAwayIsTakenBackOnceItIsBack) {
  TW_REQUIRE_CUPS();
  testutil::TempDir dir("tw-serve-withdraw");
  testutil::Cupsd cups(dir.Join("cups"));
  ASSERT_TRUE(cups.ok) << cups.errorLog();
  const std::vector<std::string> env = {"CUPS_SERVER=" + cups.server()};
  auto q = addDownQueue(cups, "down");
  const std::string data = dir.Join("data");
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(addQueuedLabel(data, q.name, id));
  int64_t cupsJob = 0;
  {
    ServeProcess srv(dir.path(), serveArgs(), env, "first.log");
    ASSERT_NO_FATAL_FAILURE(waitUntilCUPSHolds(srv, data, id, cupsJob));
    ASSERT_NE(srv.proc().Signal(SIGTERM, 20s), -1) << srv.Log();
  }
  ASSERT_EQ(jobNow(data, id).State, "pending");

  // cupsd goes away, and the job is cancelled as Cancel-Job does it.
  cups.proc.Stop();
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    model::Job j = *st->JobByID(id);
    j.State = std::string(model::kStateFailed);
    j.Error = std::string(model::kErrCanceled);
    ASSERT_TRUE(st->UpdateJob(j));
  }
  {
    ServeProcess srv(dir.path(), serveArgs(), env, "away.log");
    ASSERT_TRUE(
        srv.WaitFor("queue: withdraw the spooler job of a cancelled job; trying again later"))
        << srv.Log();
    ASSERT_NE(srv.proc().Signal(SIGTERM, 20s), -1) << srv.Log();
  }
  EXPECT_EQ(jobNow(data, id).SpoolerJobID, cupsJob) << "kept while cupsd could not be told";

  ASSERT_TRUE(cups.Restart()) << cups.errorLog();
  EXPECT_EQ(openCUPSJobs(cups, q.name), 1) << "cupsd lost the job";
  ServeProcess again(dir.path(), serveArgs(), env, "back.log");
  const model::Job taken =
      waitForJob(data, id, [](const model::Job& j) { return j.SpoolerJobID == 0; });
  EXPECT_EQ(taken.SpoolerJobID, 0) << again.Log();
  EXPECT_EQ(taken.State, "failed");
  EXPECT_EQ(taken.Error, "canceled");
  EXPECT_EQ(openCUPSJobs(cups, q.name), 0);
  // The printer comes up: nothing is on its way to it.
  const std::string printed = dir.Join("printed.zpl");
  testutil::Process printer = rawPrinter(q.port, printed);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(testutil::ReadFile(printed), "");
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

// An IPP printer that takes a few seconds a job: a kill while its job is
// followed there leaves the job to the printer, and the next start follows
// that same printer job instead of sending the document again.
TEST(ServeJobs, AJobFollowedAtAnIPPPrinterPrintsOnceAcrossAKill) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("ippeveprinter");
  TW_REQUIRE_PROGRAM("avahi-daemon");
  TW_REQUIRE_PROGRAM("dbus-daemon");
  testutil::TempDir dir("tw-serve-follow");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  const std::string script = testutil::WriteSlowPrintCommand(dir.path(), 3);
  ASSERT_FALSE(script.empty());
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Slow",
                           {"-c", script});
  ASSERT_TRUE(eve.ok()) << "ippeveprinter did not start";

  const std::string data = dir.Join("data");
  const int64_t id = addPDFJob(data, eve.uri(), "followed");
  ASSERT_NE(id, 0);
  auto received = [&] { return eve.Documents().size(); };

  int64_t printerJob = 0;
  {
    ServeProcess srv(dir.path(), serveArgs(), {}, "before.log");
    const model::Job held = waitForJob(
        data, id, [](const model::Job& j) { return j.SpoolerJobID > 0; }, 60s);
    ASSERT_EQ(held.State, "printing") << srv.Log();
    printerJob = held.SpoolerJobID;
    ASSERT_NE(srv.proc().Signal(SIGKILL, 20s), -1) << srv.Log();
  }
  EXPECT_EQ(jobNow(data, id).State, "printing") << "the kill left it followed";

  ServeProcess again(dir.path(), serveArgs(), {}, "after.log");
  const model::Job done = waitForJob(
      data, id, [](const model::Job& j) { return j.State == "done"; }, 60s);
  EXPECT_EQ(done.State, "done") << done.Error << again.Log();
  EXPECT_EQ(done.SpoolerJobID, 0);
  EXPECT_NE(again.Log().find("msg=\"queue: spooler job printed\" job=" + std::to_string(id) +
                             " spooler_job=" + std::to_string(printerJob)),
            std::string::npos)
      << again.Log();
  EXPECT_EQ(received(), 1u) << "the document arrived once";
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

// The n-th start of an ippeveprinter on port (a printer restarted there
// knows no job of before), taking `seconds` a job; its files under dir.
std::unique_ptr<testutil::EvePrinter> printerAt(const testutil::TempDir& dir, int port, int n,
                                                int seconds) {
  const std::string run = dir.Join("run" + std::to_string(n));
  fs::create_directories(run);
  const std::string script = testutil::WriteSlowPrintCommand(run, seconds);
  EXPECT_FALSE(script.empty());
  auto eve = std::make_unique<testutil::EvePrinter>(run + "/eve", port, "application/pdf", "Slow",
                                                    std::vector<std::string>{"-c", script});
  EXPECT_TRUE(eve->ok()) << "ippeveprinter did not start";
  return eve;
}

// An ippeveprinter on a port of its own, restarted there by the test, with
// serve's data folder beside it.
struct PrinterOnOnePort {
  PrinterOnOnePort(const std::string& name, int seconds)
      : dir(name), dnssd(dir.Join("dnssd")), port(testutil::FreePort()), data(dir.Join("data")) {
    EXPECT_TRUE(dnssd.ok()) << dnssd.error();
    eve = printerAt(dir, port, 0, seconds);
  }
  // Off for `off`, then on again, taking `seconds` a job.
  void Restart(std::chrono::seconds off, int seconds) {
    eve.reset();
    std::this_thread::sleep_for(off);
    eve = printerAt(dir, port, ++starts, seconds);
  }
  [[nodiscard]] bool ok() const { return dnssd.ok() && eve && eve->ok(); }

  testutil::TempDir dir;
  testutil::DNSSD dnssd;
  const int port;
  const std::string data;
  std::unique_ptr<testutil::EvePrinter> eve;
  int starts = 0;
};

// The documents a printer has received (not the ones it made of them).
size_t receivedBy(const testutil::EvePrinter& eve) { return eve.Documents().size(); }

// Starts serve under the boot id given, waits until the printer holds job
// id and its mark is kept, and kills serve there (a power cut); the row
// then.
model::Job killedWhileThePrinterHoldsIt(const testutil::TempDir& dir, const std::string& data,
                                        int64_t id, const std::string& boot) {
  ServeProcess srv(dir.path(), serveArgs(), {"TARNWICK_BOOT_ID=" + boot}, "before.log");
  const model::Job held = waitForJob(
      data, id, [](const model::Job& j) { return j.SpoolerJobID > 0 && !j.SpoolerJobMark.empty(); },
      60s);
  EXPECT_EQ(held.State, "printing") << srv.Log();
  EXPECT_NE(srv.proc().Signal(SIGKILL, 20s), -1) << srv.Log();
  return held;
}

// Waits until the printer at uri has been up `seconds` (through the proxy,
// as serve asks it).
void waitUpFor(const std::string& uri, int64_t seconds) {
  printers::IPPClient client;
  for (auto end = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(100ms)) {
    auto up = client.UpTime(base::Context::Background(), uri);
    if (up && *up && **up >= seconds) return;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "up " << seconds << " s";
  }
}

// A power cut while a slow printer holds a job: serve dies (kill -9), the
// printer goes off, and a fresh printer on the same port (it knows no job)
// has been up longer than the first had been when it took ours. Its
// up-time alone looks like a printer that printed and purged the job; this
// machine's clock since its boot (the same boot id), or else the
// printer's own clock (another boot id), shows the restart, and the job is
// sent again and prints once. With no clock to tell, it fails with the
// reason and is never "done". A printer without a battery-backed clock (a
// proxy in front of ippeveprinter gives it one that starts again from the
// same time at each boot) booted at that same time by its clock, every
// time: its clock tells nothing.
TEST(ServeJobs, AJobAPrinterLostWhileServeWasDownIsSentAgainOrFailsNeverPrinted) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("ippeveprinter");
  TW_REQUIRE_PROGRAM("avahi-daemon");
  TW_REQUIRE_PROGRAM("dbus-daemon");
  constexpr int64_t kBootClock = 1'704'067'200;  // 2024-01-01, at each boot
  struct Case {
    std::string name;
    std::string bootAfter;  // TARNWICK_BOOT_ID of the second start (the first: boot-a)
    int restarts;           // of the printer while serve is down
    bool printerClock;      // whether the kept mark keeps the printer's clock
    std::string want;
    bool bootClock = false;  // the printer's clock starts again at each boot
  };
  const std::vector<Case> cases = {
      {"the same boot of this machine, the printer restarted twice", "boot-a", 2, true, "done"},
      {"this machine rebooted: the printer's clock", "boot-b", 1, true, "done"},
      {"this machine rebooted, no printer clock", "boot-b", 1, false, "failed"},
      {"a clock that starts again at boot, the same boot of this machine", "boot-a", 1, true,
       "done", true},
      {"a clock that starts again at boot, this machine rebooted", "boot-b", 1, true, "failed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterOnOnePort at("tw-serve-lost", 20);
    ASSERT_TRUE(at.ok());
    const testutil::TempDir& dir = at.dir;
    auto& eve = at.eve;
    const std::string& data = at.data;
    std::optional<PrinterProxy> proxy;
    if (c.bootClock) proxy.emplace(at.port, PrinterOddities{.bootClock = kBootClock});
    const std::string uri = proxy ? proxy->uri() : eve->uri();
    const int64_t id = addPDFJob(data, uri, "lost");
    ASSERT_NE(id, 0);
    const model::Job held = killedWhileThePrinterHoldsIt(dir, data, id, "boot-a");
    ASSERT_EQ(held.State, "printing");
    const printers::JobMark mark = printers::JobMark::Parse(held.SpoolerJobMark);
    ASSERT_TRUE(mark.UpAtSend && mark.PrinterTime && mark.HostBoot == "boot-a")
        << held.SpoolerJobMark;
    if (c.bootClock) {
      EXPECT_NEAR(static_cast<double>(mark.PrinterBoot.value_or(0)),
                  static_cast<double>(kBootClock), 2)
          << "booted at its clock's start";
    }
    if (!c.printerClock) {
      printers::JobMark without = mark;
      without.PrinterTime = without.PrinterBoot = std::nullopt;
      auto st = openStore(data);
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->SetJobSpoolerID(id, held.SpoolerJobID, held.SpoolerSentAt, without.Text()));
    }
    for (int n = 1; n <= c.restarts; n++) {
      at.Restart(3s, 1);  // off for a while
      ASSERT_TRUE(eve->ok());
    }
    // Up longer than at the send.
    ASSERT_NO_FATAL_FAILURE(waitUpFor(uri, *mark.UpAtSend + 2));
    auto received = [&] { return receivedBy(*eve); };

    ServeProcess again(dir.path(), serveArgs(), {"TARNWICK_BOOT_ID=" + c.bootAfter}, "after.log");
    const model::Job end = waitForJob(
        data, id, [](const model::Job& j) { return j.State == "done" || j.State == "failed"; },
        60s);
    EXPECT_EQ(end.State, c.want) << end.Error << again.Log();
    if (c.want == "done") {
      EXPECT_EQ(received(), 1u) << "sent again, printed once";
    } else {
      EXPECT_EQ(received(), 0u) << "never sent again";
      EXPECT_NE(
          end.Error.find("the printer no longer knows job " + std::to_string(held.SpoolerJobID) +
                         " and could not tell whether it printed it"),
          std::string::npos)
          << end.Error;
    }
    EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
  }
}

// A row the previous version left printing (killed while the printer had
// the job) keeps the printer's up-time at the send and the send's time, but
// none of this version's clocks. The printer has been on a while, and
// keeps no job history (a proxy gives it both): once it completed the job
// while serve was down, it no longer knows it, and its up-time has grown by
// the time since the send: the job is done, not sent again. A printer
// restarted meanwhile (off ten seconds) is up less than that: the job is
// sent again and prints once.
TEST(ServeJobs, ARowOfThePreviousVersionIsDecidedByItsSendTime) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool"})
    TW_REQUIRE_PROGRAM(prog);
  struct Case {
    std::string name;
    bool restarted;
  };
  for (const Case& c :
       {Case{"the printer forgot the completed job", false}, Case{"the printer restarted", true}}) {
    SCOPED_TRACE(c.name);
    PrinterOnOnePort at("tw-serve-previous", 2);
    ASSERT_TRUE(at.ok());
    const testutil::TempDir& dir = at.dir;
    auto& eve = at.eve;
    PrinterProxy proxy(at.port, {.upOffset = 600, .noHistory = true});
    const std::string& data = at.data;
    const int64_t id = addPDFJob(data, proxy.uri(), "previous");
    ASSERT_NE(id, 0);
    const model::Job held = killedWhileThePrinterHoldsIt(dir, data, id, "boot-a");
    ASSERT_EQ(held.State, "printing");
    const printers::JobMark mark = printers::JobMark::Parse(held.SpoolerJobMark);
    ASSERT_TRUE(mark.UpAtSend);
    {
      // What the previous version kept of the printer's job.
      auto st = openStore(data);
      ASSERT_TRUE(st);
      const printers::JobMark previous{mark.UUID, mark.Created, mark.UpAtSend};
      ASSERT_TRUE(st->SetJobSpoolerID(id, held.SpoolerJobID, held.SpoolerSentAt, previous.Text()));
    }
    if (c.restarted) {
      at.Restart(10s, 1);
      ASSERT_TRUE(eve->ok());
      ASSERT_NO_FATAL_FAILURE(waitUpFor(proxy.uri(), *mark.UpAtSend + 2));
    } else {
      ASSERT_TRUE(waitUntil(
          [&] { return phoneJobState(dir.path(), eve->uri(), held.SpoolerJobID) == "completed"; },
          30s));
    }

    ServeProcess again(dir.path(), serveArgs(), {"TARNWICK_BOOT_ID=boot-b"}, "after.log");
    const model::Job end = waitForJob(
        data, id, [](const model::Job& j) { return j.State == "done" || j.State == "failed"; },
        60s);
    EXPECT_EQ(end.State, "done") << end.Error << again.Log();
    EXPECT_EQ(receivedBy(*eve), 1u) << "printed once";
    const std::string said = c.restarted
                                 ? "msg=\"queue: spooler job will not print; sending again\""
                                 : "msg=\"queue: spooler job printed\"";
    EXPECT_NE(again.Log().find(said), std::string::npos) << again.Log();
    EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
  }
}

// A phone enrolled for one printer that takes 6 s a job (an ippeveprinter
// with a slow print command), and serve in front of them: the set-up of the
// tests where the phone follows or cancels a job the printer works on.
struct PhoneAtASlowPrinter {
  explicit PhoneAtASlowPrinter(const std::string& name)
      : dir("tw-serve-" + name), dnssd(dir.Join("dnssd")), data(dir.Join("data")) {}

  // Starts the printer, stores it as slug with the phone enrolled for it,
  // and starts serve; uri is then the phone's address of the printer.
  // body, when given, is the print command's shell script instead.
  void Start(const std::string& slug, const std::string& body = "") {
    ASSERT_TRUE(dnssd.ok()) << dnssd.error();
    const std::string script = testutil::WriteSlowPrintCommand(dir.path(), 6);
    ASSERT_FALSE(script.empty());
    if (!body.empty()) {
      std::ofstream out(script, std::ios::trunc);
      out << "#!/bin/sh\n" << body << "\n";
      ASSERT_TRUE(out.good());
    }
    eve = std::make_unique<testutil::EvePrinter>(dir.Join("eve"), testutil::FreePort(),
                                                 "application/pdf", "Slow",
                                                 std::vector<std::string>{"-c", script});
    ASSERT_TRUE(eve->ok()) << "ippeveprinter did not start";
    {
      auto st = openStore(data);
      ASSERT_TRUE(st);
      int64_t pid = addPDFPrinter(*st, slug, eve->uri());
      ASSERT_NE(pid, 0);
      auto phone = devices::Service{st.get(), nullptr}.Enroll("Anna's iPhone", {pid});
      ASSERT_TRUE(phone) << phone.error().Text();
      uri = "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + phone->key + "/" + slug;
    }
    srv = std::make_unique<ServeProcess>(dir.path(), serveArgs());
    ASSERT_TRUE(srv->WaitFor("msg=\"app: public listener up\"")) << srv->Log();
    ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
  }

  // Prints pdf from the phone with ipptool's Print-Job.
  testutil::ProcessResult Print(const std::string& pdf) const {
    return testutil::RunProcess(
        {"ipptool", "-tv", "-T", "30", "-f", pdf, uri, "/usr/share/cups/ipptool/print-job.test"},
        "", 90s);
  }

  testutil::TempDir dir;
  testutil::DNSSD dnssd;
  const std::string data;
  std::unique_ptr<testutil::EvePrinter> eve;
  std::string uri;
  std::unique_ptr<ServeProcess> srv;
};

// What a phone reads of its printer with Get-Printer-Attributes: the
// printer-state keyword and the printer-state-reasons, as ipptool shows them.
std::pair<std::string, std::string> phonePrinterState(const std::string& dir,
                                                      const std::string& uri) {
  auto r = testutil::RunProcess({"ipptool", "-tv", "-T", "20", uri, writeStateTest(dir)}, "", 60s);
  std::smatch state, reasons;
  if (r.exitCode != 0) return {"", ""};
  (void)std::regex_search(r.out, state, std::regex(R"(printer-state \(enum\) = (\S+))"));
  (void)std::regex_search(r.out, reasons,
                          std::regex(R"(printer-state-reasons \([^)]*\) = ([^\n]+))"));
  return {state.empty() ? "" : state[1].str(), reasons.empty() ? "" : reasons[1].str()};
}

// A printer that runs out of paper while it prints a phone's job: the phone
// hears it from its printer's state reasons (so that its print dialog can
// say so) while the job waits there, and reads why the job waits in its own
// language.
TEST(ServeJobs, APhoneHearsThatThePrinterIsOutOfPaper) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool"})
    TW_REQUIRE_PROGRAM(prog);
  PhoneAtASlowPrinter shop("paper");
  ASSERT_NO_FATAL_FAILURE(shop.Start("hall", "echo 'STATE: +media-empty-error' >&2\nsleep 12"));
  ServeProcess& srv = *shop.srv;
  testutil::TempDir& dir = shop.dir;
  auto before = phonePrinterState(dir.path(), shop.uri);
  EXPECT_EQ(before.first, "idle") << srv.Log();
  EXPECT_EQ(before.second, "none");

  const std::string pdf = onePagePDF(dir.path(), "paper");
  auto sent = shop.Print(pdf);
  ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
  const model::Job waiting = waitForJob(
      shop.data, 1,
      [](const model::Job& j) { return j.Error.starts_with("waiting at the printer"); }, 30s);
  ASSERT_EQ(waiting.Error, "waiting at the printer: media-empty") << srv.Log();

  std::pair<std::string, std::string> now;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    now = phonePrinterState(dir.path(), shop.uri);
    if (now.second.find("media-empty") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(now.second.find("media-empty"), std::string::npos) << now.second << srv.Log();
  EXPECT_EQ(now.first, "processing");

  auto turkish = phoneAsks(dir.path(), shop.uri, "Get-Job-Attributes", 1, "tr-TR");
  ASSERT_EQ(turkish.exitCode, 0) << turkish.out;
  EXPECT_NE(turkish.out.find("Yazıcıda bekliyor: kâğıt bitti"), std::string::npos) << turkish.out;
  auto english = phoneAsks(dir.path(), shop.uri, "Get-Job-Attributes", 1, "fr");
  EXPECT_NE(english.out.find("Waiting at the printer: out of paper"), std::string::npos)
      << english.out;
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// The owner disables a printer while a phone's job prints there: the phone
// still sees its job (printing, then completed), and a new job there is
// refused.
TEST(ServeJobs, APhoneFollowsItsJobOnAPrinterDisabledMeanwhile) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "curl", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  PhoneAtASlowPrinter shop("disabled");
  ASSERT_NO_FATAL_FAILURE(shop.Start("front"));
  const std::string& data = shop.data;
  const std::string& uri = shop.uri;
  ServeProcess& srv = *shop.srv;
  testutil::TempDir& dir = shop.dir;
  const std::string pdf = onePagePDF(dir.path(), "front");
  auto sent = shop.Print(pdf);
  ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
  int64_t id = 0;
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    auto jobs = st->ListJobs(10);
    ASSERT_TRUE(jobs && jobs->size() == 1u);
    id = jobs->front().ID;
  }
  const model::Job printing =
      waitForJob(data, id, [](const model::Job& j) { return j.SpoolerJobID > 0; });
  ASSERT_EQ(printing.State, "printing") << srv.Log();
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    auto p = st->PrinterBySlug("front");
    ASSERT_TRUE(p);
    p->Enabled = false;
    ASSERT_TRUE(st->UpsertPrinter(*p));
  }

  EXPECT_EQ(phoneJobState(dir.path(), uri, id), "processing") << srv.Log();
  std::string state;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    state = phoneJobState(dir.path(), uri, id);
    if (state != "processing") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(state, "completed") << srv.Log();
  EXPECT_EQ(jobNow(data, id).State, "done");

  // Nothing new is taken there, and the refusal counts nothing against the
  // phone's address.
  const std::string job = dir.Join("print.ipp");
  std::ofstream(job, std::ios::binary) << ippRequest(0x0002, uri, testutil::ReadFile(pdf));
  auto refused = testutil::RunProcessStdout({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                             "-H", "Content-Type: application/ipp", "--data-binary",
                                             "@" + job, "https" + uri.substr(4)});
  EXPECT_EQ(refused.out, "404");
  EXPECT_EQ(phoneJobState(dir.path(), uri, id), "completed");
  EXPECT_EQ(srv.Log().find("ipp: blocked client refused"), std::string::npos);
  EXPECT_EQ(shop.eve->Documents().size(), 1u) << "printed once";
}

// A phone cancels its job while the printer works on it (and answers busy
// to the next): the cancel succeeds, the job ends cancelled, the
// printer's job is cancelled too, and the printer's next job prints.
TEST(ServeJobs, APhoneCancelsAJobThePrinterIsWorkingOn) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool"})
    TW_REQUIRE_PROGRAM(prog);
  PhoneAtASlowPrinter shop("cancel");
  ASSERT_NO_FATAL_FAILURE(shop.Start("slow"));
  const std::string& data = shop.data;
  const std::string& uri = shop.uri;
  ServeProcess& srv = *shop.srv;
  testutil::TempDir& dir = shop.dir;
  const std::string pdf = onePagePDF(dir.path(), "cancelled");
  ASSERT_FALSE(pdf.empty());
  auto print = [&] { return shop.Print(pdf); };
  auto first = print();
  ASSERT_EQ(first.exitCode, 0) << first.out;
  const model::Job atPrinter = waitForJob(
      data, 1, [](const model::Job& j) { return j.SpoolerJobID > 0; }, 60s);
  ASSERT_EQ(atPrinter.State, "printing") << srv.Log();
  auto second = print();
  ASSERT_EQ(second.exitCode, 0) << second.out;

  auto cancelled = phoneAsks(dir.path(), uri, "Cancel-Job", 1);
  EXPECT_EQ(cancelled.exitCode, 0) << cancelled.out << srv.Log();
  EXPECT_EQ(phoneJobState(dir.path(), uri, 1), "canceled");
  // The printer's copy is withdrawn (its id forgotten once the printer said
  // so), and the printer says it is cancelled.
  const model::Job ended =
      waitForJob(data, 1, [](const model::Job& j) { return j.SpoolerJobID == 0; });
  EXPECT_EQ(ended.State, "failed");
  EXPECT_EQ(ended.Error, "canceled");
  EXPECT_EQ(ended.SpoolerJobID, 0) << srv.Log();
  std::string atEve;
  for (int i = 0; i < 100 && atEve != "canceled"; i++) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    atEve = phoneJobState(dir.path(), shop.eve->uri(), atPrinter.SpoolerJobID);
  }
  EXPECT_EQ(atEve, "canceled");
  // The printer's next job goes.
  const model::Job next = waitForJob(
      data, 2, [](const model::Job& j) { return j.State == "done" || j.State == "failed"; }, 60s);
  EXPECT_EQ(next.State, "done") << next.Error << srv.Log();
  EXPECT_EQ(jobNow(data, 1).State, "failed") << "cancelled, never done";
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// A phone cancels its job just after the printer completed it, while serve
// still waits to ask the printer about it again: the job printed, so the
// cancel is refused as too late, saying so, and the job ends done, as the
// phone then reads it.
TEST(ServeJobs, APhonesCancelOfAJobThePrinterHasJustCompletedIsRefusedAndTheJobIsDone) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool"})
    TW_REQUIRE_PROGRAM(prog);
  PhoneAtASlowPrinter shop("late");
  // 8 s: serve asks after a followed job at pauses that double up to 4 s,
  // so it last asked half a second before the printer completes it.
  ASSERT_NO_FATAL_FAILURE(shop.Start("late", "sleep 8"));
  const std::string& data = shop.data;
  const std::string& uri = shop.uri;
  ServeProcess& srv = *shop.srv;
  testutil::TempDir& dir = shop.dir;
  const std::string pdf = onePagePDF(dir.path(), "late");
  ASSERT_FALSE(pdf.empty());
  auto sent = shop.Print(pdf);
  ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
  const model::Job atPrinter = waitForJob(
      data, 1, [](const model::Job& j) { return j.SpoolerJobID > 0; }, 60s);
  ASSERT_EQ(atPrinter.State, "printing") << srv.Log();
  std::string atEve;
  for (int i = 0; i < 300 && atEve != "completed"; i++) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    atEve = phoneJobState(dir.path(), shop.eve->uri(), atPrinter.SpoolerJobID);
  }
  ASSERT_EQ(atEve, "completed");

  auto refused = phoneAsks(dir.path(), uri, "Cancel-Job", 1);
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  EXPECT_NE(refused.out.find("client-error-not-possible"), std::string::npos)
      << refused.out << srv.Log();
  EXPECT_NE(refused.out.find("the printer had already printed it"), std::string::npos)
      << refused.out;
  EXPECT_EQ(phoneJobState(dir.path(), uri, 1), "completed");
  const model::Job ended = jobNow(data, 1);
  EXPECT_EQ(ended.State, "done") << ended.Error << srv.Log();
  EXPECT_EQ(ended.Error, "");
  EXPECT_EQ(ended.SpoolerJobID, 0);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// Four jobs from a phone to a printer that is off, serve killed once the
// first has failed to connect and the last two came after that, the printer
// back after the start: they print in the order sent, the first within
// seconds of the printer's return rather than at the retry time.
TEST(ServeJobs, JobsForAPrinterThatWasOffPrintInTheOrderSentOnceItIsBackAcrossAKill) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-away");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  const int port = testutil::FreePort();
  const std::string data = dir.Join("data");
  std::string uri;
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    const int64_t pid =
        addPDFPrinter(*st, "front", "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print");
    ASSERT_NE(pid, 0);
    auto phone = devices::Service{st.get(), nullptr}.Enroll("Anna's iPhone", {pid});
    ASSERT_TRUE(phone) << phone.error().Text();
    uri = "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + phone->key + "/front";
  }
  const std::string pdf = dir.Join("doc.pdf");
  std::ofstream(pdf) << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                        "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
                        "trailer<</Root 1 0 R>>\n%%EOF\n";
  const std::string test = dir.Join("print.test");
  std::ofstream(test) << "{\n NAME \"Print-Job\"\n OPERATION Print-Job\n"
                         " GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n"
                         " ATTR name requesting-user-name anna\n"
                         " ATTR name job-name $name\n"
                         " ATTR mimeMediaType document-format application/pdf\n"
                         " FILE $filename\n STATUS successful-ok\n}\n";
  auto print = [&](const std::string& name) {
    auto r = testutil::RunProcess(
        {"ipptool", "-tv", "-T", "30", "-d", "name=" + name, "-f", pdf, uri, test}, "", 60s);
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.out;
  };
  const std::vector<std::string> names = {"away1", "away2", "away3", "away4"};

  using clock = std::chrono::steady_clock;
  clock::time_point failedAt;
  {
    ServeProcess srv(dir.path(), serveArgs(), {}, "before.log");
    ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
    ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
    print(names[0]);
    print(names[1]);
    const model::Job failed = waitForJob(
        data, 1, [](const model::Job& j) { return j.Attempts >= 1 && j.State == "pending"; });
    ASSERT_EQ(failed.State, "pending") << srv.Log();
    failedAt = clock::now();
    print(names[2]);
    print(names[3]);
    ASSERT_NE(srv.proc().Signal(SIGKILL, 20s), -1) << srv.Log();
  }
  ServeProcess again(dir.path(), serveArgs(), {}, "after.log");
  ASSERT_TRUE(again.WaitFor("msg=\"app: public listener up\"")) << again.Log();
  std::this_thread::sleep_for(1s);
  for (int64_t id = 1; id <= 4; id++)
    EXPECT_EQ(jobNow(data, id).Attempts, id == 1 ? 1 : 0) << "job " << id << " sent while off";

  // A print command of its own, so that the printer takes no simulated
  // printing time over each job.
  const std::string script = testutil::WritePrintCommand(dir.path(), "exit 0");
  ASSERT_FALSE(script.empty());
  testutil::EvePrinter eve(dir.Join("eve"), port, "application/pdf", "Front", {"-c", script});
  ASSERT_TRUE(eve.ok()) << "ippeveprinter did not start";
  const auto back = clock::now();
  ASSERT_LT(back - failedAt, 20s) << "too slow a set-up to tell the return from the retry time";
  // The job names of the documents the printer kept, in its job-id order.
  auto received = [&] {
    std::map<int, std::string> byID;
    for (const auto& path : eve.Documents()) {
      const std::string name = fs::path(path).filename().string();
      const auto dash = name.find('-'), dot = name.rfind('.');
      if (dash == std::string::npos || dot == std::string::npos || dot < dash) continue;
      byID[std::stoi(name.substr(0, dash))] = name.substr(dash + 1, dot - dash - 1);
    }
    std::vector<std::string> out;
    for (auto& [id, n] : byID) out.push_back(n);
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return !received().empty(); }, 20s)) << again.Log();
  const auto first = clock::now();
  EXPECT_LT(first - back, 8s) << "the first job waited for its retry time, not for the printer";
  ASSERT_TRUE(waitUntil([&] { return received().size() >= names.size(); }, 60s)) << again.Log();
  EXPECT_EQ(received(), names) << "in the order sent";
  for (int64_t id = 1; id <= 4; id++) {
    SCOPED_TRACE(id);
    const model::Job j =
        waitForJob(data, id, [](const model::Job& j) { return j.State == "done"; });
    EXPECT_EQ(j.State, "done") << j.Error;
  }
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

// An Odoo job that CUPS holds (its printer is off) when the server is
// killed: after the start the job is followed at CUPS, not printed again,
// and Odoo, which offers it again meanwhile, hears of it once, when it has
// printed.
TEST(ServeJobs, AnOdooJobCUPSHoldsPrintsOnceAndIsReportedOnceAcrossACrash) {
  TW_REQUIRE_CUPS();
  TW_REQUIRE_PROGRAM("python3");
  testutil::TempDir dir("tw-serve-odoo");
  testutil::Cupsd cups(dir.Join("cups"));
  ASSERT_TRUE(cups.ok) << cups.errorLog();
  const std::vector<std::string> env = {"CUPS_SERVER=" + cups.server()};
  odoo::testing::Agent agent(dir.path());
  ASSERT_TRUE(agent.ok());
  auto q = addDownQueue(cups, "odoo-down");
  const std::string data = dir.Join("data");
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    addPrinter(*st, "labels", model::kKindSystem, q.name);
    auto id = st->UpsertOdooLink(odoo::testing::LinkTo(agent.url()));
    ASSERT_TRUE(id) << id.error().Text();
  }
  agent.SetJobs(nlohmann::json::array({odoo::testing::Job(5, "zpl", "labels", kLabel)}));
  auto odooRows = [&] {
    std::vector<model::Job> rows;
    auto st = openStore(data);
    if (!st) return rows;
    auto all = st->ListJobs(20);
    if (all)
      for (auto& j : *all)
        if (j.OdooJobID == 5) rows.push_back(j);
    return rows;
  };

  int64_t cupsJob = 0;
  {
    ServeProcess srv(dir.path(), serveArgs(), env, "before.log");
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && cupsJob == 0) {
      for (auto& j : odooRows())
        if (j.SpoolerJobID != 0) cupsJob = j.SpoolerJobID;
      if (cupsJob == 0) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(cupsJob, 0) << "CUPS never took the job\n" << srv.Log();
    ASSERT_NE(srv.proc().Signal(SIGKILL, 20s), -1) << srv.Log();
  }
  EXPECT_EQ(openCUPSJobs(cups, q.name), 1);
  EXPECT_TRUE(agent.Results().empty()) << agent.State().dump();

  ServeProcess again(dir.path(), serveArgs(), env, "after.log");
  // A start right after a kill, on a machine busy with other servers, can
  // take longer than an ordinary one.
  ASSERT_TRUE(again.WaitFor("msg=\"tarnwick: serving\"", 60s)) << again.Log();
  // Offered again while CUPS still holds it: left for later, not printed.
  ASSERT_TRUE(again.WaitFor("msg=\"odoo: job left for later\"")) << again.Log();
  EXPECT_EQ(openCUPSJobs(cups, q.name), 1) << "a second copy went to CUPS";
  const std::string printed = dir.Join("printed.zpl");
  testutil::Process printer = rawPrinter(q.port, printed);

  auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end && agent.Results().empty())
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(agent.Results().size(), 1u) << again.Log() << cups.errorLog();
  EXPECT_EQ(agent.Results()[0]["ok"], true) << agent.Results()[0].dump();
  // A few more polls: nothing more is reported or printed.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(agent.Results().size(), 1u) << "reported once";
  EXPECT_EQ(testutil::ReadFile(printed), kLabel) << "printed once";
  EXPECT_EQ(openCUPSJobs(cups, q.name), 0);
  auto rows = odooRows();
  ASSERT_EQ(rows.size(), 1u) << "no second copy was recorded";
  EXPECT_EQ(rows[0].State, "done") << rows[0].Error;
  EXPECT_NE(
      again.Log().find("msg=\"queue: spooler job printed\" job=" + std::to_string(rows[0].ID) +
                       " spooler_job=" + std::to_string(cupsJob)),
      std::string::npos)
      << again.Log();
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

TEST(ServeJobs, PendingJobsPrintAfterTheDataFolderMoves) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("socat");
  testutil::TempDir dir("tw-serve-jobs");
  const int port = testutil::FreePort();
  const std::string printed = dir.Join("printed.zpl");
  testutil::Process printer = rawPrinter(port, printed);
  fs::create_directories(dir.Join("a"));
  fs::create_directories(dir.Join("b"));

  // A server started from folder a with a relative data folder "d7" stored
  // its paths as it was given them; the next start comes from folder b with
  // the data folder's full path.
  const std::string data = dir.Join("a/d7");
  int64_t relative = 0;
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    const int64_t p = addPrinter(*st, "labels", model::kKindRaw, "", port);
    relative = addLabel(*st, p, data + "/spool", "d7/spool");
  }
  auto serveFrom = [&](const std::string& cwd, const std::string& dataArg,
                       const std::string& logName) {
    std::string cmd = "cd '" + cwd + "' && exec '" TW_TARNWICK_EXE "' serve --data '" + dataArg +
                      "' --admin-addr " + adminArg(testutil::FreePort()) +
                      " --http-addr 127.0.0.1:0";
    return testutil::Process({"sh", "-c", cmd}, dir.Join(logName), {"TARNWICK_LOG=debug"});
  };
  {
    testutil::Process srv = serveFrom(dir.Join("b"), data, "from-b.log");
    const model::Job j = waitForJob(data, relative, [](const model::Job& j) {
      return j.State == "done" || j.State == "failed";
    });
    EXPECT_EQ(j.State, "done") << j.Error << testutil::ReadFile(dir.Join("from-b.log"));
    srv.Signal(SIGTERM, 20s);
  }
  EXPECT_EQ(testutil::ReadFile(printed), kLabel);

  // A relative --data is taken against the working folder once; then the
  // whole folder moves, and its pending job prints from where it is now.
  int64_t moved = 0;
  {
    auto st = openStore(data);
    ASSERT_TRUE(st);
    moved = addLabel(*st, st->PrinterBySlug("labels")->ID, data + "/spool", data + "/spool");
  }
  fs::rename(data, dir.Join("b/moved"));
  {
    testutil::Process srv = serveFrom(dir.Join("b"), "moved", "moved.log");
    const model::Job j = waitForJob(dir.Join("b/moved"), moved, [](const model::Job& j) {
      return j.State == "done" || j.State == "failed";
    });
    EXPECT_EQ(j.State, "done") << j.Error << testutil::ReadFile(dir.Join("moved.log"));
    srv.Signal(SIGTERM, 20s);
    EXPECT_NE(testutil::ReadFile(dir.Join("moved.log")).find(" data=" + dir.Join("b/moved")),
              std::string::npos)
        << "the data folder is logged as the full path";
  }
  EXPECT_EQ(testutil::ReadFile(printed), kLabel + kLabel);
  EXPECT_EQ(fs::is_empty(dir.Join("b/moved/spool")), true);
}

}  // namespace
}  // namespace tarnwick::cmd
