// End to end through the real raw socket backend to a socat listener on
// loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

TEST(RawEndToEnd, OdooRawJobToAClosedPortRetriesThenFails) {
  Harness h;
  h.timing.sleep = [&](const base::Context&, base::Duration d) -> base::Status {
    h.clock.Advance(d);
    return base::Ok();
  };
  printers::Env env;
  h.q = Queue::New(*h.st, h.spool, h.conv, env.Factory(), h.log, h.timing);
  const int64_t port = freePort();  // nobody listens there now

  model::Job j;
  j.OdooLinkID = 1;
  j.Format = "zpl";
  j.Raw = model::RawTarget{"127.0.0.1", port};
  auto s = h.q->SubmitOdoo(base::Context::Background(), j, "^XA^XZ", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrConnRefused)) << s.error().Text();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(s.error().Text().starts_with("raw " + addr + ": ")) << s.error().Text();
  // Tried at 0, 10, ..., 80 s of the fake clock.
  EXPECT_EQ(h.clock.Now(), testing::T0() + 80s);
  auto rows = h.st->ListJobs(1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, "failed");
  EXPECT_EQ((*rows)[0].Error, s.error().Text());
  EXPECT_EQ((*rows)[0].Attempts, 1);
}

}  // namespace
}  // namespace tarnwick::queue
