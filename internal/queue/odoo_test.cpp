// SubmitOdoo: synchronous printing for the Odoo pollers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/queue/test_peer.h"
#include "internal/queue/test_util.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Exists;
using testing::Gate;
using testing::Harness;
using testing::PrintCall;
using testing::T0;

model::Job odooJob(int64_t printerID, std::string format = "application/pdf") {
  model::Job j;
  j.OdooLinkID = 4;
  j.OdooJobID = 77;
  j.Title = "Delivery slip";
  j.Format = std::move(format);
  j.Copies = 1;
  j.PrinterID = printerID;
  return j;
}

model::Job rawJob(std::string host, int64_t port, std::string format = "zpl") {
  model::Job j = odooJob(0, std::move(format));
  j.Raw = model::RawTarget{std::move(host), port};
  return j;
}

// A converter that passes documents through and counts its calls in n.
Converter counting(int& n) {
  return [&n](const base::Context&, const std::string& path, std::string_view format,
              const model::Caps&, const convert::Options&) -> base::Result<convert::Output> {
    n++;
    return convert::Output{path, std::string(format)};
  };
}

std::vector<model::Job> odooRows(store::Store& st) {
  std::vector<model::Job> out;
  auto all = st.ListJobs(100);
  EXPECT_TRUE(all);
  for (const auto& j : *all)
    if (j.Source == "odoo") out.push_back(j);
  return out;
}

TEST(SubmitOdoo, PrintedJobEndsDoneWithOneAttempt) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF-1.7 slip", {});
  ASSERT_TRUE(s) << s.error().Text();
  auto rows = odooRows(*h.st);
  ASSERT_EQ(rows.size(), 1u);
  const model::Job& j = rows[0];
  EXPECT_EQ(j.State, "done");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.Error, "");
  EXPECT_EQ(j.Size, 13);
  EXPECT_EQ(j.OdooLinkID, 4);
  EXPECT_EQ(j.OdooJobID, 77);
  EXPECT_EQ(j.Title, "Delivery slip");
  EXPECT_EQ(j.CreatedAt, T0());
  EXPECT_EQ(j.DoneAt, T0());
  EXPECT_EQ(j.SpoolPath, "");
  EXPECT_TRUE(j.OdooReported) << "its outcome goes back to the poller";
  EXPECT_TRUE(testing::List(h.spool).empty());
  auto calls = h.backends.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, "%PDF-1.7 slip");
  EXPECT_EQ(calls[0].printer.ID, p.ID);
}

TEST(SubmitOdoo, RawTargetTakesTheDocumentUnchanged) {
  Harness h;
  int converted = 0;
  h.conv = counting(converted);
  h.Build();
  auto s = h.q->SubmitOdoo(base::Context::Background(), rawJob("fd00::5", 9100, "application/pdf"),
                           "%PDF-1.7", {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(converted, 0);
  auto calls = h.backends.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const model::Printer& p = calls[0].printer;
  EXPECT_EQ(p.ID, 0);
  EXPECT_EQ(p.Name, "raw");
  EXPECT_EQ(p.Kind, "raw");
  EXPECT_EQ(p.Language, "zpl");
  EXPECT_EQ(p.Host, "fd00::5");
  EXPECT_EQ(p.Port, 9100);
  EXPECT_EQ(calls[0].data, "%PDF-1.7");
  EXPECT_EQ(calls[0].doc.Format, "application/pdf");
  auto rows = odooRows(*h.st);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].Raw.has_value());
  EXPECT_EQ(*rows[0].Raw, (model::RawTarget{"fd00::5", 9100}));
}

// A printer that cannot be reached is as passing as a busy one: it is
// asked first, the job is neither converted nor sent nor waited for, leaves
// no row (so the job numbers have no gap from it), and is offered again at
// a later poll; Odoo is never told it failed. A printer still busy when the
// wait for it ends leaves no row either.
TEST(SubmitOdoo, PrinterThatCannotBeReachedLeavesTheJobForALaterPoll) {
  struct Case {
    std::string name;
    bool raw;
    base::Time batchDeadline;
    bool busy = false;  // it says it is at work, rather than not answer
  };
  for (const Case& c : std::vector<Case>{
           {"raw target, no batch deadline", true, base::Time{}},
           {"configured printer, the rest of the batch to wait", false, T0() + 80s},
           {"configured printer, others of the batch waiting", false, T0()},
           {"configured printer at work till the batch's end", false, T0() + 20s, true},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SleepMovesClock();
    int converted = 0;
    h.conv = counting(converted);
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1");
    const base::Error refused =
        base::Errorf("ipp ipp://127.0.0.1:9/ipp/print: {}",
                     base::WrapErrors("dial tcp 127.0.0.1:9: connect: connection refused",
                                      {base::ErrConnRefused}));
    h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
      return base::Fail(refused);
    });
    h.backends.SetReady([&](const base::Context&, const model::Printer&) -> base::Result<bool> {
      if (c.busy) return false;
      return base::Fail(refused);
    });
    model::Job j = c.raw ? rawJob("127.0.0.1", 9) : odooJob(p.ID);
    for (int poll = 0; poll < 3; poll++) {
      auto s = h.q->SubmitOdoo(base::Context::Background(), j, "^XA^XZ", c.batchDeadline);
      ASSERT_FALSE(s);
      EXPECT_TRUE(LeaveForLater(s.error()));
      if (c.busy) {
        EXPECT_TRUE(base::Is(s.error(), ErrPrinterBusy)) << s.error().Text();
      } else {
        EXPECT_TRUE(base::Is(s.error(), ErrPrinterAway)) << s.error().Text();
        EXPECT_TRUE(base::Is(s.error(), base::ErrConnRefused)) << s.error().Text();
        EXPECT_EQ(s.error().Text(), "queue: printer cannot be reached: " + refused.Text());
        EXPECT_EQ(h.clock.Now(), T0()) << "not waited for";
      }
    }
    EXPECT_EQ(h.backends.Count(), 0u);
    EXPECT_EQ(converted, 0);
    EXPECT_TRUE(odooRows(*h.st).empty());
    EXPECT_TRUE(testing::List(h.spool).empty());

    // Back, it prints the job as the first one.
    h.backends.SetHandler([](const base::Context&, const PrintCall&) { return base::Ok(); });
    h.backends.SetReady(
        [](const base::Context&, const model::Printer&) -> base::Result<bool> { return true; });
    ASSERT_TRUE(h.q->SubmitOdoo(base::Context::Background(), j, "^XA^XZ", base::Time{}));
    auto rows = odooRows(*h.st);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, 1) << "no job number was used up meanwhile";
    EXPECT_EQ(rows[0].State, model::kStateDone);
  }
}

// A submission whose time runs out while it waits, for the renderer or for
// a dial, learnt nothing of its printer: the job is left for a later poll,
// never reported as a printer that cannot be reached, and the error says
// what it waited for.
TEST(SubmitOdoo, TimeRunOutWhileWaitingLeavesTheJobForLaterAndSaysWhatItWaitedFor) {
  const base::Error waited = base::NewError("render: wait for the renderer");
  struct Case {
    std::string name;
    bool inConversion;  // else in the dial
    std::string said;   // what the error goes on with
  };
  for (const Case& c : std::vector<Case>{
           {"waiting for the renderer", true, "render: wait for the renderer: "},
           {"waiting for a dial", false, "ipp ipp://127.0.0.1:631/ipp/print: dial tcp "}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.timing.odooTimeout = 200ms;
    h.conv = [&](const base::Context& ctx, const std::string& path, std::string_view format,
                 const model::Caps&, const convert::Options&) -> base::Result<convert::Output> {
      if (!c.inConversion) return convert::Output{path, std::string(format)};
      (void)base::Sleep(ctx, 10s);
      return base::Failf("{}: {}", waited, ctx.Err());
    };
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler([&](const base::Context& ctx, const PrintCall&) -> base::Status {
      (void)base::Sleep(ctx, 10s);
      return base::Fail(base::WrapErrors(
          fmt::format("ipp ipp://127.0.0.1:631/ipp/print: dial tcp 127.0.0.1:631: {}", ctx.Err()),
          {ctx.Err()}));
    });
    auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF-1.7 slip", {});
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrOutOfTime)) << s.error().Text();
    EXPECT_FALSE(base::Is(s.error(), ErrPrinterAway)) << s.error().Text();
    EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().Text();
    EXPECT_TRUE(LeaveForLater(s.error()));
    EXPECT_TRUE(s.error().Text().starts_with("queue: the submission's time ran out: " + c.said))
        << s.error().Text();
    EXPECT_TRUE(s.error().Text().ends_with("context deadline exceeded")) << s.error().Text();
    EXPECT_TRUE(odooRows(*h.st).empty());
    EXPECT_TRUE(testing::List(h.spool).empty());
  }
}

TEST(SubmitOdoo, OtherPrintErrorsAreNotRetried) {
  for (const base::Error& err :
       {base::NewError(
            "ipp ipp://127.0.0.1:631/ipp/print: client-error-document-format-not-supported"),
        base::WrapErrors("dial tcp 127.0.0.1:9: operation was canceled", {base::ErrCanceled})}) {
    SCOPED_TRACE(err.Text());
    Harness h;
    h.timing.sleep = [&](const base::Context&, base::Duration d) -> base::Status {
      h.clock.Advance(d);
      return base::Ok();
    };
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler(
        [&](const base::Context&, const PrintCall&) -> base::Status { return base::Fail(err); });
    auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(h.backends.Count(), 1u);
    EXPECT_EQ(odooRows(*h.st)[0].Error, err.Text());
  }
}

TEST(SubmitOdoo, FailuresBeforePrintingAreRecorded) {
  struct Case {
    std::string name;
    bool missingPrinter;
    std::string format;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"printer id names no printer", true, "application/pdf", "queue: printer 42: not found"},
           {"label data for a PDF printer", false, "zpl", "printer does not take ZPL"},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto p = testing::AddPrinter(*h.st, "p1");
    auto s = h.q->SubmitOdoo(base::Context::Background(),
                             odooJob(c.missingPrinter ? 42 : p.ID, c.format), "^XA^XZ", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    if (c.missingPrinter) {
      EXPECT_TRUE(base::Is(s.error(), store::ErrNotFound));
    }
    EXPECT_EQ(h.backends.Count(), 0u);
    auto rows = odooRows(*h.st);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].State, "failed");
    EXPECT_EQ(rows[0].Error, c.error);
    EXPECT_EQ(rows[0].Attempts, 1);
    EXPECT_TRUE(testing::List(h.spool).empty());
  }
}

// A worker printing to the target holds its lock: an Odoo job for the same
// target is busy past its batch deadline, and without one it waits and
// prints after the worker.
TEST(SubmitOdoo, SharesTheTargetLockWithTheWorkers) {
  struct Case {
    std::string name;
    std::string kind;
    bool rawOdooJob;  // the Odoo job names the raw address instead of the printer
  };
  for (const Case& c : std::vector<Case>{{"configured printer", "ipp", false},
                                         {"raw printer, same address", "raw", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    model::Printer p;
    p.Slug = "p1";
    p.Name = "p1";
    p.Kind = c.kind;
    p.URI = "ipp://127.0.0.1:1/ipp/print";
    p.Host = "127.0.0.1";
    p.Port = 9100;
    p.Language = "zpl";
    p.Enabled = true;
    auto pid = h.st->UpsertPrinter(p);
    ASSERT_TRUE(pid);
    p.ID = *pid;
    Gate release;
    h.backends.SetHandler([&](const base::Context&, const PrintCall& call) {
      if (call.data == "worker's") release.Wait();
      return base::Status();
    });
    h.Submit(p.ID, "worker's", "zpl");
    h.StartRun();
    ASSERT_TRUE(h.backends.WaitCount(1));

    model::Job oj = c.rawOdooJob ? rawJob("127.0.0.1", 9100) : odooJob(p.ID, "zpl");
    auto busy = h.q->SubmitOdoo(base::Context::Background(), oj, "odoo's", h.clock.Now() + 200ms);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), ErrPrinterBusy);
    EXPECT_EQ(busy.error().Text(), "queue: printer busy");
    EXPECT_TRUE(odooRows(*h.st).empty());

    base::Status waited;
    std::thread odoo(
        [&] { waited = h.q->SubmitOdoo(base::Context::Background(), oj, "odoo's", {}); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.backends.Count(), 1u);  // still waiting for the lock
    release.Open();
    odoo.join();
    h.StopRun();
    EXPECT_TRUE(waited) << waited.error().Text();
    auto calls = h.backends.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].data, "odoo's");
    EXPECT_EQ(h.backends.MaxConcurrentPerPrinter(), 1);
  }
}

// A printer that cannot be reached with a job queued for it ("queued 1",
// refused once), until off is cleared; then handle prints.
struct AwayPrinter {
  explicit AwayPrinter(std::function<base::Status(const PrintCall&)> handle) {
    h.timing.awayAskEvery = 20ms;
    h.Build();
    p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler([this, handle](const base::Context&, const PrintCall& call) {
      if (off) return base::Status(base::Fail(refused));
      return handle(call);
    });
    h.backends.SetReady([this](const base::Context&, const model::Printer&) -> base::Result<bool> {
      if (off) return base::Fail(refused);
      return true;
    });
    first = h.Submit(p.ID, "queued 1");
    h.StartRun();
  }
  // Whether the queued job was refused and waits for the printer.
  bool Waits() {
    return Eventually(
        [&] { return h.Job(first).Attempts == 1 && h.Job(first).State == "pending"; });
  }
  // Offers the Odoo job as a poller does until it is not left for later.
  base::Status OfferUntilSettled() {
    base::Status s = base::Ok();
    EXPECT_TRUE(Eventually([&] {
      s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "odoo's", {});
      return s || !LeaveForLater(s.error());
    }));
    return s;
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (const auto& c : h.backends.Calls()) sent.push_back(c.data);
    return sent;
  }

  Harness h;
  model::Printer p;
  std::atomic<bool> off{true};
  const base::Error refused =
      base::WrapErrors("dial tcp 127.0.0.1:9: connect: connection refused", {base::ErrConnRefused});
  int64_t first = 0;
};

// The jobs queued for a printer while it could not be reached go before
// any Odoo job: one offered while the printer is away, or while those jobs
// print once it answers again, is left for a later poll without a row; one
// offered once they have printed prints.
TEST(SubmitOdoo, JobsQueuedWhileThePrinterWasAwayGoFirst) {
  Gate release;
  AwayPrinter a([&](const PrintCall& call) -> base::Status {
    if (call.data == "queued 1") release.Wait();
    return base::Ok();
  });
  Harness& h = a.h;
  ASSERT_TRUE(a.Waits());
  const int64_t second = h.Submit(a.p.ID, "queued 2");

  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(a.p.ID), "odoo's", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrPrinterAway)) << s.error().Text();
  EXPECT_TRUE(LeaveForLater(s.error()));
  EXPECT_TRUE(odooRows(*h.st).empty());
  EXPECT_EQ(h.backends.Count(), 1u) << "sent while the printer's jobs wait for it";

  a.off = false;
  ASSERT_TRUE(h.backends.WaitCount(2));  // the first queued job prints
  s = h.q->SubmitOdoo(base::Context::Background(), odooJob(a.p.ID), "odoo's", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrPrinterBusy)) << s.error().Text();
  EXPECT_TRUE(LeaveForLater(s.error()));
  EXPECT_TRUE(odooRows(*h.st).empty());
  release.Open();
  ASSERT_TRUE(Eventually([&] { return h.Job(second).State == "done"; }));
  s = a.OfferUntilSettled();
  h.StopRun();
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(a.Sent(), (std::vector<std::string>{"queued 1", "queued 1", "queued 2", "odoo's"}));
}

// The Odoo job waits behind the jobs queued while its printer was away, but
// not behind the ones taken since: a steady flow of phone jobs, each
// bringing the next as it prints, holds it no longer than those that
// waited take to print.
TEST(SubmitOdoo, AFlowOfLaterJobsDoesNotHoldItBehindThePrintersReturn) {
  constexpr int kFlow = 300;
  std::atomic<int> flow{0};
  std::atomic<bool> odooPrinted{false};
  std::function<int64_t(const std::string&)> submit;
  AwayPrinter a([&](const PrintCall& call) -> base::Status {
    if (call.data == "odoo's") {
      odooPrinted = true;
      return base::Ok();
    }
    if (!odooPrinted && flow < kFlow) submit("later " + std::to_string(++flow));
    std::this_thread::sleep_for(2ms);
    return base::Ok();
  });
  submit = [&](const std::string& data) { return a.h.Submit(a.p.ID, data); };
  ASSERT_TRUE(a.Waits());
  a.h.Submit(a.p.ID, "queued 2");
  a.off = false;
  base::Status s = a.OfferUntilSettled();
  a.h.StopRun();
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_LT(flow.load(), kFlow) << "held until the flow of later jobs stopped";
  const std::vector<std::string> sent = a.Sent();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
            (std::vector<std::string>{"queued 1", "queued 1", "queued 2"}))
      << "the jobs that waited go first";
}

TEST(SubmitOdoo, CallerCancelWhileWaitingIsNotBusy) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  auto held = QueueTestPeer::lock(*h.q, base::Context::Background(), p);
  ASSERT_TRUE(held);
  EXPECT_EQ(h.q->Idle().value_or(true), false);  // a held lock is print work

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto s = h.q->SubmitOdoo(ctx, odooJob(p.ID), "%PDF", {});
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
  EXPECT_NE(s.error(), ErrPrinterBusy);
  EXPECT_TRUE(odooRows(*h.st).empty());

  held->release();
  EXPECT_EQ(h.q->Idle().value_or(false), true);
}

TEST(SubmitOdoo, BusyPrinterGetsTheJobAgainWithinTheBudget) {
  Harness h;
  h.SleepMovesClock();
  auto p = testing::AddPrinter(*h.st, "p1");
  int busy = 0;
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    if (busy++ < 3) return base::Fail(testing::BusyError());
    return base::Ok();
  });
  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF slip", T0() + 80s);
  ASSERT_TRUE(s) << s.error().Text();
  auto calls = h.backends.Calls();
  ASSERT_EQ(calls.size(), 4u);
  const base::Duration want[] = {0s, 1s, 3s, 7s};
  for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i].at - T0(), want[i]) << i;
  auto rows = odooRows(*h.st);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "done");
  EXPECT_EQ(rows[0].Attempts, 1);
  EXPECT_EQ(rows[0].Error, "");
}

// Still busy when the budget (or the batch) ends: not a failure, so the
// job is neither recorded nor reported, and Odoo offers it again.
TEST(SubmitOdoo, PrinterBusyPastTheBudgetLeavesTheJobForLater) {
  struct Case {
    std::string name;
    base::Time batchDeadline;
    base::Time lastTry;
  };
  for (const Case& c : std::vector<Case>{{"no batch deadline", base::Time{}, T0() + 85s},
                                         {"batch deadline first", T0() + 20s, T0() + 20s}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SleepMovesClock();
    auto p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
      return base::Fail(testing::BusyError());
    });
    auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF", c.batchDeadline);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrPrinterBusy)) << s.error().Text();
    EXPECT_EQ(s.error().Text(), "queue: printer busy: " + testing::BusyError().Text());
    auto calls = h.backends.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().at, c.lastTry);
    EXPECT_TRUE(odooRows(*h.st).empty());
    EXPECT_TRUE(testing::List(h.spool).empty());
  }
}

TEST(SubmitOdoo, BudgetEndsTheWaitAsBusy) {
  Harness h;
  h.timing.odooTimeout = 100ms;
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  auto held = QueueTestPeer::lock(*h.q, base::Context::Background(), p);
  ASSERT_TRUE(held);
  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrPrinterBusy);
}

// Odoo offers a job again when it got no outcome. An earlier copy decides:
// one that printed is reported without printing again; one the spooler
// still holds, or a worker is to send or sends, is left for a later poll;
// one that failed after its poller had let it go is reported with its
// error, once. Only failed copies that Odoo heard of, and those a stop cut
// short before anything was known, let it print anew.
TEST(SubmitOdoo, EarlierCopyOfTheSameJobDecides) {
  enum Outcome { kPrints, kLater, kReported, kReportsFailure };
  struct Case {
    std::string name;
    std::string state;
    int64_t spoolerJob;
    int64_t link;
    bool reported;  // its outcome went back to its poller
    std::string error;
    Outcome want;
    std::string noted = "";  // the reason the row is left with, when not error
  };
  const std::string aborted =
      "ipp ipp://127.0.0.1:631/ipp/print: the printer aborted job 3: "
      "media-jam";
  for (const Case& c : std::vector<Case>{
           {"printed before", "done", 0, 4, true, "", kReported},
           {"printed by its worker after a hand-over", "done", 0, 4, false, "", kReported},
           {"held by the spooler, followed", "pending", 17, 4, false, "", kLater},
           {"held by the spooler, being followed", "printing", 17, 4, false, "", kLater},
           {"to be sent again by its worker", "pending", 0, 4, false, "", kLater},
           {"being sent again by its worker", "printing", 0, 4, false, "", kLater},
           {"failed and reported", "failed", 0, 4, true, aborted, kPrints},
           {"failed at its worker, never reported", "failed", 0, 4, false, aborted,
            kReportsFailure},
           {"cancelled after a hand-over", "failed", 0, 4, false, "canceled", kReportsFailure},
           {"failed after three crashes while held", "failed", 0, 4, false,
            std::string(kErrCrashedWhileHeld), kReportsFailure},
           {"stopped before anything was known", "failed", 0, 4, false,
            std::string(kErrInterruptedPrinting), kPrints},
           // A stop that cut the write of the outcome in two: an
           // interrupted job, never a failure without a reason.
           {"left failed without a reason, no printer's job", "failed", 0, 4, false, "", kPrints,
            std::string(kErrInterruptedPrinting)},
           {"left failed without a reason while the printer held it", "failed", 17, 4, false, "",
            kReportsFailure, std::string(kErrInterruptedHeld)},
           {"failed for another link", "failed", 0, 5, false, aborted, kPrints},
           {"printed for another link", "done", 0, 5, true, "", kPrints},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto p = testing::AddPrinter(*h.st, "p1");
    model::Job earlier = odooJob(p.ID);
    earlier.Source = "odoo";
    earlier.OdooLinkID = c.link;
    earlier.State = c.state;
    earlier.SpoolerJobID = c.spoolerJob;
    earlier.OdooReported = c.reported;
    earlier.Error = c.error;
    auto eid = h.st->CreateJob(earlier);
    ASSERT_TRUE(eid);

    auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF again", {});
    EXPECT_EQ(h.backends.Count(), c.want == kPrints ? 1u : 0u);
    EXPECT_EQ(odooRows(*h.st).size(), c.want == kPrints ? 2u : 1u);
    switch (c.want) {
      case kLater:
        ASSERT_FALSE(s);
        EXPECT_TRUE(LeaveForLater(s.error())) << s.error().Text();
        EXPECT_EQ(s.error(), ErrHeldEarlier);
        break;
      case kReportsFailure:
        ASSERT_FALSE(s);
        EXPECT_FALSE(LeaveForLater(s.error())) << s.error().Text();
        EXPECT_EQ(s.error().Text(), c.noted.empty() ? c.error : c.noted);
        break;
      case kPrints:
      case kReported:
        EXPECT_TRUE(s) << s.error().Text();
        break;
    }
    model::Job after = h.Job(*eid);
    EXPECT_EQ(after.State, c.state) << "the earlier copy is left as it is";
    EXPECT_EQ(after.Error, c.noted.empty() ? c.error : c.noted);
    if (!c.noted.empty()) {
      EXPECT_TRUE(after.DoneAt) << "it ended when it was noted";
    }
    EXPECT_EQ(after.OdooReported, c.reported || c.want == kReportsFailure);
    if (c.want != kReportsFailure) continue;
    // Offered once more (Odoo was told it failed, and someone sent it
    // again): it prints.
    auto again = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF again", {});
    EXPECT_TRUE(again) << again.error().Text();
    EXPECT_EQ(h.backends.Count(), 1u);
  }
}

// The spooler or the printer took the document but still holds it when the
// submission's wait ends (the printer's outcome is waited for odooFollow,
// within the budget): neither a failure for Odoo nor a second copy. The
// worker follows that job, and the outcome is reported when Odoo offers it
// again.
TEST(SubmitOdoo, JobThePrinterStillHoldsGoesToTheWorkersAndIsReportedOnce) {
  struct Case {
    std::string name;
    base::Duration budget, follow;
  };
  for (const Case& c : std::vector<Case>{{"the follow ends first", 90s, 300ms},
                                         {"the budget ends first", 300ms, 5s}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.timing.odooTimeout = c.budget;
    h.timing.odooFollow = c.follow;
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler([&](const base::Context& ctx, const PrintCall& call) -> base::Status {
      if (!call.doc.Accepted) return base::Fail(base::NewError("no Accepted hook"));
      EXPECT_TRUE(call.doc.Follow) << "the printer's outcome is waited for";
      EXPECT_TRUE(call.doc.Accepted(55));
      if (call.doc.Waiting) call.doc.Waiting("media-empty");
      (void)ctx.WaitFor(20s);  // the printer holds it: the wait ends first
      return base::Fail(ctx.Err() ? ctx.Err() : base::NewError("not cut short"));
    });
    auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF held", {});
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrHeldEarlier)) << s.error().Text();
    EXPECT_TRUE(LeaveForLater(s.error()));
    auto rows = odooRows(*h.st);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].State, "pending");
    EXPECT_EQ(rows[0].SpoolerJobID, 55);
    EXPECT_EQ(rows[0].Crashes, 0);
    EXPECT_EQ(rows[0].Error, "waiting at the printer: media-empty");
    EXPECT_TRUE(testing::Exists(h.q->spoolPath(rows[0].ID)));

    // Offered again while the printer still has it: left for later again.
    auto again = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF held", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrHeldEarlier);

    // The worker asks the printer, which printed it.
    h.backends.SetResume(
        [](const base::Context&, const printers::KeptJob&) -> base::Result<printers::Resumed> {
          return printers::Resumed::kPrinted;
        });
    h.StartRun();
    ASSERT_TRUE(Eventually([&] { return h.Job(rows[0].ID).State == "done"; }));
    h.StopRun();
    EXPECT_EQ(h.backends.Resumed(), std::vector<int64_t>{55});
    EXPECT_EQ(h.backends.Count(), 1u) << "sent once";
    EXPECT_FALSE(testing::Exists(h.q->spoolPath(rows[0].ID)));

    auto last = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF held", {});
    EXPECT_TRUE(last) << last.error().Text();
    EXPECT_EQ(h.backends.Count(), 1u) << "reported without a second copy";
    EXPECT_EQ(odooRows(*h.st).size(), 1u);
  }
}

// A job the printer lost (it restarted) is sent again with a follow of its
// own: the first send's follow ends with it, so the resend's upload, which
// takes longer than what was left of it, is not cut, and the job is done.
TEST(SubmitOdoo, AJobLostAndSentAgainGetsAWholeFollowOfItsOwn) {
  Harness h;
  h.timing.odooFollow = 600ms;
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  std::atomic<int> sends{0};
  h.backends.SetHandler([&](const base::Context& ctx, const PrintCall& call) -> base::Status {
    const int n = ++sends;
    if (n == 1) {
      EXPECT_TRUE(call.doc.Accepted(31));
      (void)ctx.WaitFor(100ms);
      return base::Fail(base::WrapErrors(
          "ipp x: the printer restarted and no longer knows job 31; sending it again",
          {printers::ErrLostAtPrinter}));
    }
    // The upload of the resend outlasts the first follow's 600 ms.
    if (ctx.WaitFor(900ms)) return base::Fail(ctx.Err());
    EXPECT_TRUE(call.doc.Accepted(32));
    return base::Ok();
  });
  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF lost once", {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(sends.load(), 2);
  auto rows = odooRows(*h.st);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "done") << rows[0].Error;
  EXPECT_EQ(rows[0].LostSends, 1);
  EXPECT_EQ(rows[0].SpoolerJobID, 0);
}

// A job the printer lost just as the submission's time ran out was not
// printed, and time alone kept it from being sent again: it is left for a
// later poll with no row, never reported to Odoo as failed.
TEST(SubmitOdoo, AJobLostAsTheTimeRunsOutIsLeftForALaterPoll) {
  Harness h;
  h.timing.odooTimeout = 200ms;
  h.timing.odooFollow = 10s;
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  h.backends.SetHandler([&](const base::Context& ctx, const PrintCall& call) -> base::Status {
    EXPECT_TRUE(call.doc.Accepted(31));
    (void)ctx.WaitFor(10s);
    return base::Fail(base::WrapErrors("ipp x: the printer restarted and no longer knows job 31",
                                       {printers::ErrLostAtPrinter}));
  });
  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF lost late", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrOutOfTime)) << s.error().Text();
  EXPECT_TRUE(LeaveForLater(s.error())) << s.error().Text();
  EXPECT_EQ(h.backends.Count(), 1u) << "not sent again once the time had run out";
  EXPECT_TRUE(odooRows(*h.st).empty());
  EXPECT_TRUE(testing::List(h.spool).empty());
}

// A send that failed while the printer keeps the job it named (it took the
// job without all of its document and could not be told to cancel it yet)
// is neither a failure for Odoo nor forgotten: the workers take it from
// there, and the copy is never left at the printer unknown.
TEST(SubmitOdoo, AFailedSendWhoseJobThePrinterKeepsGoesToTheWorkers) {
  struct Case {
    std::string name;
    base::Error err;
    bool held;
  };
  const Case cases[] = {
      {"cut, not taken back yet",
       base::NewError("ipp x: the printer took job 9 without all of its document; it is taken "
                      "back later: dial tcp 127.0.0.1:9: connection refused"),
       true},
      {"ended at the printer",
       base::WrapErrors("ipp x: the printer aborted job 9", {printers::ErrEndedAtPrinter}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler([&](const base::Context&, const PrintCall& call) -> base::Status {
      EXPECT_TRUE(call.doc.Accepted(9));
      return base::Fail(c.err);
    });
    auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF cut", {});
    ASSERT_FALSE(s);
    auto rows = odooRows(*h.st);
    ASSERT_EQ(rows.size(), 1u);
    if (c.held) {
      EXPECT_TRUE(base::Is(s.error(), ErrHeldEarlier)) << s.error().Text();
      EXPECT_EQ(rows[0].State, "pending");
      EXPECT_EQ(rows[0].SpoolerJobID, 9);
    } else {
      EXPECT_FALSE(base::Is(s.error(), ErrHeldEarlier)) << s.error().Text();
      EXPECT_EQ(rows[0].State, "failed");
      EXPECT_EQ(rows[0].SpoolerJobID, 0);
    }
  }
}

// With no time to wait (other jobs of the batch wait), a printer that says
// it is at work gets neither a conversion nor the document.
TEST(SubmitOdoo, NoTimeToWaitAndPrinterAtWorkHandsTheJobBackAtOnce) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  int converted = 0;
  h.conv = counting(converted);
  h.Build();
  h.backends.SetReady(
      [](const base::Context&, const model::Printer&) -> base::Result<bool> { return false; });
  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF", T0());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrPrinterBusy)) << s.error().Text();
  EXPECT_EQ(converted, 0);
  EXPECT_EQ(h.backends.Count(), 0u);
  EXPECT_TRUE(odooRows(*h.st).empty());
  EXPECT_TRUE(testing::List(h.spool).empty());

  h.backends.SetReady(
      [](const base::Context&, const model::Printer&) -> base::Result<bool> { return true; });
  auto ok = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF", T0());
  EXPECT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(converted, 1);
}

}  // namespace
// The poller's end as a stop ends it: an Odoo send under way goes on until
// its printer has the whole document, within the grace, and prints once; one
// still under way at the grace's end is cut and kept for the next start,
// never taken for whole; a job its printer held whole before is left to its
// worker at once.
TEST(SubmitOdoo, AStopLetsTheSendUnderWayFinishWithinTheGrace) {
  enum class Printer { kFinishes, kNeverFinishes, kHeldWhole };
  struct Case {
    const char* name;
    Printer printer;
    base::Duration grace;
  };
  const Case cases[] = {
      {"finishes within the grace", Printer::kFinishes, 20s},
      {"still sending at the grace's end", Printer::kNeverFinishes, 1s},
      {"held whole before the stop", Printer::kHeldWhole, 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.timing.odooStopGrace = c.grace;
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1");
    Gate told;  // the printer has named the job (and taken all of it, when it does)
    Gate stopped;
    h.backends.SetHandler([&](const base::Context& ctx, const PrintCall& call) -> base::Status {
      (void)call.doc.Named(5);  // a Create-Job, its document still going out
      if (c.printer == Printer::kHeldWhole) (void)call.doc.Accepted(5);
      told.Open();
      stopped.Wait();
      if (c.printer == Printer::kFinishes) {
        // The rest of the document goes out after the stop.
        if (ctx.WaitFor(200ms)) return base::Fail(ctx.Err());
        (void)call.doc.Accepted(5);
        return base::Ok();
      }
      ctx.WaitFor(30s);
      return base::Fail(ctx.Err() ? ctx.Err() : base::NewError("not cut"));
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Status s;
    std::thread poller(
        [&, ctx = ctx] { s = h.q->SubmitOdoo(ctx, odooJob(p.ID), "%PDF slip", {}); });
    const bool called = told.Wait();
    const auto began = std::chrono::steady_clock::now();
    cancel();  // the stop signal ends the poller's context
    stopped.Open();
    poller.join();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(called);

    const bool waited =
        !h.log->With("queue: waiting for the sends under way to finish before the stop").empty();
    const auto rows = odooRows(*h.st);
    ASSERT_EQ(rows.size(), 1u);
    const model::Job j = rows[0];
    EXPECT_EQ(h.backends.Count(), 1u) << "sent more than once";
    if (j.State != "done") {
      EXPECT_EQ(j.SpoolerJobID, 5) << "the printer's job is kept";
    }
    switch (c.printer) {
      case Printer::kFinishes:
        EXPECT_TRUE(s) << s.error().Text();
        EXPECT_EQ(j.State, "done") << j.Error;
        EXPECT_TRUE(waited);
        break;
      case Printer::kNeverFinishes:
        EXPECT_FALSE(s);
        EXPECT_GE(took, 900ms) << "cut before the grace was over";
        EXPECT_LT(took, 15s);
        EXPECT_EQ(j.State, "pending") << "kept for the next start";
        EXPECT_TRUE(Exists(j.SpoolPath));
        EXPECT_TRUE(waited);
        break;
      case Printer::kHeldWhole:
        EXPECT_FALSE(s);
        EXPECT_LT(took, 10s) << "waited for a job its printer had whole";
        EXPECT_EQ(j.State, "pending") << "left to its worker";
        EXPECT_FALSE(waited);
        break;
    }
  }
}

}  // namespace tarnwick::queue
