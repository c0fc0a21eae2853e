// The spooler backend and the queue listing against a real cupsd started by
// the test (its own configuration, folders and port, inside the test's
// private network), with queues made by lpadmin: an IPP Everywhere queue in
// front of an ippeveprinter, raw queues to socat and to a dead port, and a
// queue whose make and model names a ZPL driver.
#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/printers/spooler.h"
#include "internal/printers/system_queues.h"
#include "internal/printers/test_spooler_support.h"
#include "internal/printers/test_support.h"
#include "internal/raster/image.h"
#include "internal/raster/pwg.h"
#include "internal/render/render.h"
#include "internal/testutil/cupsd.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

namespace fs = std::filesystem;
namespace tu = testutil;

using tu::Cupsd;

// Called on the PPDs, raster files, PDFs and output folders of a test before the queue or the
// print that needs them; a path made later inside an opened folder is opened by its own call.
void openUp(const std::string& path) { tu::OpenToCupsFilters(path); }

// Ties a spooler to one test cupsd by naming its server, so libcups' default server plays no part.
// The result belongs in Env::Spooler before the backend is made: winspoolBackend copies the Env
// when constructed and takes platform::SystemSpooler() when that pointer is empty.
std::shared_ptr<platform::Spooler> spoolerOf(const Cupsd& c) {
  platform::CUPSOptions o;
  o.server = c.server();
  o.timeout = std::chrono::seconds(20);
  o.tempDir = c.dir + "/tmp";
  return platform::NewCUPSSpooler(o);
}

// A macro because GTEST_SKIP and FAIL return from the function they stand in: in a helper they
// would leave only the helper, and the test would run on. It comes first in a test, before any
// process is started. A missing private network skips the test on a developer's machine but fails
// it in CI.
#define REQUIRE_CUPS()                                \
  do {                                                \
    TW_REQUIRE_PROGRAM("cupsd");                      \
    TW_REQUIRE_PROGRAM("lpadmin");                    \
    TW_REQUIRE_PROGRAM("socat");                      \
    if (!tu::InPrivateNetwork()) {                    \
      if (tu::InCI()) FAIL() << "no private network"; \
      GTEST_SKIP() << "no private network";           \
    }                                                 \
  } while (0)

// A PPD of the test's own for a label printer: raw data passes through.
void writeZPLPPD(const std::string& path) {
  // The raw string needs its PPD delimiter, since the Product line holds a quote right after a
  // bracket, which would end a plain raw string. The temporary stream closes at the end of the
  // statement, so the file is whole before lpadmin reads it. The listing test compares the queue's
  // Driver with the model name written here.
  std::ofstream(path) << R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TWZPL.PPD"
*Manufacturer: "Zebra"
*Product: "(Label Printer)"
*ModelName: "Zebra ZPL Label Printer"
*ShortNickName: "Zebra ZPL Label Printer"
*NickName: "Zebra ZPL Label Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: w288h432
*PageSize w288h432/4x6in: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion/Media Size: PickOne
*DefaultPageRegion: w288h432
*PageRegion w288h432/4x6in: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: w288h432
*ImageableArea w288h432/4x6in: "0 0 288 432"
*DefaultPaperDimension: w288h432
*PaperDimension w288h432/4x6in: "288 432"
)PPD";
}

// socat taking every connection on 127.0.0.1:port into one file.
struct Sink {
  // Set before the constructor's body runs, which builds the socat command from it; the tests put
  // the same number into the queue's device URI.
  int port = tu::FreePort();
  std::string path;
  tu::Process proc;
  explicit Sink(const std::string& file) : path(file) {
    // With fork socat serves each connection in a child and keeps listening; without it the
    // listener would end after the first connection. Append puts the data of a later connection
    // after what came before, so the file holds all that was sent to the port.
    proc = tu::Process({"socat", "-u",
                        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                        "OPEN:" + path + ",creat,append"});
    // The port answers before a queue is pointed at it, so the first job need not wait for CUPS to
    // try again.
    tu::WaitForPort(port);
  }
  // Reads the file afresh at each call, so waitFor can poll it. A file that cannot be read, as one
  // that no connection has made yet, gives the empty string.
  std::string got() const {
    auto s = base::io::ReadFile(path);
    return s ? *s : "";
  }
};

// The state of a CUPS job as cupsd reports it.
ipp_jstate_t jobState(const Cupsd& c, const std::string& queue, int id) {
  // Asks cupsd over a connection of its own, not through platform::Spooler, so the checks do not
  // rest on the code under test. When the connection fails the answer is pending, a state no test
  // waits for, so a waitFor simply polls again.
  http_t* http =
      httpConnect2("127.0.0.1", c.port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) return IPP_JSTATE_PENDING;
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users, and CUPS_WHICHJOBS_ALL includes finished ones; without
  // it a completed or cancelled job would be missing from the list. A failed call returns -1, so
  // the loop does not run and cupsFreeJobs has nothing to free.
  int n = cupsGetJobs2(http, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  // IPP job states start at 3, so 0 can stand for a job that is not in the list; the restart test
  // relies on this to tell a lost job.
  ipp_jstate_t st = static_cast<ipp_jstate_t>(0);
  for (int i = 0; i < n; i++)
    if (jobs[i].id == id) st = jobs[i].state;
  cupsFreeJobs(n, jobs);
  httpClose(http);
  return st;
}

// The id of the newest job of queue, 0 when it has none.
int newestJob(const Cupsd& c, const std::string& queue) {
  // The highest id counts as the newest. A failed connection also gives 0, so callers that wait
  // for a new job compare with an id taken before and go on polling.
  http_t* http =
      httpConnect2("127.0.0.1", c.port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) return 0;
  cups_job_t* jobs = nullptr;
  int n = cupsGetJobs2(http, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  int id = 0;
  for (int i = 0; i < n; i++) id = std::max(id, jobs[i].id);
  cupsFreeJobs(n, jobs);
  httpClose(http);
  return id;
}

// Tries the condition at once and then about every 100 ms, on the calling thread. It may run many
// times, so a condition that gathers results must clear them first. The limit is checked between
// calls: a slow condition can overrun it.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// The format sends Print down the raw path, where the bytes go to the queue undrawn. Accepted is
// left unset, so printRaw counts the job as not kept unless a test sets it.
Doc zplDoc(const std::string& path) {
  Doc d;
  d.Path = path;
  d.Format = "application/vnd.zebra-zpl";
  d.Title = "labels";
  return d;
}

TEST(CUPSQueues, ListedWithPortKindsAndZPLFlag) {
  REQUIRE_CUPS();
  tu::TempDir h("twspool");
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  writeZPLPPD(h.Join("zpl.ppd"));
  openUp(h.Join("zpl.ppd"));
  // After -p, -E enables the queue and lets it accept jobs. Setting the default comes last, since
  // the zebra queue has to exist by then.
  for (auto argv : std::vector<std::vector<std::string>>{
           {"lpadmin", "-p", "office", "-E", "-v", "socket://127.0.0.1:9", "-m", "raw"},
           {"lpadmin", "-p", "zebra", "-E", "-v", "usb://Zebra/ZD420?serial=X1", "-P",
            h.Join("zpl.ppd")},
           {"lpadmin", "-p", "pdf", "-E", "-v", "file:///dev/null", "-m", "raw"},
           {"lpadmin", "-d", "zebra"}}) {
    auto r = cups.run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.out << cups.errorLog();
  }
  QueueLister lister(spoolerOf(cups));
  auto got = lister.List(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  std::map<std::string, SystemPrinter> by;
  for (const auto& p : *got) by[p.Name] = p;
  // Checked before the lookups below, because operator[] on the map would quietly add an empty
  // entry for a queue that was not listed.
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["office"].Port, "IP_127.0.0.1");
  EXPECT_TRUE(by["office"].Network);
  EXPECT_FALSE(by["office"].Default);
  EXPECT_EQ(WinPortKind("office", by["office"].Port), kPortPrinter);
  EXPECT_FALSE(ZPLDriver(by["office"].Driver)) << by["office"].Driver;
  EXPECT_EQ(by["zebra"].Port, "USB001");
  EXPECT_EQ(by["zebra"].Driver, "Zebra ZPL Label Printer");
  EXPECT_TRUE(ZPLDriver(by["zebra"].Driver));
  EXPECT_TRUE(by["zebra"].Default);
  EXPECT_EQ(WinPortKind("pdf", by["pdf"].Port), kPortHidden);

  // The process-wide listing reads libcups' default server.
  setenv("CUPS_SERVER", cups.server().c_str(), 1);
  // The variable stays set for the rest of the process; the spoolers made by spoolerOf name their
  // server themselves.
  auto sys = SystemPrinters(base::Context::Background());
  ASSERT_TRUE(sys) << sys.error().Text();
  EXPECT_EQ(sys->size(), 3u);

  // No cupsd: no queues, no error.
  cups.proc.Stop();
  // Uses the lister that answered a moment ago, so the empty list comes from cupsd being gone and
  // not from a lister that never reached one.
  auto none = lister.List(base::Context::Background());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

// Follows a raw document through printRaw, CUPS and a socket queue into a file. Each copy is 80905
// bytes, more than the 65536 byte buffer of printRaw, so the bytes must also join up across two
// reads.
TEST(CUPSSpooler, ZPLArrivesByteForByte) {
  REQUIRE_CUPS();
  tu::TempDir h("twspool");
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  Sink sink(h.Join("got.zpl"));
  auto add = cups.run({"lpadmin", "-p", "labels", "-E", "-v",
                       "socket://127.0.0.1:" + std::to_string(sink.port), "-m", "raw"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  ASSERT_TRUE(cups.waitSettled("labels")) << cups.errorLog();
  std::string zpl;
  for (int i = 0; i < 2000; i++)
    zpl += "^XA^FO50,50^A0N,40,40^FDLabel " + std::to_string(i) + "^FS^XZ\n";
  // The length is given because a plain C string would end at the leading zero byte: three control
  // bytes and the 12 characters of " binary tail" make 15.
  zpl += std::string("\0\x01\xff binary tail", 15);
  ASSERT_TRUE(base::io::WriteFile(h.Join("in.zpl"), zpl));
  Env env;
  env.Spooler = spoolerOf(cups);
  Doc d = zplDoc(h.Join("in.zpl"));
  // printRaw makes the copies itself, going back to the start of the file inside the same job, so
  // the sink should get the document twice in a row.
  d.Copies = 2;
  winspoolBackend b("labels", env);
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text() << cups.errorLog();
  // Print returns when CUPS calls the job completed, which may be before socat has written the
  // last bytes. Waiting for at least the full size and then comparing exactly also catches surplus
  // bytes.
  ASSERT_TRUE(
      waitFor([&] { return sink.got().size() >= 2 * zpl.size(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(sink.got() == zpl + zpl) << sink.got().size();
  EXPECT_EQ(jobState(cups, "labels", newestJob(cups, "labels")), IPP_JSTATE_COMPLETED);
}

// A job stuck on a printer that does not answer, then stopped in CUPS.
TEST(CUPSSpooler, DisabledQueueAndCancelledJobFail) {
  REQUIRE_CUPS();
  tu::TempDir h("twspool");
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  // Nothing listens on this port, so the job stays in processing while CUPS keeps trying to
  // connect. That gives the test time to stop it from outside.
  int dead = tu::FreePort();
  auto add = cups.run({"lpadmin", "-p", "stuck", "-E", "-v",
                       "socket://127.0.0.1:" + std::to_string(dead), "-m", "raw"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  ASSERT_TRUE(cups.waitSettled("stuck")) << cups.errorLog();
  ASSERT_TRUE(base::io::WriteFile(h.Join("in.zpl"), "^XA^FDx^FS^XZ"));
  Env env;
  env.Spooler = spoolerOf(cups);

  // A stopped queue is passing: the copy is taken back (and its kept id
  // forgotten, id 0) for a later attempt to send afresh. A job the operator
  // cancels is ended for good: it must never be sent again.
  struct Case {
    std::string name;
    std::vector<std::string> stop;  // the CUPS command that stops the job
    // Only the start of the message is compared; the text for a cancel goes on with a job number
    // that is not known beforehand.
    std::string want;
    // What Permanent() must say of the error: true forbids another attempt, false leaves the
    // document to be sent again.
    bool permanent;
    std::vector<int64_t> accepted;  // the ids Accepted hears, 1 standing for the job's
  } cases[] = {
      {"cupsdisable",
       {"cupsdisable", "stuck"},
       "printers: EndDocPrinter: CUPS queue \"stuck\" is stopped",
       false,
       {1, 0}},
      {"cancel",
       {"cancel", "-a", "stuck"},
       "printers: CUPS queue \"stuck\": cancelled at the spooler, not sent again: CUPS job ",
       true,
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cupsdisable case leaves the queue stopped, and a job for a stopped queue would never
    // reach processing in the next case.
    auto en = cups.run({"cupsenable", "stuck"});
    ASSERT_EQ(en.exitCode, 0) << en.out;
    // The job of the case before stays in CUPS's history, so only a higher id belongs to this
    // Print.
    int before = newestJob(cups, "stuck");
    winspoolBackend b("stuck", env);
    std::mutex mu;
    std::vector<int64_t> accepted;
    Doc d = zplDoc(h.Join("in.zpl"));
    d.Accepted = [&](int64_t got) {
      // Runs on the thread of Print while the test thread goes on, hence the lock. Returning true
      // marks the id as kept, which is what makes waitSpooled report 0 once it has taken the job
      // back.
      std::lock_guard<std::mutex> lock(mu);
      accepted.push_back(got);
      return true;
    };
    // Declared after everything the lambda refers to: the future of std::async waits in its
    // destructor, so when an ASSERT leaves the loop, the backend, the document and the list still
    // outlive Print.
    auto done = std::async(std::launch::async, [&] { return b.Print(base::Context::Background(), d); });
    // The job is in CUPS and being sent to a printer that never answers.
    int id = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          id = newestJob(cups, "stuck");
          return id > before && jobState(cups, "stuck", id) == IPP_JSTATE_PROCESSING;
        },
        std::chrono::seconds(30)))
        << cups.errorLog();
    auto r = cups.run(c.stop);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto st = done.get();
    ASSERT_FALSE(st);
    // The disable case gives the plain wait error built from the name EndDocPrinter. The cancel
    // case is recognised earlier by endedAtSpooler, which words it differently and wraps
    // ErrEndedAtPrinter.
    EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
    EXPECT_EQ(Permanent(st.error()), c.permanent);
    {
      std::lock_guard<std::mutex> lock(mu);
      // The real id differs from run to run, so it is replaced by 1 before the comparison; the 0
      // that means forgotten stays as it is.
      for (auto& a : accepted)
        if (a == id) a = 1;
      // In the disable case printRaw reports the id, then waitSpooled cancels the job and reports
      // 0: {1, 0}. In the cancel case waitSpooled returns before its own cancel, so only the id is
      // heard: {1}.
      EXPECT_EQ(accepted, c.accepted);
    }
    // Nothing stays in the queue to print later beside the retry.
    EXPECT_TRUE(waitFor([&] { return jobState(cups, "stuck", id) == IPP_JSTATE_CANCELED; },
                        std::chrono::seconds(20)))
        << jobState(cups, "stuck", id);
  }
}

// A job CUPS holds for a printer that does not answer tells what holds it,
// in the spooler's words, while it is followed.
TEST(CUPSSpooler, AJobHeldForAnAbsentPrinterTellsTheSpoolersReason) {
  REQUIRE_CUPS();
  tu::TempDir h("twspool");
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  int dead = tu::FreePort();
  // The queue uses an ipp device, and the reason awaited below is the one CUPS gives when such a
  // printer cannot be reached.
  auto add = cups.run({"lpadmin", "-p", "away", "-E", "-v",
                       "ipp://127.0.0.1:" + std::to_string(dead) + "/ipp/print", "-m", "raw"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  ASSERT_TRUE(cups.waitSettled("away")) << cups.errorLog();
  ASSERT_TRUE(base::io::WriteFile(h.Join("in.zpl"), "^XA^FDx^FS^XZ"));
  Env env;
  env.Spooler = spoolerOf(cups);
  winspoolBackend b("away", env);
  std::mutex mu;
  std::vector<std::string> heard;
  Doc d = zplDoc(h.Join("in.zpl"));
  d.Accepted = [](int64_t) { return true; };
  // waitSpooled hands this to WaitJob, so it is called while Print runs on the other thread. The
  // text is copied into a string because a string_view does not own what it shows.
  d.Waiting = [&](std::string_view r) {
    std::lock_guard<std::mutex> lock(mu);
    heard.emplace_back(r);
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is copied into the lambda, so the thread has its own handle while the test keeps
  // cancel to end the wait.
  auto done = std::async(std::launch::async, [&, c = ctx] { return b.Print(c, d); });
  const std::string want = "The printer may not exist or is unavailable at this time.";
  EXPECT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return !heard.empty() && heard.back().find(want) != std::string::npos;
      },
      std::chrono::seconds(15)))
      << [&] {
           // What is streamed after an EXPECT is evaluated only when it fails. Print may still be
           // adding reasons at that moment, so joining them needs the lock too.
           std::lock_guard<std::mutex> lock(mu);
           std::string all;
           for (const auto& x : heard) all += x + " | ";
           return all;
         }()
      << cups.errorLog();
  // No printer ever comes, so Print would go on following the job. As the id was kept, waitSpooled
  // returns its error without cancelling the job.
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// A job whose printer is down: a stop leaves it to CUPS once its id is
// kept (and cancels it otherwise), Resume follows it to its end, and
// Withdraw takes it back.
TEST(CUPSSpooler, AStopLeavesAKeptJobToCUPSAndResumeFollowsIt) {
  REQUIRE_CUPS();
  tu::TempDir h("twspool");
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  // The queue's URI is fixed with this port now, but the listener starts only later in the test.
  // Until then every job stays in processing, as if the printer were switched off.
  const int port = tu::FreePort();
  auto add = cups.run({"lpadmin", "-p", "later", "-E", "-v",
                       "socket://127.0.0.1:" + std::to_string(port), "-m", "raw"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  ASSERT_TRUE(cups.waitSettled("later")) << cups.errorLog();
  const std::string zpl = "^XA^FDlater^FS^XZ\n";
  ASSERT_TRUE(base::io::WriteFile(h.Join("in.zpl"), zpl));
  Env env;
  env.Spooler = spoolerOf(cups);
  winspoolBackend b("later", env);

  // Sends the label and stops once CUPS has it; the id CUPS gave.
  auto sendAndStop = [&](bool keep) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Written by Accepted on the thread of Print and polled by the wait below, hence atomic.
    std::atomic<int64_t> id{0};
    Doc d = zplDoc(h.Join("in.zpl"));
    d.Accepted = [&](int64_t got) {
      id = got;
      // This answer becomes the kept flag of waitSpooled and decides whether a stop leaves the job
      // in CUPS or cancels it.
      return keep;
    };
    auto done = std::async(std::launch::async, [&, c = ctx] { return b.Print(c, d); });
    EXPECT_TRUE(waitFor(
        [&] {
          // A positive id shows that printRaw has handed over the whole document and is past its
          // read loop. A stop during that loop would abort the document instead, and the test
          // would not reach waitSpooled.
          return id > 0 && jobState(cups, "later", static_cast<int>(id)) == IPP_JSTATE_PROCESSING;
        },
        std::chrono::seconds(30)))
        << cups.errorLog();
    cancel();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto st = done.get();
    EXPECT_FALSE(st);
    // Still the id of the job in both cases: waitSpooled reports 0 only for a kept job it cancels
    // itself, while here a kept job is left alone and a job that was not kept is cancelled without
    // a report.
    return id.load();
  };

  const int64_t dropped = sendAndStop(false);
  // The id was refused by Accepted, so after the stop waitSpooled went on to CancelJob: nobody
  // would have followed the job later.
  EXPECT_TRUE(waitFor([&] { return jobState(cups, "later", dropped) == IPP_JSTATE_CANCELED; },
                      std::chrono::seconds(20)));

  // A kept job cancelled here before it was followed is taken back: it
  // never prints.
  const int64_t withdrawn = sendAndStop(true);
  // Read once, without waiting: Print has returned, and a cancel made by it would have been sent
  // before that.
  EXPECT_EQ(jobState(cups, "later", withdrawn), IPP_JSTATE_PROCESSING);
  // The job is still active, so CancelJob is accepted and Withdraw returns without having to ask
  // for the job's state.
  ASSERT_TRUE(b.Withdraw(base::Context::Background(), withdrawn));
  EXPECT_TRUE(waitFor([&] { return jobState(cups, "later", withdrawn) == IPP_JSTATE_CANCELED; },
                      std::chrono::seconds(20)));

  const int64_t kept = sendAndStop(true);
  EXPECT_EQ(jobState(cups, "later", kept), IPP_JSTATE_PROCESSING);
  auto resumed = std::async(std::launch::async, [&] {
    return b.Resume(base::Context::Background(), KeptJob{kept, {}, nullptr});
  });
  // Resume finds the job active and goes into WaitJob. An answer within half a second would mean
  // it had judged the job while its printer was still away.
  EXPECT_EQ(resumed.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "Resume did not wait for the job";
  const std::string got = h.Join("got.zpl");
  // The printer comes up on the port the queue has pointed at all along, so the next try of CUPS
  // gets through and the job can complete.
  tu::Process printer({"socat", "-u",
                       "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                       "OPEN:" + got + ",creat,append"});
  ASSERT_EQ(resumed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << cups.errorLog();
  auto printed = resumed.get();
  ASSERT_TRUE(printed) << printed.error().Text();
  EXPECT_EQ(*printed, Resumed::kPrinted);
  // The job may complete before socat has written its data. All three jobs carried the same label,
  // so a file equal to one label also shows that neither cancelled job had printed by then.
  EXPECT_TRUE(waitFor([&] { return base::io::ReadFile(got).value_or("") == zpl; },
                      std::chrono::seconds(10)))
      << base::io::ReadFile(got).value_or("");

  // A cancelled CUPS job ends for good, whoever cancelled it (the queue
  // forgets the ids of the copies it takes back itself); only one CUPS no
  // longer knows is sent again.
  struct Case {
    std::string name;
    int64_t id;
    std::optional<Resumed> want;  // none: fails for good
  };
  // A completed job is answered from its state alone. The cancelled ones go through WaitJob, whose
  // error tells a cancel from an abort. An id 1000 beyond the newest was never given out, and 1 <<
  // 40 does not fit the 32-bit int of a CUPS job id; both count as unknown, so the document may be
  // sent again.
  for (const Case& c : std::vector<Case>{{"completed", kept, Resumed::kPrinted},
                                         {"cancelled", withdrawn, std::nullopt},
                                         {"cancelled at the stop", dropped, std::nullopt},
                                         {"unknown", kept + 1000, Resumed::kSendAgain},
                                         {"no CUPS job id", int64_t{1} << 40, Resumed::kSendAgain}}) {
    SCOPED_TRACE(c.name);
    auto r = b.Resume(base::Context::Background(), KeptJob{c.id, {}, nullptr});
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Permanent(r.error())) << r.error().Text();
      EXPECT_NE(r.error().Text().find("cancelled at the spooler"), std::string::npos)
          << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, *c.want);
  }
}

// A cancel while cupsd is away is no cancel: Withdraw fails, and once
// cupsd is back (the job restored from its folders) it takes the job back,
// which never prints.
TEST(CUPSSpooler, ACancelWhileCupsdIsAwayTakesTheJobBackOnceItIsBack) {
  REQUIRE_CUPS();
  tu::TempDir h("twspool");
  const int port = tu::FreePort();
  // Lives outside the block because the job outlasts the first cupsd and is looked up in the
  // second.
  int64_t id = 0;
  {
    // The inner block ends the first Cupsd before a second one starts on the same folder, from
    // which the job is restored.
    Cupsd cups(h.Join("cups"));
    ASSERT_TRUE(cups.ok) << "cupsd did not start";
    auto add = cups.run({"lpadmin", "-p", "later", "-E", "-v",
                         "socket://127.0.0.1:" + std::to_string(port), "-m", "raw"});
    ASSERT_EQ(add.exitCode, 0) << add.out;
    ASSERT_TRUE(cups.waitSettled("later")) << cups.errorLog();
    ASSERT_TRUE(base::io::WriteFile(h.Join("in.zpl"), "^XA^FDnever^FS^XZ\n"));
    Env env;
    env.Spooler = spoolerOf(cups);
    winspoolBackend b("later", env);
    // Sent, and left to CUPS by a stop while its printer is down.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int64_t> got{0};
    Doc d = zplDoc(h.Join("in.zpl"));
    d.Accepted = [&](int64_t jobID) {
      got = jobID;
      return true;
    };
    auto done = std::async(std::launch::async, [&, c = ctx] { return b.Print(c, d); });
    ASSERT_TRUE(waitFor(
        [&] {
          return got > 0 && jobState(cups, "later", static_cast<int>(got)) == IPP_JSTATE_PROCESSING;
        },
        std::chrono::seconds(30)))
        << cups.errorLog();
    cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(done.get());
    id = got;

    // With cupsd gone both CancelJob and the state query of Withdraw fail, so it returns the
    // cancel's error. It must not be ErrPastCancelling, which would claim that the job had
    // printed, something nobody could have told it.
    cups.proc.Stop();
    auto away = b.Withdraw(base::Context::Background(), id);
    ASSERT_FALSE(away) << "cupsd never heard the cancel";
    EXPECT_FALSE(base::Is(away.error(), ErrPastCancelling)) << away.error().Text();
  }

  Cupsd back(h.Join("cups"));
  ASSERT_TRUE(back.ok) << "cupsd did not start again";
  // 0 means that the job is not in the list. Without this check a lost job would look just like
  // one taken back, since Withdraw also succeeds for an unknown job.
  ASSERT_NE(jobState(back, "later", static_cast<int>(id)), 0) << "cupsd lost the job";
  Env env;
  // A spooler made for the new cupsd, as the earlier one was built from the server name of the
  // instance that has ended.
  env.Spooler = spoolerOf(back);
  winspoolBackend b("later", env);
  auto st = b.Withdraw(base::Context::Background(), id);
  ASSERT_TRUE(st) << st.error().Text() << back.errorLog();
  EXPECT_TRUE(waitFor([&] { return jobState(back, "later", id) == IPP_JSTATE_CANCELED; },
                      std::chrono::seconds(20)));
  // The printer comes up: nothing is on its way to it.
  const std::string printed = h.Join("got.zpl");
  tu::Process printer({"socat", "-u",
                       "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                       "OPEN:" + printed + ",creat,append"});
  ASSERT_TRUE(tu::WaitForPort(port));
  // Whether the spooler accepts a second cancel or refuses it, the result is success: after a
  // refusal Withdraw looks at the state, and a job that has ended without printing counts as gone.
  EXPECT_TRUE(b.Withdraw(base::Context::Background(), id)) << "a cancelled job is gone already";
  // That nothing arrives cannot be waited for as an event, so CUPS gets a fixed two seconds in
  // which a surviving job could reach the printer.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(base::io::ReadFile(printed).value_or(""), "");
}

// Gives the tests that draw PDFs a renderer of their own, made before each test and closed after
// it. Every Env made here shares that renderer, so none may be used once the test is over.
class CUPSDrawn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = render::Renderer::New(base::Context::Background());
    // A fatal failure here skips the test's body, but TearDown still runs; that is why it checks
    // renderer_ first.
    ASSERT_TRUE(r) << r.error().Text();
    renderer_ = *r;
  }
  void TearDown() override {
    if (renderer_) (void)renderer_->Close();
  }
  Env env(const Cupsd& c) {
    Env e;
    e.Spooler = spoolerOf(c);
    // The lambda holds its own shared pointer instead of the fixture's this, so it does not depend
    // on the fixture's lifetime. It hands out the same renderer on every call, whatever the
    // context.
    auto r = renderer_;
    e.Renderer = [r](const base::Context&) -> base::Result<std::shared_ptr<render::Renderer>> {
      return r;
    };
    return e;
  }
  std::shared_ptr<render::Renderer> renderer_;
};

// Sums up a raster stream. Page count, duplex and completeness cover all pages, while the header
// values are those of the last page read. A file that cannot be read keeps the defaults, with
// allDuplex and complete still true, so a check must also look at the page count or at the pixels,
// which stay at -1.
struct RasterPages {
  int pages = 0;
  bool allDuplex = true;
  std::string mediaClass;
  unsigned bitsPerColor = 0, colorSpace = 0, dpi = 0, width = 0, height = 0;
  bool complete = true;  // every line of every page read
  // Of the last page: the pixel in its middle and the one in its top left
  // corner (the first byte of each).
  int middle = -1, corner = -1;
};

RasterPages readRaster(const std::string& path) {
  RasterPages out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t hdr;
  std::vector<unsigned char> line;
  // The header call returns 0 at the end of the stream and also on an error. Each page's lines
  // must be read in full before the next header, because the stream is read strictly in order. A
  // file that is no raster stream gives a null r, which skips the loop and the close.
  while (r && cupsRasterReadHeader2(r, &hdr)) {
    out.pages++;
    out.allDuplex = out.allDuplex && hdr.Duplex;
    out.mediaClass = hdr.MediaClass;
    out.bitsPerColor = hdr.cupsBitsPerColor;
    out.colorSpace = hdr.cupsColorSpace;
    out.dpi = hdr.HWResolution[0];
    out.width = hdr.cupsWidth;
    out.height = hdr.cupsHeight;
    line.resize(hdr.cupsBytesPerLine);
    for (unsigned y = 0; y < hdr.cupsHeight; y++) {
      if (cupsRasterReadPixels(r, line.data(), hdr.cupsBytesPerLine) != hdr.cupsBytesPerLine) {
        out.complete = false;
        break;
      }
      if (y == 0) out.corner = line[0];
      if (y == hdr.cupsHeight / 2) out.middle = line[hdr.cupsBytesPerLine / 2];
    }
  }
  if (r) cupsRasterClose(r);
  ::close(fd);
  return out;
}

TEST_F(CUPSDrawn, PDFWithCopiesAndDuplexReachesTheEverywherePrinter) {
  REQUIRE_CUPS();
  TW_REQUIRE_EVE();
  tu::TempDir h("twspool");
  openUp(h.path());
  // ippeveprinter keeps each document and the job's attributes as it got them.
  std::string out = h.Join("out");
  fs::create_directories(out);
  openUp(out);
  std::string script = h.Join("keep.sh");
  // ippeveprinter runs this command for each job with the document as $1 and the job's attributes
  // in IPP_ variables. $$ is the process id of the shell, so every job gets its own pair of files.
  std::ofstream(script) << "#!/bin/sh\nenv > \"" << out << "/job-$$.env\"\ncp \"$1\" \"" << out
                        << "/job-$$.doc\"\n";
  // Without the execute permission ippeveprinter could not run the script, and no document would
  // be kept.
  fs::permissions(script, fs::perms::owner_all);
  int evePort = tu::FreePort();
  tu::EvePrinter eve(h.Join("spool"), evePort, "image/pwg-raster", "Eve", {"-2", "-c", script});
  ASSERT_TRUE(eve.ok()) << "ippeveprinter did not start";
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  // With the everywhere model CUPS asks the printer itself what it can do, so ippeveprinter has to
  // be running before the queue is added.
  auto add = cups.run({"lpadmin", "-p", "eve", "-E", "-v", eve.uri(), "-m", "everywhere"});
  ASSERT_EQ(add.exitCode, 0) << add.out << cups.errorLog();
  ASSERT_TRUE(cups.waitSettled("eve", {"image/pwg-raster"})) << cups.errorLog();

  std::string pdf = h.Join("two.pdf");
  ASSERT_TRUE(base::io::WriteFile(pdf, testsupport::MakePagesPDF(2)));
  openUp(pdf);
  Doc d;
  d.Path = pdf;
  d.Format = "application/pdf";
  d.Title = "two pages";
  d.Copies = 2;
  d.Sides = "two-sided-long-edge";
  winspoolBackend b("eve", env(cups));
  // A queue just made takes a moment to report what its printer can do.
  auto sp = spoolerOf(cups);
  // deviceCap is private, so the test asks a spooler of its own. Without this wait jobDevMode
  // could find no duplex, and settingsFor would then leave the job one-sided.
  ASSERT_TRUE(waitFor([&] { return sp->DeviceCapabilities("eve", "", platform::kDCDuplex) == 1; },
                      std::chrono::seconds(30)));
  // The queue's driver makes the copies and prints on both sides.
  jobMode mode = b.jobDevMode(d);
  // An empty mode would mean jobDevMode had fallen back to the driver's defaults, with a loop of
  // 2. Here settingsFor finds a driver that collates and makes at least two copies: copies becomes
  // 2 and loop stays 1, while the long edge gives duplex 2.
  EXPECT_FALSE(mode.devMode.empty());
  EXPECT_EQ(mode.loop, 1);
  EXPECT_EQ(mode.settings.copies, 2);
  EXPECT_EQ(mode.settings.duplex, 2);
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text() << cups.errorLog();

  std::vector<std::string> docs, envs;
  ASSERT_TRUE(waitFor(
      [&] {
        // The condition runs again and again, so the lists are emptied first; otherwise each file
        // would be counted once for every try.
        docs.clear();
        envs.clear();
        for (auto& e : fs::directory_iterator(out)) {
          if (e.path().extension() == ".doc") docs.push_back(e.path().string());
          if (e.path().extension() == ".env") envs.push_back(e.path().string());
        }
        return !docs.empty() && !envs.empty();
      },
      std::chrono::seconds(60)))
      << cups.errorLog();
  // Either CUPS asked the printer for the copies (one document) or made
  // them itself: two copies of two two-sided pages either way.
  int pages = 0;
  std::string jobEnv;
  for (const auto& p : docs) {
    SCOPED_TRACE(p);
    RasterPages r = readRaster(p);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.allDuplex);
    EXPECT_EQ(r.mediaClass, "PwgRaster");
    EXPECT_EQ(r.bitsPerColor, 8u);
    EXPECT_TRUE(r.colorSpace == CUPS_CSPACE_SRGB || r.colorSpace == CUPS_CSPACE_SW) << r.colorSpace;
    EXPECT_GT(r.width, 0u);
    // The page's grey box is drawn where it belongs, on white.
    EXPECT_EQ(r.corner, 255);
    EXPECT_GE(r.middle, 100);
    EXPECT_LE(r.middle, 160);
    pages += r.pages;
  }
  for (const auto& e : envs) jobEnv += *base::io::ReadFile(e);
  // Stays 1 when the printer was not asked for copies. One document of two pages with IPP_COPIES=2
  // gives 2 * 2 = 4, and a single document already holding both copies gives 4 * 1 = 4.
  int copies = 1;
  if (auto at = jobEnv.find("IPP_COPIES="); at != std::string::npos)
    copies = std::atoi(jobEnv.c_str() + at + 11);
  EXPECT_EQ(pages * copies, 4) << jobEnv;
  EXPECT_NE(jobEnv.find("IPP_SIDES=two-sided-long-edge"), std::string::npos) << jobEnv;
  EXPECT_EQ(jobState(cups, "eve", newestJob(cups, "eve")), IPP_JSTATE_COMPLETED);

  // A queue whose default is three copies: one copy asked for is one copy.
  auto three = cups.run({"lpadmin", "-p", "eve", "-o", "copies-default=3"});
  ASSERT_EQ(three.exitCode, 0) << three.out;
  ASSERT_TRUE(cups.waitSettled("eve", {"image/pwg-raster"})) << cups.errorLog();
  size_t before = docs.size();
  // For one copy settingsFor leaves copies at 1, and apply writes that value with its flag because
  // it is not zero. That is what overrides the queue's default of 3; an unwritten count would
  // leave the three copies in force.
  d.Copies = 1;
  d.Sides = "";
  st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  std::vector<std::string> newer;
  ASSERT_TRUE(waitFor(
      [&] {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(out)) n += e.path().extension() == ".env";
        return n > before;
      },
      std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a copy made by CUPS would come now
  size_t envsNow = 0;
  std::string last;
  for (auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".env") {
      envsNow++;
      auto text = *base::io::ReadFile(e.path().string());
      // This id is the printer's own count of jobs, not the CUPS job id. The newline ends the
      // number, so looking for job 2 does not find job 20.
      if (text.find("IPP_JOB_ID=" + std::to_string(before + 1) + "\n") != std::string::npos)
        last = text;
    }
  EXPECT_EQ(envsNow, before + 1);
  ASSERT_FALSE(last.empty());
  auto at = last.find("IPP_COPIES=");
  // A printer that was not told a number of copies makes one, so a missing variable passes as
  // well.
  EXPECT_TRUE(at == std::string::npos || std::atoi(last.c_str() + at + 11) == 1) << last;
}

// A PWG raster stream of n grey A4 pages at 150 dpi, each a black band
// across its top on white.
std::string pwgPages(int n) {
  base::io::StringWriter out;
  auto w = raster::NewPWGWriter(out);
  raster::PageHeader hdr;
  hdr.W = 1240;
  hdr.H = 1754;
  hdr.DPI = 150;
  hdr.Gray = true;
  raster::Image page(hdr.W, hdr.H, raster::PixelFormat::kGray);
  std::memset(page.data(), 255, page.stride() * hdr.H);
  std::memset(page.data(), 0, page.stride() * 100);
  // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal checks.
  for (int i = 0; i < n; i++) EXPECT_TRUE(w->WritePage(hdr, page.View()));
  EXPECT_TRUE(w->Close());
  return out.Take();
}

// This machine's spooler prints PWG raster itself: a system printer whose
// capabilities list only PWG raster gets its pages, copies included; a
// format no spooler takes fails for good at the first attempt.
TEST(CUPSSpooler, PWGRasterIsPrintedAndOtherFormatsFailForGood) {
  REQUIRE_CUPS();
  TW_REQUIRE_EVE();
  tu::TempDir h("twspool");
  openUp(h.path());
  std::string out = h.Join("out");
  fs::create_directories(out);
  openUp(out);
  std::string script = h.Join("keep.sh");
  std::ofstream(script) << "#!/bin/sh\ncp \"$1\" \"" << out << "/job-$$.doc\"\n";
  fs::permissions(script, fs::perms::owner_all);
  tu::EvePrinter eve(h.Join("spool"), tu::FreePort(), "image/pwg-raster", "Eve", {"-c", script});
  ASSERT_TRUE(eve.ok()) << "ippeveprinter did not start";
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  auto add = cups.run({"lpadmin", "-p", "eve", "-E", "-v", eve.uri(), "-m", "everywhere"});
  ASSERT_EQ(add.exitCode, 0) << add.out << cups.errorLog();

  ASSERT_TRUE(cups.waitSettled("eve", {"image/pwg-raster"})) << cups.errorLog();
  std::string path = h.Join("two.pwg");
  ASSERT_TRUE(base::io::WriteFile(path, pwgPages(2)));
  openUp(path);
  // No renderer is set, as nothing is drawn here: Print finds the format to be PWG raster, asks
  // whether the spooler takes it and hands the file to printRaw with that datatype.
  Env env;
  env.Spooler = spoolerOf(cups);
  winspoolBackend b("eve", env);
  Doc d;
  d.Path = path;
  d.Format = "image/pwg-raster";
  d.Title = "raster";
  // printRaw starts the second copy at byte 4, after the synchronization word. Repeated in full,
  // that word would stand where the reader expects the third page header. Two pages sent twice
  // make the four counted below.
  d.Copies = 2;
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text() << cups.errorLog();
  int id = newestJob(cups, "eve");
  ASSERT_TRUE(waitFor([&] { return jobState(cups, "eve", id) == IPP_JSTATE_COMPLETED; },
                      std::chrono::seconds(60)))
      << jobState(cups, "eve", id) << cups.errorLog();
  std::vector<std::string> docs;
  ASSERT_TRUE(waitFor(
      [&] {
        docs.clear();
        for (auto& e : fs::directory_iterator(out))
          if (e.path().extension() == ".doc") docs.push_back(e.path().string());
        return !docs.empty();
      },
      std::chrono::seconds(30)));
  int pages = 0;
  for (const auto& p : docs) {
    RasterPages r = readRaster(p);
    EXPECT_TRUE(r.complete) << p;
    EXPECT_EQ(r.corner, 0) << "the band at the top of the page";
    EXPECT_EQ(r.middle, 255);
    pages += r.pages;
  }
  EXPECT_EQ(pages, 4) << "two pages, two copies";

  // Only the format changes; the path still names the raster file. Print decides by the format and
  // refuses before it opens the file or the queue, and the error wraps ErrFormatRefused.
  for (const char* format : {"image/urf", "text/plain", "image/jpeg"}) {
    SCOPED_TRACE(format);
    d.Format = format;
    auto refused = b.Print(base::Context::Background(), d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              std::string("printers: CUPS queue \"eve\" cannot take \"") + format + "\" documents");
    EXPECT_TRUE(Permanent(refused.error()));
  }
}

TEST_F(CUPSDrawn, BadQueuesAndABrokenPage) {
  REQUIRE_CUPS();
  tu::TempDir h("twspool");
  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";
  Sink sink(h.Join("got"));
  auto add = cups.run({"lpadmin", "-p", "doomed", "-E", "-v",
                       "socket://127.0.0.1:" + std::to_string(sink.port), "-m", "raw"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  ASSERT_TRUE(cups.waitSettled("doomed")) << cups.errorLog();
  std::string pdf = h.Join("ok.pdf"), broken = h.Join("broken.pdf");
  ASSERT_TRUE(base::io::WriteFile(pdf, testsupport::MakePagesPDF(1)));
  ASSERT_TRUE(base::io::WriteFile(broken, testsupport::MakeBrokenThirdPagePDF()));
  ASSERT_TRUE(base::io::WriteFile(h.Join("in.zpl"), "^XA^XZ"));
  Env e = env(cups);
  Doc pdfDoc;
  pdfDoc.Path = pdf;
  pdfDoc.Format = "application/pdf";

  // A queue that does not exist.
  {
    winspoolBackend b("nosuch", e);
    auto st = b.Print(base::Context::Background(), zplDoc(h.Join("in.zpl")));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("printers: OpenPrinter nosuch: CUPS: "))
        << st.error().Text();
    // The error code survives the wrapping with the name of the call, so a caller can still tell a
    // wrong printer name from other failures.
    EXPECT_EQ(platform::SpoolerErrorCode(st.error()), platform::kErrorInvalidPrinterName);
    // A PDF does not go through printRaw, so the same missing queue is reported by the drawing
    // path, under CreateDC instead of OpenPrinter.
    st = b.Print(base::Context::Background(), pdfDoc);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("printers: CreateDC nosuch: CUPS: "))
        << st.error().Text();
  }
  // A queue deleted between listing and printing.
  {
    // The spooler that lists the queue is the one that prints to it below, so having seen the
    // queue a moment ago must not hide that it is gone.
    QueueLister lister(e.Spooler);
    auto listed = lister.List(base::Context::Background());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto del = cups.run({"lpadmin", "-x", "doomed"});
    ASSERT_EQ(del.exitCode, 0) << del.out;
    winspoolBackend b((*listed)[0].Name, e);
    auto st = b.Print(base::Context::Background(), zplDoc(h.Join("in.zpl")));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("printers: OpenPrinter doomed: "))
        << st.error().Text();
    st = b.Print(base::Context::Background(), pdfDoc);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("printers: CreateDC doomed: ")) << st.error().Text();
  }
  // A PDF whose third page fails to render: the error, and no job at all.
  {
    // A new queue, because the one before was deleted; it leads to the same sink, which must still
    // be empty at the end.
    auto again = cups.run({"lpadmin", "-p", "drawn", "-E", "-v",
                           "socket://127.0.0.1:" + std::to_string(sink.port), "-m", "raw"});
    ASSERT_EQ(again.exitCode, 0) << again.out;
    winspoolBackend b("drawn", e);
    Doc d = pdfDoc;
    d.Path = broken;
    auto st = b.Print(base::Context::Background(), d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), render::ErrBadPDF)) << st.error().Text();
    EXPECT_NE(st.error().Text().find('3'), std::string::npos) << st.error().Text();
    // newestJob also sees finished and cancelled jobs, so 0 means that no job was ever created,
    // not that one was cancelled after the failure.
    EXPECT_EQ(newestJob(cups, "drawn"), 0);
    EXPECT_EQ(sink.got(), "");
  }
}

}  // namespace
}  // namespace tarnwick::printers
