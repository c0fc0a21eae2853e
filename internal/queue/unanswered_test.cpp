// A document the printer had whole and never answered in time: found at the
// printer and followed there, or failed saying it may have printed; never
// sent again. Against ippeveprinter behind a proxy that answers late or
// never.
#include <gtest/gtest.h>

#include <thread>

#include "internal/printers/ipp.h"
#include "internal/queue/test_eve.h"
#include "internal/queue/test_late.h"
#include "internal/testutil/latch.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::LateProxy;
using testing::RealQueue;
using testing::SlowPrinter;
using testing::waitFor;

// A document the proxy tells from the printer's questions by its size.
std::string bigPDF() {
  std::string doc(testing::kPDF);
  doc.insert(9, "%" + std::string(20000, 'x') + "\n");
  return doc;
}

model::Job labelJob(int64_t printerID) {
  model::Job j = testing::OdooJob(printerID);
  j.Title = "label77";
  return j;
}

std::vector<model::Job> rowsOf(store::Store& st, std::string_view source) {
  std::vector<model::Job> out;
  auto all = st.ListJobs(100);
  EXPECT_TRUE(all);
  if (all)
    for (const auto& j : *all)
      if (j.Source == source) out.push_back(j);
  return out;
}

// What an Odoo poller does with one job: offers it at every poll while it
// is left for a later one, and reports the first outcome that is not.
struct Poller {
  RealQueue& rq;
  model::Job job;
  std::string doc;
  int offers = 0;
  base::Status last = base::Ok();

  bool Settle(std::chrono::seconds limit) {
    return waitFor(
        [&] {
          offers++;
          last = rq.q->SubmitOdoo(base::Context::Background(), job, doc, {});
          if (last || !LeaveForLater(last.error())) return true;
          std::this_thread::sleep_for(300ms);
          return false;
        },
        limit);
  }
};

struct Case {
  std::string name;
  LateProxy::Mode mode;
  bool printed;  // the printer prints it (else it never had it)
};

// The submission's time runs out while the printer has the whole document
// and has not answered: the job keeps its row, its worker finds it in the
// printer's job list and follows it to its end, and Odoo, offering it again,
// hears that it printed. Where the printer's list never shows it, the job
// fails saying it may have printed, and Odoo hears that once. Either way
// the document went to the printer once.
TEST(UnansweredSend, AnOdooJobWhosePrinterAnswersLateIsSentOnceAndReportedOnce) {
  TW_REQUIRE_SLOW_PRINTER();
  for (const Case& c : std::vector<Case>{
           {"the printer answers after the submission's time", LateProxy::Mode::kLate, true},
           {"the printer never answers nor lists the job", LateProxy::Mode::kNever, false},
       }) {
    SCOPED_TRACE(c.name);
    RealQueue rq(nullptr, 1s);
    rq.timing.odooTimeout = 2500ms;
    printers::IPPLimits limits;
    limits.unansweredGrace = 3s;
    printers::IPPClient client(limits);
    rq.env.IPP = &client;
    rq.Restart();
    SlowPrinter printer(rq.dir, 1);
    ASSERT_TRUE(printer.ok());
    LateProxy proxy("127.0.0.1:" + std::to_string(printer.eve->port()), c.mode, 6s);
    model::Printer p = testing::AddPrinter(*rq.st, "late");
    p.URI = proxy.uri();
    ASSERT_TRUE(rq.st->UpsertPrinter(p));
    rq.Start();

    Poller odoo{rq, labelJob(p.ID), bigPDF()};
    const bool settled = odoo.Settle(60s);
    rq.Stop();
    ASSERT_TRUE(settled) << "still left for a later poll after " << odoo.offers
                         << " offers: " << odoo.last.error().Text();
    EXPECT_GE(odoo.offers, 2) << "the first submission ended before the printer answered";
    EXPECT_EQ(proxy.documents(), 1) << "sent again";
    auto rows = rowsOf(*rq.st, "odoo");
    ASSERT_EQ(rows.size(), 1u);
    if (c.printed) {
      EXPECT_TRUE(odoo.last) << odoo.last.error().Text();
      EXPECT_EQ(rows[0].State, "done") << rows[0].Error;
      ASSERT_TRUE(waitFor([&] { return !printer.Received().empty(); }, 10s));
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(printer.Received(), std::vector<std::string>{"label77"});
    } else {
      ASSERT_FALSE(odoo.last);
      EXPECT_NE(odoo.last.error().Text().find("it may have printed"), std::string::npos)
          << odoo.last.error().Text();
      EXPECT_EQ(rows[0].State, "failed");
      EXPECT_EQ(rows[0].Error, odoo.last.error().Text());
      EXPECT_TRUE(rows[0].OdooReported);
      EXPECT_TRUE(printer.Received().empty());
      // Reported: a later offer of the same job (Odoo's own retry) prints
      // it anew rather than hear the old failure again.
    }
  }
}

// A raw label printer that takes the first part of a long label and then
// reads no more until the submission's time has run out: part of it may
// have printed, and a raw printer keeps no job to ask after. The job fails
// saying so, on its row, and is neither left for a later poll nor sent
// again.
TEST(UnansweredSend, AnOdooLabelCutOffPartWayAtARawPrinterFailsSayingItMayHavePrinted) {
  TW_PRIVATE_NETWORK();
  RealQueue rq;
  rq.timing.odooTimeout = 1500ms;
  rq.Restart();
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  const std::string addr = (*l)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::atomic<int> labels{0};
  testutil::Latch done;
  std::vector<std::thread> conns;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      conns.emplace_back([&, conn = std::shared_ptr<net::Conn>(std::move(*c))] {
        char buf[65536];
        auto n = conn->Read(buf);
        if (n && *n > 0) labels++;
        done.Wait();  // reads no more
        (void)conn->Close();
      });
    }
  });
  model::Job job = labelJob(0);
  job.Format = std::string(model::kFormatZPL);
  job.Raw = model::RawTarget{"127.0.0.1", port};
  std::string zpl;
  while (zpl.size() < (32u << 20)) zpl += "^XA^FO50,50^A0N,40,40^FDa long label^FS^XZ\n";
  auto s = rq.q->SubmitOdoo(base::Context::Background(), job, zpl, {});
  done.Open();
  (void)(*l)->Close();
  acceptor.join();
  for (auto& t : conns) t.join();
  ASSERT_FALSE(s);
  EXPECT_FALSE(LeaveForLater(s.error())) << s.error().Text();
  EXPECT_NE(s.error().Text().find("it may have printed"), std::string::npos) << s.error().Text();
  auto rows = rowsOf(*rq.st, "odoo");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "failed");
  EXPECT_EQ(rows[0].Error, s.error().Text());
  EXPECT_EQ(labels.load(), 1);
}

// The phone's path in the same window: the whole document sent, the
// printer's answer later than the client waits for it. The next attempt
// finds the job in the printer's list and follows it; it is not sent again.
TEST(UnansweredSend, APhoneJobWhosePrinterAnswersLateIsFollowedNotSentAgain) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq(nullptr, 1s);
  printers::IPPLimits limits;
  limits.responseHeader = 1s;
  printers::IPPClient client(limits);
  rq.env.IPP = &client;
  SlowPrinter printer(rq.dir, 1);
  ASSERT_TRUE(printer.ok());
  LateProxy proxy("127.0.0.1:" + std::to_string(printer.eve->port()), LateProxy::Mode::kLate, 4s);
  model::Printer p = testing::AddPrinter(*rq.st, "late");
  p.URI = proxy.uri();
  ASSERT_TRUE(rq.st->UpsertPrinter(p));

  model::Job j;
  j.Source = std::string(model::kSourceIPP);
  j.PrinterID = p.ID;
  j.Title = "phonelate";
  j.Format = "application/pdf";
  j.Copies = 1;
  const std::string doc = bigPDF();
  base::io::StringReader r(doc);
  auto id = rq.q->SubmitIPP(base::Context::Background(), j, r);
  ASSERT_TRUE(id) << id.error().Text();
  rq.Start();
  const bool ended = waitFor(
      [&] {
        auto s = rq.Job(*id).State;
        return s == "done" || s == "failed";
      },
      60s);
  rq.Stop();
  ASSERT_TRUE(ended) << rq.Job(*id).State << ": " << rq.Job(*id).Error;
  EXPECT_EQ(rq.Job(*id).State, "done") << rq.Job(*id).Error;
  EXPECT_EQ(proxy.documents(), 1) << "sent again";
  ASSERT_TRUE(waitFor([&] { return !printer.Received().empty(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(printer.Received(), std::vector<std::string>{"phonelate"});
}

// A crash (kill -9) while the printer has the whole document and holds its
// answer: the next start finds the job in the printer's list and follows it
// there, for a phone's job and an Odoo job alike; the document went to the
// printer once, and Odoo hears one result, that it printed.
TEST(UnansweredSend, ACrashWhileThePrinterHoldsItsAnswerLeavesOneCopy) {
  TW_REQUIRE_SLOW_PRINTER();
  for (const bool odoo : {false, true}) {
    SCOPED_TRACE(odoo ? "an odoo job" : "a phone's job");
    RealQueue rq(nullptr, 1s);
    // The crashed server waits for the answer all the while.
    printers::IPPLimits limits;
    limits.responseHeader = 120s;
    printers::IPPClient client(limits);
    rq.env.IPP = &client;
    rq.timing.odooTimeout = 120s;
    rq.Restart();
    SlowPrinter printer(rq.dir, 1);
    ASSERT_TRUE(printer.ok());
    // Held long enough for the crash to fall inside the wait, also on a
    // loaded machine; what the first server makes of the answer later is
    // no part of the data folder taken over.
    LateProxy proxy("127.0.0.1:" + std::to_string(printer.eve->port()), LateProxy::Mode::kLate,
                    15s);
    model::Printer p = testing::AddPrinter(*rq.st, "late");
    p.URI = proxy.uri();
    ASSERT_TRUE(rq.st->UpsertPrinter(p));

    const std::string doc = bigPDF();
    model::Job j = labelJob(p.ID);
    auto [sctx, scancel] = base::WithCancel(base::Context::Background());
    std::thread submission;
    int64_t id = 0;
    if (odoo) {
      submission = std::thread([&, ctx = sctx] { (void)rq.q->SubmitOdoo(ctx, j, doc, {}); });
    } else {
      j = model::Job{};
      j.Source = std::string(model::kSourceIPP);
      j.PrinterID = p.ID;
      j.Title = "phonecrash";
      j.Format = "application/pdf";
      j.Copies = 1;
      base::io::StringReader r(doc);
      auto got = rq.q->SubmitIPP(base::Context::Background(), j, r);
      ASSERT_TRUE(got) << got.error().Text();
      id = *got;
      rq.Start();
    }
    const std::string name = odoo ? "label77" : "phonecrash";
    ASSERT_TRUE(
        waitFor([&] { return proxy.documents() == 1 && !printer.Received().empty(); }, 60s));

    RealQueue next(nullptr, 1s);
    next.TakeOverAfterCrash(rq);
    next.Start();
    if (odoo) {
      Poller again{next, labelJob(p.ID), doc};
      ASSERT_TRUE(again.Settle(60s)) << again.last.error().Text();
      EXPECT_TRUE(again.last) << again.last.error().Text();
      auto rows = rowsOf(*next.st, "odoo");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].State, "done") << rows[0].Error;
    } else {
      ASSERT_TRUE(waitFor(
          [&] {
            auto s = next.Job(id).State;
            return s == "done" || s == "failed";
          },
          60s))
          << next.Job(id).State;
      EXPECT_EQ(next.Job(id).State, "done") << next.Job(id).Error;
    }
    next.Stop();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(proxy.documents(), 1) << "sent again";
    EXPECT_EQ(printer.Received(), std::vector<std::string>{name});
    scancel();
    rq.Stop();
    if (submission.joinable()) submission.join();
  }
}

}  // namespace
}  // namespace tarnwick::queue
