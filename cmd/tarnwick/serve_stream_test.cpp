// Long jobs of the real executable's serve command sent to an IPP printer
// that takes only PWG raster (an ippeveprinter), so that every page is
// drawn while the job is sent: how much the data folder holds meanwhile, and
// a send cut by a crash of serve or a restart of the printer, inside a
// private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "cmd/tarnwick/test_serve.h"
#include "internal/base/io.h"
#include "internal/convert/test_data.h"
#include "internal/devices/service.h"
#include "internal/model/job.h"
#include "internal/model/odoo_link.h"
#include "internal/model/printer.h"
#include "internal/odoo/test_agent.h"
#include "internal/printers/ipp.h"
#include "internal/printers/job_identity.h"
#include "internal/raster/reader.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

// What a long job may leave in the data folder beside its own document.
constexpr int64_t kSpoolBeyondDocument = 32'000'000;

// The pages of a PWG raster file; -1 when it does not read whole.
int rasterPages(const std::string& path) {
  auto f = base::io::File::OpenRead(path);
  if (!f) return -1;
  int n = 0;
  auto st = raster::ReadPages(*f, [&](const raster::PageHeader&, raster::Image&) {
    n++;
    return base::Ok();
  });
  return st ? n : -1;
}

// The bytes of every file under dir but skip.
int64_t bytesUnder(const std::string& dir, const std::string& skip) {
  int64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->path() == skip) continue;
    const auto size = it->file_size(fec);
    if (!fec) n += static_cast<int64_t>(size);
  }
  return n;
}

// An ippeveprinter taking PWG raster only, whose print command notes each
// job it prints in its runs file, and then takes printSeconds more.
struct RasterPrinter {
  RasterPrinter(const std::string& base, int atPort, int printSeconds = 0)
      : dir(base), port(atPort) {
    fs::create_directories(base);
    runs = base + "/runs";
    script = testutil::WritePrintCommand(
        base, "echo \"$1\" >> " + runs +
                  (printSeconds > 0 ? "\nsleep " + std::to_string(printSeconds) : ""));
    if (script.empty()) {
      ADD_FAILURE() << "cannot write the print command";
      return;
    }
    eve = std::make_unique<testutil::EvePrinter>(base + "/eve", port, "image/pwg-raster", "Raster",
                                                 std::vector<std::string>{"-c", script});
    if (!eve->ok()) ADD_FAILURE() << "ippeveprinter did not start";
  }
  [[nodiscard]] bool ok() const { return eve && eve->ok(); }
  // The documents the print command printed, in order.
  [[nodiscard]] std::vector<std::string> Printed() const {
    std::ifstream in(runs);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }
  // Whether a document has begun to arrive.
  [[nodiscard]] bool Receiving() const {
    for (const auto& d : eve->Documents()) {
      std::error_code ec;
      if (fs::file_size(d, ec) > 0 && !ec) return true;
    }
    return false;
  }

  std::string dir, runs, script;
  int port = 0;
  std::unique_ptr<testutil::EvePrinter> eve;
};

// Runs a command to its end; whether it exited 0.
bool run(const std::vector<std::string>& argv) {
  auto r = testutil::RunProcess(argv, "", 30s);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.exitCode == 0;
}

// The link to one printer's port shaped to a rate (tc on the namespace's
// loopback), everything else unshaped, until Lift or the end.
struct SlowLink {
  SlowLink(int port, const std::string& rate, const std::string& burst = "64k") {
    ok = run({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "30"}) &&
         run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:30", "htb", "rate",
              "10gbit"}) &&
         run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate",
              rate, "ceil", rate, "burst", burst}) &&
         run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
              "u32", "match", "ip", "dport", std::to_string(port), "0xffff", "flowid", "1:10"});
  }
  ~SlowLink() {
    if (ok) (void)testutil::RunProcess({"tc", "qdisc", "del", "dev", "lo", "root"}, "", 30s);
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  // The link made fast. What is on its way still arrives, a cut's reset
  // among it: a link that gets faster loses nothing (its queue taken away,
  // that reset would be lost with it, and the printer would hold the cut
  // upload open for ever).
  void Lift() {
    if (lifted) return;
    lifted = true;
    (void)run({"tc", "class", "change", "dev", "lo", "parent", "1:", "classid", "1:10", "htb",
               "rate", "10gbit", "ceil", "10gbit"});
  }
  bool ok = false;
  bool lifted = false;
};

class ServeStream : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_PRIVATE_NETWORK();
    TW_REQUIRE_PROGRAM("ippeveprinter");
    TW_REQUIRE_PROGRAM("avahi-daemon");
    TW_REQUIRE_PROGRAM("dbus-daemon");
    TW_REQUIRE_PROGRAM("gs");
    dir_ = std::make_unique<testutil::TempDir>("tw-serve-stream");
    dnssd_ = std::make_unique<testutil::DNSSD>(dir_->Join("dnssd"));
    ASSERT_TRUE(dnssd_->ok()) << dnssd_->error();
    data_ = dir_->Join("data");
    fs::create_directories(data_ + "/spool");
  }

  // The IPP printer at uri that takes PWG raster at 300 dpi only.
  static model::Printer rasterPrinter(const std::string& uri) {
    model::Printer p = model::TestIPPPrinter("raster", uri);
    p.Caps.Formats = std::vector<std::string>{std::string(model::kFormatPWGRaster)};
    p.Caps.Resolutions = std::vector<int64_t>{300};
    return p;
  }
  // The Odoo printer "labels" at uri (PWG raster at 300 dpi only) and the
  // Odoo link to the agent at agentURL, in the store.
  void storeLabelsAndLink(const std::string& uri, const std::string& agentURL) {
    auto st = store::Open(data_ + "/tarnwick.db");
    ASSERT_TRUE(st) << st.error().Text();
    model::Printer p = model::TestIPPPrinter("labels", uri);
    p.Name = "labels";
    p.Caps.Formats = std::vector<std::string>{std::string(model::kFormatPWGRaster)};
    p.Caps.Resolutions = std::vector<int64_t>{300};
    ASSERT_TRUE((*st)->UpsertPrinter(p));
    ASSERT_TRUE((*st)->UpsertOdooLink(odoo::testing::LinkTo(agentURL)));
  }
  // That printer added to the store and a phone enrolled for it; the phone's
  // address of the printer ("" after a failure).
  std::string phoneOf(const std::string& printerURI) {
    auto st = store::Open(data_ + "/tarnwick.db");
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return "";
    model::Printer p = rasterPrinter(printerURI);
    auto pid = (*st)->UpsertPrinter(p);
    EXPECT_TRUE(pid) << pid.error().Text();
    if (!pid) return "";
    auto phone = devices::Service{st->get(), nullptr}.Enroll("Anna's iPhone", {*pid});
    EXPECT_TRUE(phone) << phone.error().Text();
    if (!phone) return "";
    return "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + phone->key + "/" + p.Slug;
  }
  // A pending job of a pages-long text PDF for an IPP printer at uri that
  // takes PWG raster at 300 dpi only; its id, and its document in doc_.
  int64_t addTextJob(const std::string& uri, int pages) {
    const std::string pdf = dir_->Join("text.pdf");
    if (!convert::testing::PSToPDF(convert::testing::TextPS(pages), pdf)) {
      ADD_FAILURE() << "gs did not make the PDF";
      return 0;
    }
    auto st = store::Open(data_ + "/tarnwick.db");
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return 0;
    auto pid = (*st)->UpsertPrinter(rasterPrinter(uri));
    EXPECT_TRUE(pid) << pid.error().Text();
    if (!pid) return 0;
    model::Job j;
    j.Source = std::string(model::kSourceIPP);
    j.PrinterID = *pid;
    j.Title = "long";
    j.Format = std::string(model::kFormatPDF);
    j.State = std::string(model::kStateReceiving);
    j.Copies = 1;
    j.CreatedAt = base::Now();
    auto id = (*st)->CreateJob(j);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return 0;
    doc_ = data_ + "/spool/" + std::to_string(*id) + ".in";
    fs::copy_file(pdf, doc_);
    j = *(*st)->JobByID(*id);
    j.SpoolPath = doc_;
    j.Size = static_cast<int64_t>(fs::file_size(doc_));
    j.State = std::string(model::kStatePending);
    EXPECT_TRUE((*st)->UpdateJob(j));
    return *id;
  }

  model::Job job(int64_t id) {
    auto st = store::Open(data_ + "/tarnwick.db");
    if (!st) return {};
    auto j = (*st)->JobByID(id);
    return j ? *j : model::Job{};
  }
  model::Job waitForState(int64_t id, const std::string& state, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    model::Job j;
    do {
      j = job(id);
      if (j.State == state) return j;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return j;
  }
  // An ipptool file that cancels the job numbered by the variable job.
  std::string cancelTest() const {
    const std::string test = dir_->Join("cancel.test");
    std::ofstream(test) << "{\n NAME \"Cancel-Job\"\n OPERATION Cancel-Job\n"
                           " GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n"
                           " ATTR naturalLanguage attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n ATTR integer job-id $job\n"
                           " ATTR name requesting-user-name anna\n"
                           " STATUS successful-ok\n}\n";
    return test;
  }
  // A phone's Cancel-Job of job id at uri (ipptool), and the job once it has
  // failed (or as it is after 20 s).
  model::Job cancelledByPhone(int64_t id, const std::string& uri) {
    auto cancelled = testutil::RunProcess(
        {"ipptool", "-tv", "-T", "20", "-d", "job=" + std::to_string(id), uri, cancelTest()}, "",
        60s);
    EXPECT_EQ(cancelled.exitCode, 0) << cancelled.out;
    return waitForState(id, "failed", 20s);
  }
  std::vector<std::string> args() const {
    return {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"};
  }

  std::unique_ptr<testutil::TempDir> dir_;
  std::unique_ptr<testutil::DNSSD> dnssd_;
  std::string data_, doc_;
};

TEST_F(ServeStream, ALongJobLeavesLittleBesideItsDocumentInTheDataFolderWhileItPrints) {
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  const int64_t id = addTextJob(printer.eve->uri(), 200);
  ASSERT_NE(id, 0);

  // The data folder, sampled from the start until the job has ended.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> most{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      const int64_t n = bytesUnder(data_, doc_);
      if (n > most.load()) most.store(n);
      std::this_thread::sleep_for(10ms);
    }
  });
  ServeProcess srv(dir_->path(), args());
  const model::Job done = waitForState(id, "done", 120s);
  stop.store(true);
  sampler.join();
  ASSERT_EQ(done.State, "done") << done.Error << srv.Log();
  EXPECT_LE(most.load(), kSpoolBeyondDocument) << "bytes in the data folder beside the document";
  ASSERT_EQ(printer.Printed().size(), 1u);
  EXPECT_EQ(rasterPages(printer.Printed()[0]), 200);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// A crash of serve while the pages go out leaves the printer a cut
// document, which it never prints; the next start finds the printer's job
// ended with nothing printed, sends the job again, and it prints once,
// whole.
TEST_F(ServeStream, ASendCutByAKillOfServePrintsOnceAndWhole) {
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  const int64_t id = addTextJob(printer.eve->uri(), 200);
  ASSERT_NE(id, 0);
  {
    ServeProcess srv(dir_->path(), args(), {}, "before.log");
    ASSERT_TRUE(waitUntil([&] { return printer.Receiving(); }, 60s)) << srv.Log();
    ASSERT_NE(srv.proc().Signal(SIGKILL, 20s), -1);
  }
  // The printer's job was kept before its first page, as one whose
  // document was going out: the next start follows it rather than send
  // the document blind.
  const model::Job left = job(id);
  EXPECT_NE(left.SpoolerJobID, 0);
  EXPECT_TRUE(left.SpoolerJobMark.starts_with("sending")) << left.SpoolerJobMark;
  ServeProcess again(dir_->path(), args(), {}, "after.log");
  const model::Job done = waitForState(id, "done", 120s);
  ASSERT_EQ(done.State, "done") << done.Error << again.Log();
  const auto printed = printer.Printed();
  ASSERT_EQ(printed.size(), 1u) << "printed once";
  EXPECT_EQ(rasterPages(printed[0]), 200);
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

// A stop (SIGTERM, as the service manager and the self-update give it)
// while the pages of a long job go out to a printer on a slow link: the
// send has a bounded time to finish, which the log tells, and is then cut
// so that the printer never takes the part it has for the whole document.
// The next start sends the job again: in the end the printer has one
// document with every page and the job is done, or the job failed saying
// that it printed in part; never done with a part.
TEST_F(ServeStream, AStopWhileThePagesGoOutPrintsNoPartAsTheWhole) {
  TW_REQUIRE_PROGRAM("tc");
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  SlowLink link(printer.port, "160kbit", "16k");
  ASSERT_TRUE(link.ok);
  constexpr int kPages = 36;
  const int64_t id = addTextJob(printer.eve->uri(), kPages);
  ASSERT_NE(id, 0);
  {
    ServeProcess srv(dir_->path(), args(), {}, "before.log");
    ASSERT_TRUE(waitUntil([&] { return printer.Receiving(); }, 60s)) << srv.Log();
    std::this_thread::sleep_for(2s);
    const auto stopAt = std::chrono::steady_clock::now();
    const int status = srv.proc().Signal(SIGTERM, 60s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    ASSERT_NE(status, -1) << srv.Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << srv.Log();
    // Inside the service manager's stop time (TimeoutStopSec=35).
    EXPECT_LE(took, 30) << srv.Log();
    EXPECT_FALSE(
        linesWith(srv.Log(),
                  "msg=\"queue: waiting for the sends under way to finish before the stop\"")
            .empty())
        << srv.Log();
  }
  // What the printer made of the cut send: nothing printed.
  std::this_thread::sleep_for(3s);
  const auto cut = printer.Printed();
  EXPECT_TRUE(cut.empty()) << "the printer printed the part it had: "
                           << (cut.empty() ? 0 : rasterPages(cut[0])) << " pages";
  const model::Job left = job(id);
  EXPECT_EQ(left.State, "pending") << left.Error;

  link.Lift();
  ServeProcess again(dir_->path(), args(), {}, "after.log");
  model::Job ended;
  ASSERT_TRUE(waitUntil(
      [&] {
        ended = job(id);
        return ended.State == "done" || ended.State == "failed";
      },
      120s))
      << ended.State << "\n"
      << again.Log();
  const auto printed = printer.Printed();
  if (ended.State == "failed") {
    EXPECT_NE(ended.Error.find("in part"), std::string::npos) << ended.Error;
  } else {
    ASSERT_EQ(printed.size(), 1u) << "printed once" << again.Log();
    EXPECT_EQ(rasterPages(printed[0]), kPages);
  }
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

// An Odoo job drawn as it is sent to a printer on a slow link, whose send
// takes far longer than the time an Odoo submission waits for the printer
// once it has the document: it goes once, whole, and is reported printed.
TEST_F(ServeStream, ALongOdooSendOnASlowLinkGoesOnce) {
  TW_REQUIRE_PROGRAM("tc");
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  SlowLink link(printer.port, "160kbit", "16k");
  ASSERT_TRUE(link.ok);
  odoo::testing::Agent agent(dir_->path());
  ASSERT_TRUE(agent.ok());
  ASSERT_NO_FATAL_FAILURE(storeLabelsAndLink(printer.eve->uri(), agent.url()));
  constexpr int kPages = 3;
  const std::string text = dir_->Join("text.pdf");
  ASSERT_TRUE(convert::testing::PSToPDF(convert::testing::TextPS(kPages), text));

  ServeProcess srv(dir_->path(), args());
  const auto offered = std::chrono::steady_clock::now();
  agent.SetJobs(
      nlohmann::json::array({odoo::testing::Job(9, "pdf", "labels", testutil::ReadFile(text))}));
  ASSERT_TRUE(waitUntil([&] { return !agent.Results().empty(); }, 120s)) << srv.Log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - offered).count();
  EXPECT_EQ(agent.Results()[0]["ok"], true) << agent.Results()[0].dump() << srv.Log();
  // Long enough that a wait counted from before the document would have
  // cut it.
  EXPECT_GE(took, 10) << "the send was not slow enough to tell";
  // Every send made a job at the printer, a cut one too.
  printers::IPPClient client;
  auto jobs = client.ListJobs(base::Context::Background(), printer.eve->uri());
  ASSERT_TRUE(jobs) << jobs.error().Text();
  EXPECT_EQ(jobs->size(), 1u) << "sent once\n" << srv.Log();
  const auto printed = printer.Printed();
  ASSERT_EQ(printed.size(), 1u) << srv.Log();
  EXPECT_EQ(rasterPages(printed[0]), kPages);
  std::printf("the odoo job took %.1f s\n", took);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// An Odoo job drawn as it is sent on a slow link, longer than the Odoo
// submission follows the printer's job, to a printer that then takes a
// while to print it and holds another client's job of the same name: the
// submission leaves the job to its worker, which follows the job our send
// made (never the other's) to its end, and Odoo hears once that it printed.
TEST_F(ServeStream, AnOdooJobPrintingPastItsFollowIsReportedOnceFromItsOwnJob) {
  TW_REQUIRE_PROGRAM("tc");
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort(), 8);
  ASSERT_TRUE(printer.ok());
  // Another client's job named as Odoo's will be, printed before.
  {
    const std::string other = dir_->Join("other.pwg");
    ASSERT_TRUE(base::io::WriteFile(other, std::string("RaS2") + std::string(4096, 'x')));
    printers::IPPClient client;
    client.SetUserName("bob");
    printers::Doc d;
    d.Path = other;
    d.Format = "image/pwg-raster";
    d.Title = "Job 9";
    auto st = client.Print(base::Context::Background(), printer.eve->uri(), d);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(waitUntil([&] { return printer.Printed().size() == 1; }, 30s));
  }
  SlowLink link(printer.port, "800kbit", "16k");
  ASSERT_TRUE(link.ok);
  odoo::testing::Agent agent(dir_->path());
  ASSERT_TRUE(agent.ok());
  ASSERT_NO_FATAL_FAILURE(storeLabelsAndLink(printer.eve->uri(), agent.url()));
  constexpr int kPages = 3;
  const std::string text = dir_->Join("text.pdf");
  ASSERT_TRUE(convert::testing::PSToPDF(convert::testing::TextPS(kPages), text));

  ServeProcess srv(dir_->path(), args());
  const auto offered = std::chrono::steady_clock::now();
  agent.SetJobs(
      nlohmann::json::array({odoo::testing::Job(9, "pdf", "labels", testutil::ReadFile(text))}));
  // The send alone outlasts the submission's follow of the printer's job.
  ASSERT_TRUE(waitUntil([&] { return printer.Printed().size() == 2; }, 120s)) << srv.Log();
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - offered).count(), 6)
      << "the send was not slow enough to tell";
  const double sent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - offered).count();
  ASSERT_TRUE(waitUntil([&] { return !agent.Results().empty(); }, 60s)) << srv.Log();
  EXPECT_EQ(agent.Results()[0]["ok"], true) << agent.Results()[0].dump() << srv.Log();
  std::printf("the odoo job was sent after %.1f s and reported after %.1f s\n", sent,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - offered).count());
  // Left to the worker while it printed, and reported once it had.
  EXPECT_FALSE(linesWith(srv.Log(), "msg=\"queue: spooler job printed\"").empty()) << srv.Log();
  printers::IPPClient client;
  auto jobs = client.ListJobs(base::Context::Background(), printer.eve->uri());
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 2u) << "sent once\n" << srv.Log();
  for (const auto& j : *jobs) {
    SCOPED_TRACE(j.ID);
    EXPECT_EQ(j.Name, "Job 9");
    EXPECT_EQ(j.State, 9) << "completed";
  }
  const auto printed = printer.Printed();
  EXPECT_EQ(rasterPages(printed[1]), kPages);
  // A later poll hears nothing more.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent.Results().size(), 1u) << srv.Log();
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// A printer that restarts while the pages come in loses what it had; the
// job is sent to it again and prints once, whole.
TEST_F(ServeStream, ASendCutByARestartOfThePrinterPrintsOnceAndWhole) {
  const int port = testutil::FreePort();
  auto first = std::make_unique<RasterPrinter>(dir_->Join("printer-1"), port);
  ASSERT_TRUE(first->ok());
  const int64_t id = addTextJob(first->eve->uri(), 200);
  ASSERT_NE(id, 0);
  ServeProcess srv(dir_->path(), args());
  ASSERT_TRUE(waitUntil([&] { return first->Receiving(); }, 60s)) << srv.Log();
  const std::vector<std::string> printedBefore = first->Printed();
  first.reset();  // stopped by its id, mid-document
  // A restart takes its time: long enough that its up-time shows it.
  std::this_thread::sleep_for(3s);
  RasterPrinter second(dir_->Join("printer-2"), port);
  ASSERT_TRUE(second.ok());
  const model::Job done = waitForState(id, "done", 120s);
  ASSERT_EQ(done.State, "done") << done.Error << srv.Log();
  const auto printed = second.Printed();
  EXPECT_TRUE(printedBefore.empty()) << "the cut document was printed";
  ASSERT_EQ(printed.size(), 1u) << "printed once";
  EXPECT_EQ(rasterPages(printed[0]), 200);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// The phone's cancel of a long job while its pages go out reaches the
// printer at once: the printer's job (kept before the first page) is sent
// its Cancel-Job there and ends without printing any of it (the send is
// cut: ended at a chunk's end, the printer would print the part it got),
// and the job ends cancelled for the phone.
TEST_F(ServeStream, APhonesCancelWhileThePagesGoOutCancelsThePrintersJob) {
  TW_REQUIRE_PROGRAM("ipptool");
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  const std::string uri = phoneOf(printer.eve->uri());
  ASSERT_FALSE(uri.empty());
  const std::string text = dir_->Join("text.pdf");
  ASSERT_TRUE(convert::testing::PSToPDF(convert::testing::TextPS(200), text));

  ServeProcess srv(dir_->path(), args());
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  auto sent = testutil::RunProcess(
      {"ipptool", "-tv", "-T", "30", "-f", text, uri, "/usr/share/cups/ipptool/print-job.test"}, "",
      90s);
  ASSERT_EQ(sent.exitCode, 0) << sent.out;
  ASSERT_TRUE(waitUntil(
      [&] { return printer.Receiving() && job(1).SpoolerJobMark.starts_with("sending"); }, 60s))
      << srv.Log();
  const int64_t atPrinter = job(1).SpoolerJobID;
  ASSERT_NE(atPrinter, 0);

  const model::Job ended = cancelledByPhone(1, uri);
  EXPECT_EQ(ended.State, "failed") << srv.Log();
  EXPECT_EQ(ended.Error, "canceled");
  printers::IPPClient client;
  printers::PrinterJob there;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto got = client.AskJob(base::Context::Background(), printer.eve->uri(), atPrinter);
        if (got) there = *got;
        return there.State == 7 || there.State == 8;
      },
      20s))
      << "printer job state " << there.State << "\n"
      << srv.Log();
  // The printer took the Cancel-Job of that job while its pages went out;
  // the send was cut all the same, and it printed none of them.
  EXPECT_NE(srv.Log().find("msg=\"queue: cancelled at the printer while the job is sent\""),
            std::string::npos)
      << srv.Log();
  EXPECT_TRUE(printer.Printed().empty()) << "the printer printed the cancelled job";
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// A printer that reads slowly (its link shaped) holds up no one else: while
// it still reads a long job of photos, another printer's 40-page job takes
// about as long as alone, an Odoo job for that printer is reported done
// within seconds, and the phone's Cancel-Job ends the slow job at once.
TEST_F(ServeStream, APrinterThatReadsSlowlyHoldsUpNoOtherJob) {
  TW_REQUIRE_PROGRAM("ipptool");
  TW_REQUIRE_PROGRAM("tc");
  TW_REQUIRE_PROGRAM("python3");
  RasterPrinter slow(dir_->Join("slow"), testutil::FreePort());
  RasterPrinter fast(dir_->Join("fast"), testutil::FreePort());
  ASSERT_TRUE(slow.ok() && fast.ok());
  // The slow printer's link: 4 Mbit/s, everything else unshaped.
  SlowLink link(slow.port, "4mbit");
  ASSERT_TRUE(link.ok);

  odoo::testing::Agent agent(dir_->path());
  ASSERT_TRUE(agent.ok());
  std::string slowURI, fastURI;
  {
    auto st = store::Open(data_ + "/tarnwick.db");
    ASSERT_TRUE(st) << st.error().Text();
    std::vector<int64_t> ids;
    for (auto [printer, name] : {std::pair{&slow, "slow"}, std::pair{&fast, "fast"}}) {
      model::Printer p = model::TestIPPPrinter(name, printer->eve->uri());
      p.Name = name;
      p.Caps.Formats = std::vector<std::string>{std::string(model::kFormatPWGRaster)};
      auto id = (*st)->UpsertPrinter(p);
      ASSERT_TRUE(id) << id.error().Text();
      ids.push_back(*id);
    }
    auto phone = devices::Service{st->get(), nullptr}.Enroll("Anna's iPhone", ids);
    ASSERT_TRUE(phone) << phone.error().Text();
    const std::string base = "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + phone->key;
    slowURI = base + "/slow";
    fastURI = base + "/fast";
    auto lid = (*st)->UpsertOdooLink(odoo::testing::LinkTo(agent.url()));
    ASSERT_TRUE(lid) << lid.error().Text();
  }
  const std::string text = dir_->Join("text.pdf");
  ASSERT_TRUE(convert::testing::PSToPDF(convert::testing::TextPS(40), text));
  const std::string photos = dir_->Join("photos.pdf");
  ASSERT_TRUE(base::io::WriteFile(photos, convert::testing::PhotoPDF(8, 2480, 3508)));

  ServeProcess srv(dir_->path(), args());
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
  auto print = [&](const std::string& uri, const std::string& pdf) {
    auto r = testutil::RunProcess(
        {"ipptool", "-tv", "-T", "30", "-f", pdf, uri, "/usr/share/cups/ipptool/print-job.test"},
        "", 90s);
    EXPECT_EQ(r.exitCode, 0) << r.out;
  };
  // The time from the phone's Print-Job to the job's end.
  auto timed = [&](int64_t id) {
    const auto t0 = std::chrono::steady_clock::now();
    print(fastURI, text);
    const model::Job j = waitForState(id, "done", 90s);
    EXPECT_EQ(j.State, "done") << j.Error << srv.Log();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  const double alone = timed(1);
  print(slowURI, photos);
  ASSERT_TRUE(waitUntil([&] { return slow.Receiving(); }, 60s)) << srv.Log();
  // Its drawing has run ahead as far as it may (what the printer has not
  // read fills the send's memory and its spill file, which then stays as it
  // is) and waits on the printer: where the renderer was held until the
  // printer had read all but the spill.
  int64_t spilled = -1;
  int still = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        int64_t n = -1;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data_ + "/spool", ec))
          if (e.path().string().ends_with(".send")) n = static_cast<int64_t>(e.file_size(ec));
        still = n > 0 && n == spilled ? still + 1 : 0;
        spilled = n;
        std::this_thread::sleep_for(100ms);
        return still >= 10;
      },
      90s))
      << srv.Log();
  const double beside = timed(3);
  EXPECT_LE(beside, 1.5 * alone + 3) << "alone " << alone << " s\n" << srv.Log();
  EXPECT_EQ(job(2).State, "printing") << "the slow printer still reads";

  const auto offered = std::chrono::steady_clock::now();
  agent.SetJobs(
      nlohmann::json::array({odoo::testing::Job(9, "pdf", "fast", testutil::ReadFile(text))}));
  ASSERT_TRUE(waitUntil([&] { return !agent.Results().empty(); }, 30s)) << srv.Log();
  const double reported =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - offered).count();
  EXPECT_EQ(agent.Results()[0]["ok"], true) << agent.Results()[0].dump();
  EXPECT_LE(reported, 15) << srv.Log();
  EXPECT_EQ(job(2).State, "printing") << "the slow printer still reads";

  const auto cancelAt = std::chrono::steady_clock::now();
  const model::Job ended = cancelledByPhone(2, slowURI);
  EXPECT_EQ(ended.State, "failed") << srv.Log();
  EXPECT_EQ(ended.Error, "canceled");
  const double cancelTook =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelAt).count();
  EXPECT_LE(cancelTook, 5) << srv.Log();
  std::printf(
      "40 pages alone %.2f s, beside the slow printer %.2f s; odoo reported after %.2f s; "
      "cancel took %.2f s\n",
      alone, beside, reported, cancelTook);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// The bytes that went out of class 1:<id> of lo's shaping; -1 when tc does
// not tell.
int64_t shapedBytes(int id) {
  auto r = testutil::RunProcess(
      {"tc", "-s", "class", "show", "dev", "lo", "classid", "1:" + std::to_string(id)}, "", 30s);
  const size_t at = r.out.find("Sent ");
  if (r.exitCode != 0 || at == std::string::npos) return -1;
  return std::stoll(r.out.substr(at + 5));
}

// The phone's cancel of a long job to a printer behind a 3 Mbit/s link ends
// the send at once: nothing more of the document goes (what the system had
// queued aside), the printer ends the job, and the send is over within
// seconds.
TEST_F(ServeStream, ACancelOnASlowLinkEndsTheSendAtOnce) {
  TW_REQUIRE_PROGRAM("ipptool");
  TW_REQUIRE_PROGRAM("tc");
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  SlowLink link(printer.port, "3mbit");
  ASSERT_TRUE(link.ok);
  const std::string uri = phoneOf(printer.eve->uri());
  ASSERT_FALSE(uri.empty());
  const std::string photos = dir_->Join("photos.pdf");
  ASSERT_TRUE(base::io::WriteFile(photos, convert::testing::PhotoPDF(8, 2480, 3508)));

  ServeProcess srv(dir_->path(), args());
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  auto sent = testutil::RunProcess(
      {"ipptool", "-tv", "-T", "30", "-f", photos, uri, "/usr/share/cups/ipptool/print-job.test"},
      "", 90s);
  ASSERT_EQ(sent.exitCode, 0) << sent.out;
  ASSERT_TRUE(waitUntil(
      [&] { return printer.Receiving() && job(1).SpoolerJobMark.starts_with("sending"); }, 60s))
      << srv.Log();
  const int64_t atPrinter = job(1).SpoolerJobID;
  ASSERT_NE(atPrinter, 0);
  // Well into the document: its drawing has run ahead of the link.
  std::this_thread::sleep_for(3s);

  const int64_t before = shapedBytes(10);
  ASSERT_GE(before, 0);
  const auto cancelAt = std::chrono::steady_clock::now();
  const model::Job ended = cancelledByPhone(1, uri);
  EXPECT_EQ(ended.State, "failed") << srv.Log();
  EXPECT_EQ(ended.Error, "canceled");
  // The send is over once nothing more goes on the printer's link: by the
  // last reading of the link that still saw bytes go (not when a second
  // one, a loaded machine's second later, saw none).
  int64_t last = shapedBytes(10);
  auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::this_thread::sleep_for(1s);
        const int64_t now = shapedBytes(10);
        const bool still = now == last;
        if (!still) moved = std::chrono::steady_clock::now();
        last = now;
        return still;
      },
      30s));
  const double over = std::chrono::duration<double>(moved - cancelAt).count();
  // Under AddressSanitizer the server's every step is several times slower,
  // with CI's other tests beside it: twice the bound there; the release
  // build holds the send to 5 s.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kOverLimit = 10;
#else
  constexpr double kOverLimit = 5;
#endif
  EXPECT_LE(over, kOverLimit) << srv.Log();
  // What the system had queued on the connection, and the answers and
  // questions of the cancel, at most: a few hundred kB, not the pages the
  // drawing had ready.
  EXPECT_LE(last - before, 2'000'000) << "after the cancel " << (last - before) << " bytes";
  printers::IPPClient client;
  printers::PrinterJob there;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto got = client.AskJob(base::Context::Background(), printer.eve->uri(), atPrinter);
        if (got) there = *got;
        return there.State == 7 || there.State == 8;
      },
      20s))
      << "printer job state " << there.State << "\n"
      << srv.Log();
  std::printf("the send was over %.2f s after the cancel, with %lld bytes more\n", over,
              static_cast<long long>(last - before));
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
