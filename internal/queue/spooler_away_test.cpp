// A printer away behind the machine's spooler (CUPS holds its job and
// tries to reach it): an Odoo job for it leaves the batch at once, and once
// the printer is back it waits behind the phone jobs queued meanwhile.
// Against a cupsd of the test's own with a raw queue to a port that has no
// listener until the test starts socat on it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/spooler.h"
#include "internal/queue/test_eve.h"
#include "internal/testutil/cupsd.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::RealQueue;
using testing::waitFor;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SpoolerAway, AnOdooJobLeavesAtOnceAndWaitsBehindThePhoneJobsQueuedMeanwhile) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("cupsd");
  TW_REQUIRE_PROGRAM("lpadmin");
  TW_REQUIRE_PROGRAM("socat");
  RealQueue rq(nullptr, 1s);
  testutil::Cupsd cups(rq.dir.Join("cups"));
  ASSERT_TRUE(cups.ok) << cups.errorLog();
  const int port = testutil::FreePort();
  auto add = cups.run({"lpadmin", "-p", "labels", "-E", "-v",
                       "socket://127.0.0.1:" + std::to_string(port), "-m", "raw"});
  ASSERT_EQ(add.exitCode, 0) << add.out << cups.errorLog();
  ASSERT_TRUE(cups.waitSettled("labels")) << cups.errorLog();
  platform::CUPSOptions o;
  o.server = cups.server();
  o.timeout = 20s;
  o.tempDir = cups.dir + "/tmp";
  rq.env.Spooler = platform::NewCUPSSpooler(o);

  model::Printer p = testing::AddPrinter(*rq.st, "labels", "system", "zpl");
  p.Queue = "labels";
  ASSERT_TRUE(rq.st->UpsertPrinter(p));
  auto submit = [&](const std::string& label) -> int64_t {
    model::Job j;
    j.Source = std::string(model::kSourceIPP);
    j.PrinterID = p.ID;
    j.Title = label;
    j.Format = std::string(model::kFormatZPL);
    j.Copies = 1;
    const std::string zpl = "^XA^FD" + label + "^FS^XZ\n";
    base::io::StringReader r(zpl);
    auto id = rq.q->SubmitIPP(base::Context::Background(), j, r);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  };
  const int64_t first = submit("phone one");
  rq.Start();
  // CUPS has the job and cannot reach the printer.
  ASSERT_TRUE(waitFor(
      [&] { return rq.Job(first).Error.starts_with(model::kWaitingAtPrinter); }, 60s))
      << rq.Job(first).State << ": " << rq.Job(first).Error;
  const int64_t second = submit("phone two");

  model::Job label;
  label.OdooLinkID = 4;
  label.OdooJobID = 78;
  label.Title = "odoo label";
  label.Format = std::string(model::kFormatZPL);
  label.Copies = 1;
  label.PrinterID = p.ID;
  const std::string doc = "^XA^FDodoo label^FS^XZ\n";
  const auto asked = std::chrono::steady_clock::now();
  auto s = rq.q->SubmitOdoo(base::Context::Background(), label, doc, base::Now() + 30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(s);
  EXPECT_TRUE(LeaveForLater(s.error())) << s.error().Text();
  EXPECT_LT(took, 5s) << "waited for a printer that is away: " << s.error().Text();

  // The printer is back: CUPS reaches it at its next try.
  const std::string got = rq.dir.Join("got.zpl");
  testutil::Process sink({"socat", "-u",
                          "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                          "OPEN:" + got + ",creat,append"});
  int offers = 0;
  const bool settled = waitFor(
      [&] {
        offers++;
        s = rq.q->SubmitOdoo(base::Context::Background(), label, doc, base::Now() + 30s);
        if (s || !LeaveForLater(s.error())) return true;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      90s);
  const bool ended = waitFor(
      [&] { return rq.Job(first).State == "done" && rq.Job(second).State == "done"; }, 30s);
  rq.Stop();
  ASSERT_TRUE(settled) << offers << " offers: " << s.error().Text();
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(ended) << rq.Job(first).Error << " / " << rq.Job(second).Error;
  ASSERT_TRUE(waitFor([&] { return readAll(got).find("odoo label") != std::string::npos; }, 30s));
  const std::string printed = readAll(got);
  const size_t one = printed.find("phone one"), two = printed.find("phone two"),
               odoo = printed.find("odoo label");
  ASSERT_NE(one, std::string::npos) << printed;
  ASSERT_NE(two, std::string::npos) << printed;
  EXPECT_LT(one, two) << printed;
  EXPECT_LT(two, odoo) << "the Odoo job went ahead of a phone job queued before it: " << printed;
  sink.Stop();
}

}  // namespace
}  // namespace tarnwick::queue
