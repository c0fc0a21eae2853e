// End to end through the real raw socket backend to a socat listener on
// loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/net/tcp.h"
#include "internal/queue/test_util.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Harness;
using testing::ReadFile;

// A free loopback port: listened on and closed again.
int64_t freePort() {
  auto ln = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  if (!ln) return 0;
  std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  return std::stoll(addr.substr(addr.rfind(':') + 1));
}

// socat appending every connection's bytes to a file; stopped by its pid.
class RawPrinter {
 public:
  RawPrinter(int64_t port, std::string out) : port_(port), out_(std::move(out)) {
    std::vector<std::string> argv = {
        "socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
        "OPEN:" + out_ + ",creat,append"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~RawPrinter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Waits until socat accepts connections.
  bool Ready() {
    return Eventually([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
      auto c = net::Dial(ctx, "127.0.0.1:" + std::to_string(port_));
      cancel();
      if (!c) return false;
      (void)(*c)->Close();
      return true;
    });
  }

 private:
  int64_t port_;
  std::string out_;
  pid_t pid_ = -1;
};

TEST(RawEndToEnd, ConfiguredRawPrinterGetsTheLabelDataByteForByte) {
  TW_REQUIRE_PROGRAM("socat");
  Harness h;
  printers::Env env;
  h.q = Queue::New(*h.st, h.spool, h.conv, env.Factory(), h.log, h.timing);
  const int64_t port = freePort();
  const std::string out = h.dir.Join("got");
  RawPrinter printer(port, out);
  ASSERT_TRUE(printer.Ready());

  model::Printer p;
  p.Slug = "labels";
  p.Name = "Labels";
  p.Kind = "raw";
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Language = "zpl";
  p.Enabled = true;
  auto pid = h.st->UpsertPrinter(p);
  ASSERT_TRUE(pid);

  std::string label = "^XA^FO50,50^ADN,36,20^FDTarnwick^FS^XZ\n";
  for (int i = 0; i < 2000; i++) label += "^XA^FD" + std::to_string(i) + "^FS^XZ\n";
  const int64_t id = h.Submit(*pid, label, "zpl");
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; })) << h.Job(id).Error;
  h.StopRun();
  EXPECT_TRUE(Eventually([&] { return ReadFile(out) == label; }));
  EXPECT_EQ(h.Job(id).Attempts, 1);
  EXPECT_TRUE(testing::List(h.spool).empty());
}

TEST(RawEndToEnd, OdooRawJobSendsThePDFUnchanged) {
  TW_REQUIRE_PROGRAM("socat");
  Harness h;
  printers::Env env;
  h.q = Queue::New(*h.st, h.spool, h.conv, env.Factory(), h.log, h.timing);
  const int64_t port = freePort();
  const std::string out = h.dir.Join("got");
  RawPrinter printer(port, out);
  ASSERT_TRUE(printer.Ready());

  model::Job j;
  j.OdooLinkID = 1;
  j.OdooJobID = 5;
  j.Format = "application/pdf";
  j.Copies = 3;  // the raw backend sends the file once whatever it says
  j.Raw = model::RawTarget{"127.0.0.1", port};
  const std::string pdf = "%PDF-1.7\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
  auto s = h.q->SubmitOdoo(base::Context::Background(), j, pdf, {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(Eventually([&] { return ReadFile(out) == pdf; }));
}

// Nobody listens at the address: the job is left for a later poll at once,
// with no row kept, and prints once a printer listens there.
TEST(RawEndToEnd, OdooRawJobToAClosedPortIsLeftForLaterAndPrintsOnceThePortOpens) {
  TW_REQUIRE_PROGRAM("socat");
  Harness h;
  h.SleepMovesClock();
  printers::Env env;
  h.q = Queue::New(*h.st, h.spool, h.conv, env.Factory(), h.log, h.timing);
  const int64_t port = freePort();  // nobody listens there now

  model::Job j;
  j.OdooLinkID = 1;
  j.OdooJobID = 6;
  j.Format = "zpl";
  j.Raw = model::RawTarget{"127.0.0.1", port};
  auto s = h.q->SubmitOdoo(base::Context::Background(), j, "^XA^XZ", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrPrinterAway)) << s.error().Text();
  EXPECT_TRUE(base::Is(s.error(), base::ErrConnRefused)) << s.error().Text();
  EXPECT_TRUE(LeaveForLater(s.error()));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(s.error().Text().find("raw " + addr + ": "), std::string::npos) << s.error().Text();
  EXPECT_EQ(h.clock.Now(), testing::T0()) << "not waited for";
  auto rows = h.st->ListJobs(1);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(testing::List(h.spool).empty());

  const std::string out = h.dir.Join("got");
  RawPrinter printer(port, out);
  ASSERT_TRUE(printer.Ready());
  auto again = h.q->SubmitOdoo(base::Context::Background(), j, "^XA^XZ", {});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(Eventually([&] { return ReadFile(out) == "^XA^XZ"; }));
  rows = h.st->ListJobs(5);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, "done");
}

// The printer has the whole document when the disk fills up: the outcome
// is written once it frees, the job ends done, and nothing prints twice.
TEST(RawEndToEnd, AFullDiskWhileTheOutcomeIsWrittenEndsTheJobDoneOnceItFrees) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk small(dir.Join("disk"), "48m");
  ASSERT_TRUE(small.ok());
  const std::string& disk = small.path();
  const std::string spool = disk + "/spool";
  std::filesystem::create_directories(spool);
  auto opened = store::Open(disk + "/tarnwick.db");
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<store::Store> st = std::move(*opened);

  // A printer that takes its time before it reads: the queue's write of the
  // document waits on it, and meanwhile the disk fills up.
  auto listened = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listened) << listened.error().Text();
  std::shared_ptr<net::Listener> ln = std::move(*listened);
  std::atomic<int> connections{0};
  std::atomic<size_t> received{0};
  std::thread printer([&] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      if (connections++ == 0) small.Fill();
      char buf[1 << 16];
      for (;;) {
        auto n = (*c)->Read(std::span(buf));
        if (!n || *n == 0) break;
        received += *n;
      }
      (void)(*c)->Close();
    }
  });
  struct StopPrinter {
    std::shared_ptr<net::Listener> ln;
    std::thread& t;
    ~StopPrinter() {
      (void)ln->Close();
      t.join();
    }
  } stopPrinter{ln, printer};

  model::Printer p;
  p.Slug = "labels";
  p.Name = "Labels";
  p.Kind = "raw";
  p.Host = "127.0.0.1";
  p.Port = std::stoll(ln->Addr().substr(ln->Addr().rfind(':') + 1));
  p.Language = "zpl";
  p.Enabled = true;
  auto pid = st->UpsertPrinter(p);
  ASSERT_TRUE(pid);

  // More than the loopback's socket buffers hold, so the write lasts until
  // the printer reads.
  std::string label;
  while (label.size() < (12u << 20)) label += "^XA^FO50,50^FDfull disk^FS^XZ\n";
  auto log = std::make_shared<testing::CaptureLogger>();
  printers::Env env;
  Timing timing;
  timing.pollEvery = 20ms;
  auto q = Queue::New(*st, spool, testing::PassThrough(), env.Factory(), log, timing);
  model::Job j;
  j.Source = "ipp";
  j.PrinterID = *pid;
  j.Format = "zpl";
  j.Copies = 1;
  base::io::StringReader r(label);
  auto id = q->SubmitIPP(base::Context::Background(), j, r);
  ASSERT_TRUE(id) << id.error().Text();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { q->Run(c); });
  struct StopRun {
    base::CancelFunc cancel;
    std::thread& t;
    ~StopRun() {
      cancel();
      t.join();
    }
  } stopRun{cancel, runner};

  ASSERT_TRUE(Eventually([&] {
    return !log->With("queue: write job outcome; trying again").empty();
  })) << "the outcome write never met the full disk";
  auto row = st->JobByID(*id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "printing");
  EXPECT_TRUE(std::filesystem::exists(q->spoolPath(*id))) << "the document went before the outcome";

  small.Free();
  ASSERT_TRUE(Eventually([&] {
    auto got = st->JobByID(*id);
    return got && got->State == "done";
  })) << log->Records().back().Line();
  EXPECT_FALSE(std::filesystem::exists(q->spoolPath(*id)));
  auto done = st->JobByID(*id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Attempts, 1);
  EXPECT_EQ(done->Error, "");
  // Long enough for a second dispatch pass to have printed it again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(connections.load(), 1);
  EXPECT_TRUE(Eventually([&] { return received.load() == label.size(); })) << received.load();
}

}  // namespace
}  // namespace tarnwick::queue
