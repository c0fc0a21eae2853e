// A printer that says it is busy: the worker waits for it with the same job
// instead of counting failed attempts. Against ippeveprinter, which answers
// server-error-busy while it still prints the job before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>

#include "internal/base/io.h"
#include "internal/printers/backend.h"
#include "internal/queue/rules.h"
#include "internal/queue/test_eve.h"
#include "internal/queue/test_util.h"
#include "internal/store/test_db.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

using testing::RealQueue;
using testing::SlowPrinter;
using testing::waitFor;

// ---- with fake printers and the fake clock ----

using testing::Harness;
using testing::PrintCall;
using testing::T0;

// The times of the calls whose document is data.
std::vector<base::Time> callTimes(Harness& h, const std::string& data) {
  std::vector<base::Time> out;
  for (const auto& c : h.backends.Calls())
    if (c.data == data) out.push_back(c.at);
  return out;
}

std::vector<base::Duration> gaps(const std::vector<base::Time>& at) {
  std::vector<base::Duration> out;
  for (size_t i = 1; i < at.size(); i++) out.push_back(at[i] - at[i - 1]);
  return out;
}

TEST(BusyWait, PauseGrowsToTheRetryDelayWithoutAttemptsOrOvertaking) {
  Harness h;
  h.SleepMovesClock();
  auto p = testing::AddPrinter(*h.st, "p1");
  int64_t first = h.Submit(p.ID, "first");
  int64_t second = h.Submit(p.ID, "second");
  std::atomic<int> busy{0};
  h.backends.SetHandler([&](const base::Context&, const PrintCall& c) -> base::Status {
    if (c.data == "first" && busy++ < 8) return base::Fail(testing::BusyError());
    return base::Ok();
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(second).State == "done"; }));
  h.StopRun();

  auto calls = h.backends.Calls();
  ASSERT_EQ(calls.size(), 10u);
  for (size_t i = 0; i < 9; i++) EXPECT_EQ(calls[i].data, "first") << "the busy job stays first";
  EXPECT_EQ(calls[9].data, "second");
  const std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(gaps(callTimes(h, "first")), want);
  for (int64_t id : {first, second}) {
    model::Job j = h.Job(id);
    EXPECT_EQ(j.State, "done");
    EXPECT_EQ(j.Attempts, 1) << "busy answers are not attempts";
    EXPECT_EQ(j.Error, "");
  }
  EXPECT_EQ(h.backends.MaxConcurrentPerPrinter(), 1);
}

TEST(BusyWait, BusyForMoreThanAnHourStillPrints) {
  Harness h;
  h.SleepMovesClock();
  auto p = testing::AddPrinter(*h.st, "p1");
  int64_t id = h.Submit(p.ID, "long wait");
  h.backends.SetHandler([&](const base::Context&, const PrintCall& c) -> base::Status {
    if (c.at < T0() + 70min) return base::Fail(testing::BusyError());
    return base::Ok();
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; }));
  h.StopRun();
  model::Job j = h.Job(id);
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_GE(h.backends.Count(), 140u);
}

TEST(BusyWait, PrinterThatSaysItIsReadyAgainEndsThePause) {
  struct Case {
    std::string name;
    std::function<bool(base::Duration sinceBusy)> ready;
    std::vector<base::Duration> gaps;
  };
  const std::vector<Case> cases = {
      // Done with its other job 3 s after each busy answer; until then it
      // says it is at work, and is asked on rather than sent the document.
      {"ready 3 s after each busy answer",
       [](base::Duration d) { return d >= 3s; },
       {3s, 3s, 3s, 3s, 3s, 3s}},
      {"ready 40 s after each busy answer",
       [](base::Duration d) { return d >= 40s; },
       {40s, 40s, 40s, 40s, 40s, 40s}},
      // Never seen at work: its word would cut every pause short.
      {"says it is ready all along",
       [](base::Duration) { return true; },
       {1s, 2s, 4s, 8s, 16s, 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SleepMovesClock();
    auto p = testing::AddPrinter(*h.st, "p1");
    int64_t id = h.Submit(p.ID, "doc");
    std::mutex mu;
    base::Time lastBusy;
    std::atomic<int> busy{0};
    h.backends.SetHandler([&](const base::Context&, const PrintCall& call) -> base::Status {
      if (busy++ >= 6) return base::Ok();
      std::lock_guard lock(mu);
      lastBusy = call.at;
      return base::Fail(testing::BusyError());
    });
    h.backends.SetReady([&](const base::Context&, const model::Printer&) -> base::Result<bool> {
      std::lock_guard lock(mu);
      return c.ready(h.clock.Now() - lastBusy);
    });
    h.StartRun();
    ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; }));
    h.StopRun();
    EXPECT_EQ(gaps(callTimes(h, "doc")), c.gaps);
    EXPECT_GT(h.backends.ReadyAsked(), 0);
  }
}

TEST(BusyWait, StopEndsTheWaitAndCountsNothing) {
  Harness h;  // the real sleep: without a stop the pause would never end
  auto p = testing::AddPrinter(*h.st, "p1");
  int64_t id = h.Submit(p.ID, "doc");
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    return base::Fail(testing::BusyError());
  });
  h.StartRun();
  ASSERT_TRUE(h.backends.WaitCount(1));
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "pending"; }));
  h.StopRun();  // returns only once the worker has ended
  model::Job j = h.Job(id);
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.Attempts, 0);
  EXPECT_EQ(j.Crashes, 0);
  EXPECT_EQ(j.Error, testing::BusyError().Text());
  EXPECT_EQ(h.backends.Count(), 1u);
  EXPECT_TRUE(testing::Exists(h.q->spoolPath(id)));
}

TEST(BusyWait, PrinterEditEndsTheWait) {
  struct Case {
    std::string name;
    bool remove;
  };
  for (const Case& c : {Case{"edited", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SleepMovesClock();
    auto p = testing::AddPrinter(*h.st, "p1");
    int64_t id = h.Submit(p.ID, "doc");
    const std::string moved = "ipp://127.0.0.2:631/ipp/print";
    std::atomic<int> busy{0};
    h.backends.SetHandler([&](const base::Context&, const PrintCall& call) -> base::Status {
      if (call.printer.URI == moved) return base::Ok();
      // The sixth busy answer starts a 30 s pause; the edit comes with it.
      if (++busy == 6) {
        if (c.remove) {
          store::testing::RawDB(h.dir.Join("tarnwick.db"))
              .Exec("DELETE FROM printers WHERE id = " + std::to_string(p.ID));
        } else {
          model::Printer edited = p;
          edited.URI = moved;
          EXPECT_TRUE(h.st->UpsertPrinter(edited));
        }
      }
      return base::Fail(testing::BusyError());
    });
    h.StartRun();
    ASSERT_TRUE(Eventually([&] {
      auto s = h.Job(id).State;
      return s == "done" || s == "failed";
    }));
    h.StopRun();
    model::Job j = h.Job(id);
    EXPECT_EQ(j.Attempts, 1);
    if (c.remove) {
      EXPECT_EQ(j.State, "failed");
      EXPECT_EQ(j.Error, kErrPrinterGone);
      EXPECT_EQ(h.backends.Count(), 6u);
      EXPECT_LE(j.DoneAt.value_or(T0()) - callTimes(h, "doc").back(), kBusyCheckEvery);
    } else {
      EXPECT_EQ(j.State, "done");
      auto calls = h.backends.Calls();
      ASSERT_EQ(calls.size(), 7u);
      EXPECT_EQ(calls[6].printer.URI, moved);
      EXPECT_EQ(calls[6].at - calls[5].at, kBusyCheckEvery) << "not the whole 30 s";
    }
  }
}

TEST(BusyWait, JobCancelledDuringThePauseIsNotSentAgain) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  int64_t first = h.Submit(p.ID, "first");
  int64_t second = h.Submit(p.ID, "second");
  h.timing.sleep = [&](const base::Context& ctx, base::Duration d) -> base::Status {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // A user cancels the waiting job, as Cancel-Job does.
    (void)h.st->SetJobState(first, {model::kStatePending}, model::kStateFailed);
    h.clock.Advance(d);
    return base::Ok();
  };
  h.Build();
  h.backends.SetHandler([&](const base::Context&, const PrintCall& c) -> base::Status {
    if (c.data == "first") return base::Fail(testing::BusyError());
    return base::Ok();
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(second).State == "done"; }));
  h.StopRun();
  EXPECT_EQ(callTimes(h, "first").size(), 1u);
  EXPECT_EQ(h.Job(first).State, "failed");
  EXPECT_EQ(h.Job(first).Attempts, 0);
}

// The document is converted once for every send of a job to a printer
// that answers busy, and the conversion output goes when the job ends:
// printed, or cancelled while it waits.
TEST(BusyWait, DocumentIsPreparedOnceForEverySendAndGoesWithTheJob) {
  struct Case {
    std::string name;
    bool cancel;
  };
  for (const Case& c : std::vector<Case>{{"prints after busy answers", false},
                                         {"cancelled while it waits", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::atomic<int> converted{0};
    h.conv = [&](const base::Context&, const std::string& path, std::string_view,
                 const model::Caps&, const convert::Options&) -> base::Result<convert::Output> {
      converted++;
      const std::string out = path + ".1a2b3c4d5e6f.out.pwg";
      testing::WriteFile(out, "RaS2 converted " + std::to_string(converted.load()));
      return convert::Output{out, "image/pwg-raster"};
    };
    int64_t id = 0;
    std::atomic<int> sends{0};
    h.timing.sleep = [&](const base::Context& ctx, base::Duration d) -> base::Status {
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (c.cancel && sends.load() >= 3)
        (void)h.st->SetJobState(id, {model::kStatePending}, model::kStateFailed);
      h.clock.Advance(d);
      return base::Ok();
    };
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
      if (sends++ < 3 || c.cancel) return base::Fail(testing::BusyError());
      return base::Ok();
    });
    id = h.Submit(p.ID, "doc");
    h.StartRun();
    ASSERT_TRUE(Eventually([&] {
      auto st = h.Job(id).State;
      return st == "done" || st == "failed";
    }));
    // The conversion output goes as the worker lets go of the job.
    EXPECT_TRUE(Eventually([&] {
      return !testing::Exists(h.q->spoolPath(id) + ".1a2b3c4d5e6f.out.pwg");
    })) << ::testing::PrintToString(testing::List(h.spool));
    h.StopRun();
    EXPECT_EQ(converted.load(), 1);
    auto calls = h.backends.Calls();
    ASSERT_GE(calls.size(), 3u);
    for (const auto& call : calls) {
      EXPECT_EQ(call.data, "RaS2 converted 1");
      EXPECT_EQ(call.doc.Format, "image/pwg-raster");
    }
    EXPECT_EQ(h.Job(id).State, c.cancel ? "failed" : "done");
  }
}

// A kept spooler id that the attempt found useless (the spooler will not
// print that job) is cleared before the new send; a busy answer to that
// send must not bring it back, or the old job is asked about after every
// pause.
TEST(BusyWait, BusyAnswerKeepsTheClearedSpoolerID) {
  Harness h;
  h.SleepMovesClock();
  auto p = testing::AddPrinter(*h.st, "p1");
  int64_t id = h.Submit(p.ID, "doc");
  model::Job j = h.Job(id);
  j.SpoolerJobID = 17;
  ASSERT_TRUE(h.st->UpdateJob(j));
  std::atomic<int> sends{0};
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    if (sends++ < 3) return base::Fail(testing::BusyError());
    return base::Ok();
  });
  std::mutex mu;
  std::vector<int64_t> seenWhileWaiting;
  h.backends.SetReady([&](const base::Context&, const model::Printer&) -> base::Result<bool> {
    std::lock_guard lock(mu);
    seenWhileWaiting.push_back(h.Job(id).SpoolerJobID);
    return base::Fail(base::NewError("cannot tell"));
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; }));
  h.StopRun();
  EXPECT_EQ(h.backends.Resumed(), std::vector<int64_t>{17}) << "the old job is asked about once";
  std::lock_guard lock(mu);
  ASSERT_FALSE(seenWhileWaiting.empty());
  for (int64_t kept : seenWhileWaiting) EXPECT_EQ(kept, 0);
}

// A printer that stays busy for hours must not hold off an update: the
// worker waiting for it does no print work, and its jobs wait in the store.
TEST(BusyWait, WaitingForABusyPrinterIsIdle) {
  Harness h;
  testing::Gate pausing, resume;
  h.timing.sleep = [&](const base::Context& ctx, base::Duration d) -> base::Status {
    pausing.Open();
    if (!resume.Wait()) return base::Fail(base::NewError("test: never resumed"));
    if (ctx.Done()) return base::Fail(ctx.Err());
    h.clock.Advance(d);
    return base::Ok();
  };
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  int64_t first = h.Submit(p.ID, "first");
  int64_t second = h.Submit(p.ID, "second");
  std::atomic<int> busy{0};
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    if (busy++ == 0) return base::Fail(testing::BusyError());
    return base::Ok();
  });
  EXPECT_FALSE(h.q->Idle().value_or(true)) << "two jobs due";
  h.StartRun();
  ASSERT_TRUE(pausing.Wait());
  auto idle = h.q->Idle();
  ASSERT_TRUE(idle) << idle.error().Text();
  EXPECT_TRUE(*idle) << "only a wait for a busy printer";
  resume.Open();
  ASSERT_TRUE(Eventually([&] { return h.Job(second).State == "done"; }));
  h.StopRun();
  EXPECT_EQ(h.Job(first).State, "done");
  EXPECT_TRUE(h.q->Idle().value_or(false));
}

// ---- against ippeveprinter ----

// Waits until every job has ended (done or failed).
bool allEnded(RealQueue& rq, const std::vector<int64_t>& ids, std::chrono::seconds limit) {
  return waitFor(
      [&] {
        for (int64_t id : ids) {
          std::string s = rq.Job(id).State;
          if (s != "done" && s != "failed") return false;
        }
        return true;
      },
      limit);
}

TEST(BusyPrinter, JobsSentBackToBackPrintOnceEachInOrder) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq;
  SlowPrinter printer(rq.dir);
  ASSERT_TRUE(printer.ok());
  model::Printer p = testing::AddPrinter(*rq.st, "slow");
  p.URI = printer.eve->uri();
  ASSERT_TRUE(rq.st->UpsertPrinter(p));

  std::vector<int64_t> ids;
  std::vector<std::string> titles;
  for (int i = 1; i <= 6; i++) {
    titles.push_back("busy" + std::to_string(i));
    ids.push_back(rq.Submit(p.ID, titles.back()));
  }
  const auto start = std::chrono::steady_clock::now();
  rq.Start();
  bool ended = allEnded(rq, ids, 180s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::testing::Test::RecordProperty("seconds", std::to_string(took));
  std::cout << "six jobs took " << took << " s\n";
  rq.Stop();
  ASSERT_TRUE(ended) << "jobs still waiting";

  for (size_t i = 0; i < ids.size(); i++) {
    SCOPED_TRACE(titles[i]);
    model::Job j = rq.Job(ids[i]);
    EXPECT_EQ(j.State, "done") << j.Error;
    EXPECT_EQ(j.Attempts, 1) << "a busy answer is not an attempt";
    EXPECT_EQ(j.Error, "");
  }
  ASSERT_TRUE(waitFor([&] { return printer.Received().size() >= titles.size(); }, 30s));
  EXPECT_EQ(printer.Received(), titles) << "each once, in the order sent";
}

// Jobs that come while their printer is off wait behind the first, on one
// retry time for the printer, and print in the order taken once it answers:
// a job that comes just as the printer is back does not overtake them.
TEST(PrinterAway, ItsJobsPrintInTheOrderTakenOnceItIsBack) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq(nullptr, 6s);
  const int port = testutil::FreePort();
  model::Printer p = testing::AddPrinter(*rq.st, "away");
  p.URI = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
  ASSERT_TRUE(rq.st->UpsertPrinter(p));
  rq.Start();

  const std::vector<std::string> titles = {"away1", "away2", "away3"};
  std::vector<int64_t> ids;
  ids.push_back(rq.Submit(p.ID, titles[0]));
  ASSERT_TRUE(waitFor([&] { return rq.Job(ids[0]).Attempts >= 1 &&
                                   rq.Job(ids[0]).State == "pending"; },
                      20s))
      << rq.Job(ids[0]).State;
  const std::string refused = rq.Job(ids[0]).Error;
  ids.push_back(rq.Submit(p.ID, titles[1]));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rq.Job(ids[1]).Attempts, 0) << "sent while its printer waits to be tried again: "
                                         << rq.Job(ids[1]).Error;
  SlowPrinter printer(rq.dir, 1, "", port);
  ASSERT_TRUE(printer.ok());
  ids.push_back(rq.Submit(p.ID, titles[2]));
  bool ended = allEnded(rq, ids, 90s);
  rq.Stop();
  ASSERT_TRUE(ended) << "jobs still waiting";
  for (size_t i = 0; i < ids.size(); i++) {
    SCOPED_TRACE(titles[i]);
    EXPECT_EQ(rq.Job(ids[i]).State, "done") << rq.Job(ids[i]).Error;
  }
  ASSERT_TRUE(waitFor([&] { return printer.Received().size() >= titles.size(); }, 30s));
  EXPECT_EQ(printer.Received(), titles) << "in the order taken; the first refusal: " << refused;
}

}  // namespace
}  // namespace tarnwick::queue
