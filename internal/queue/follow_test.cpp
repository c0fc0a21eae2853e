// The job a printer holds: the worker follows it to its end at the printer,
// a start follows what a stop left there, and a cancel takes the copy back
// once the spooler or printer answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/printers/backend.h"
#include "internal/printers/busy.h"
#include "internal/queue/rules.h"
#include "internal/queue/test_eve.h"
#include "internal/queue/test_util.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using printers::Resumed;
using testing::Eventually;
using testing::Harness;
using testing::T0;

// A pending job whose document a printer holds under spoolerID, as a stop
// leaves it.
int64_t keptJob(Harness& h, int64_t printerID, int64_t spoolerID) {
  const int64_t id = h.Submit(printerID, "doc");
  model::Job j = h.Job(id);
  j.SpoolerJobID = spoolerID;
  j.SpoolerSentAt = T0() - 1min;
  j.Attempts = 1;  // the send that left it there
  EXPECT_TRUE(h.st->UpdateJob(j));
  return id;
}

base::Error endedAtPrinter() {
  return base::WrapErrors(
      "ipp ipp://127.0.0.1:631/ipp/print: the printer aborted job 17: media-jam",
      {printers::ErrEndedAtPrinter});
}

TEST(ResumeKeptJob, WhatThePrinterSaysDecides) {
  using Answer = std::function<base::Result<Resumed>(size_t call)>;
  struct Case {
    std::string name;
    Answer answer;
    std::string state;  // the job's state once the worker is through with it
    size_t sends;       // documents sent again
    size_t asked;       // Resume calls at least
    std::string error;
    int64_t kept;  // the spooler id the row keeps
  };
  const std::vector<Case> cases = {
      {"printed", [](size_t) { return Resumed::kPrinted; }, "done", 0, 1, "", 0},
      {"never printed", [](size_t) { return Resumed::kSendAgain; }, "done", 1, 1, "", 0},
      {"ended at the printer",
       [](size_t) -> base::Result<Resumed> { return base::Fail(endedAtPrinter()); }, "failed", 0, 1,
       endedAtPrinter().Text(), 0},
      {"busy, then printed",
       [](size_t call) -> base::Result<Resumed> {
         if (call == 0) return base::Fail(testing::BusyError());
         return Resumed::kPrinted;
       },
       "done", 0, 2, "", 0},
      {"no answer",
       [](size_t) -> base::Result<Resumed> {
         return base::Fail(base::NewError("dial tcp 127.0.0.1:631: connection refused"));
       },
       "pending", 0, 1, "dial tcp 127.0.0.1:631: connection refused", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SleepMovesClock();
    const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
    const int64_t id = keptJob(h, printer, 17);
    std::atomic<size_t> calls{0};
    h.backends.SetResume([&](const base::Context&, const printers::KeptJob& kept) {
      EXPECT_EQ(kept.ID, 17);
      EXPECT_EQ(kept.SentAt, T0() - 1min);
      return c.answer(calls++);
    });
    h.StartRun();
    ASSERT_TRUE(Eventually([&] {
      model::Job j = h.Job(id);
      return calls >= c.asked && j.State == c.state && j.Error == c.error;
    })) << h.Job(id).State
        << " " << h.Job(id).Error;
    h.StopRun();
    model::Job j = h.Job(id);
    EXPECT_EQ(h.backends.Count(), c.sends) << "never sent again unless it never printed";
    EXPECT_EQ(j.SpoolerJobID, c.kept);
    // A printer that does not answer is asked again at its retry time,
    // which a sleep that moves the clock brings at once.
    // The attempts are the sends: a follow is none, nor a busy answer.
    if (c.state != "pending") {
      EXPECT_EQ(j.Attempts, 1 + static_cast<int64_t>(c.sends));
    }
  }
}

// While the printer holds the job, its reasons are on the job; they go when
// it has printed.
TEST(ResumeKeptJob, PrintersReasonsShowWhileItWaitsThere) {
  Harness h;
  const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
  const int64_t id = keptJob(h, printer, 17);
  testing::Gate release;
  h.backends.SetResume([&](const base::Context&, const printers::KeptJob& kept) {
    kept.Waiting("media-empty");
    kept.Waiting("media-empty");
    if (!release.Wait()) return base::Result<Resumed>(base::Fail(base::NewError("test: stuck")));
    return base::Result<Resumed>(Resumed::kPrinted);
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).Error == "waiting at the printer: media-empty"; }));
  EXPECT_EQ(h.Job(id).State, "printing");
  release.Open();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; }));
  h.StopRun();
  EXPECT_EQ(h.Job(id).Error, "");
}

// A job that the printer may hold is never failed for its age: a printer
// that does not answer (the server came up before it after a power cut) is
// asked again at the retry pause, its silence counted from the first
// question it left unanswered.
TEST(ResumeKeptJob, AgeNeverFailsAJobThePrinterMayHold) {
  Harness h;
  h.SleepMovesClock();
  const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
  const int64_t id = keptJob(h, printer, 17);
  model::Job j = h.Job(id);
  j.CreatedAt = T0() - 2h;
  ASSERT_TRUE(h.st->UpdateJob(j));
  std::mutex mu;
  std::vector<std::optional<base::MonoTime>> silentSince;  // guarded by mu
  h.backends.SetResume(
      [&](const base::Context&, const printers::KeptJob& kept) -> base::Result<Resumed> {
        std::lock_guard lock(mu);
        silentSince.push_back(kept.SilentSince);
        if (silentSince.size() <= 3)
          return base::Fail(base::NewError("dial tcp 127.0.0.1:631: connection refused"));
        return Resumed::kPrinted;
      });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] {
    h.clock.Advance(10s);  // on to the next try
    return h.Job(id).State != "pending" && h.Job(id).State != "printing";
  })) << h.Job(id).State;
  h.StopRun();
  j = h.Job(id);
  EXPECT_EQ(j.State, "done") << j.Error;
  EXPECT_EQ(h.backends.Count(), 0u) << "never sent again while the printer may hold it";
  std::lock_guard lock(mu);
  ASSERT_EQ(silentSince.size(), 4u);
  EXPECT_FALSE(silentSince[0]);
  ASSERT_TRUE(silentSince[1]) << "the silence of the first question counts on";
  EXPECT_EQ(silentSince[2], silentSince[1]);
  EXPECT_EQ(silentSince[3], silentSince[1]);
}

// A printer that took the job and lost it to a restart is sent it again at
// once, whatever the job's age; one that loses it again and again fails it
// after the third send, however young the job (no retry sends it again).
TEST(FollowedJob, LostAtThePrinterIsSentAgainAtOnceWhateverItsAge) {
  struct Case {
    std::string name;
    size_t losses;  // sends that the printer loses, before one it prints
    std::string state;
    size_t sends;
    bool young = false;  // within the hour of retries
  };
  const std::vector<Case> cases = {
      {"lost once", 1, "done", 2},
      {"lost twice", 2, "done", 3},
      {"lost at every send", 99, "failed", 3},
      {"lost at every send, young", 99, "failed", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
    const int64_t id = h.Submit(printer, "doc");
    model::Job j = h.Job(id);
    if (!c.young) j.CreatedAt = T0() - 2h;
    ASSERT_TRUE(h.st->UpdateJob(j));
    std::atomic<size_t> sends{0};
    h.backends.SetHandler([&](const base::Context&, const testing::PrintCall& call) {
      const size_t n = ++sends;
      (void)call.doc.Accepted(static_cast<int64_t>(n));
      if (n > c.losses) return base::Ok();
      return base::Status(base::Fail(base::WrapErrors(
          "ipp x: the printer restarted and no longer knows job 1; sending it again",
          {printers::ErrLostAtPrinter})));
    });
    h.StartRun();
    ASSERT_TRUE(Eventually([&] { return h.Job(id).State == c.state; })) << h.Job(id).State;
    h.StopRun();
    j = h.Job(id);
    EXPECT_EQ(h.backends.Count(), c.sends);
    EXPECT_EQ(j.Attempts, static_cast<int64_t>(c.sends)) << "each send is an attempt";
    EXPECT_EQ(j.SpoolerJobID, 0);
    EXPECT_EQ(j.LostSends, static_cast<int64_t>(std::min(c.losses, c.sends)));
    if (c.state == "failed") {
      EXPECT_TRUE(j.Error.starts_with("the printer lost the job 3 times")) << j.Error;
      EXPECT_NE(j.Error.find("no longer knows job 1"), std::string::npos) << j.Error;
    }
    for (const auto& call : h.backends.Calls()) EXPECT_EQ(call.at, T0()) << "sent again at once";
  }
}

// The sends a printer lost count over the job's life: a start that finds
// the printer lost the job it held (it restarted meanwhile) counts on from
// the sends lost before, and the job is sent at most three times in all.
TEST(FollowedJob, LostSendsCountOverAStartOfTheServer) {
  Harness h;
  const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
  const int64_t id = h.Submit(printer, "doc");
  std::atomic<size_t> sends{0};
  testing::Gate held;
  h.backends.SetHandler([&](const base::Context& ctx, const testing::PrintCall& call) {
    const size_t n = ++sends;
    (void)call.doc.Accepted(static_cast<int64_t>(n));
    if (n == 1) {
      // Held at the printer when the server stops.
      held.Open();
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      return base::Status(base::Fail(ctx.Err()));
    }
    return base::Status(base::Fail(
        base::WrapErrors("ipp x: the printer restarted and no longer knows job 2; sending it again",
                         {printers::ErrLostAtPrinter})));
  });
  // The printer restarted while the server was down: the job it held is
  // gone there.
  h.backends.SetResume([](const base::Context&, const printers::KeptJob&) {
    return base::Result<Resumed>(Resumed::kSendAgain);
  });
  h.StartRun();
  ASSERT_TRUE(held.Wait());
  h.StopRun();
  ASSERT_EQ(h.Job(id).SpoolerJobID, 1);
  ASSERT_EQ(h.Job(id).State, "pending");

  h.Build();  // the server's next start
  ASSERT_TRUE(h.q->Recover());
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "failed"; })) << h.Job(id).State;
  h.StopRun();
  const model::Job j = h.Job(id);
  EXPECT_EQ(sends.load(), 3u) << "at most three sends in all";
  EXPECT_EQ(j.LostSends, 3);
  EXPECT_EQ(h.backends.Resumed(), std::vector<int64_t>{1});
  EXPECT_TRUE(j.Error.starts_with("the printer lost the job 3 times")) << j.Error;
}

// The write of the printer's job id meets a full disk: the id stays with
// the job, and a stop puts the job back with it (never to be sent twice).
TEST(FollowedJob, IdKeptOnAFullDiskGoesBackWithTheJobAtAStop) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"));
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
  const int64_t id = h.Submit(printer, "doc");
  testing::Gate taken;
  std::atomic<bool> kept{false};
  h.backends.SetHandler([&](const base::Context& ctx, const testing::PrintCall& call) {
    disk.Fill();
    kept = call.doc.Accepted(23);
    disk.Free();
    taken.Open();
    while (!ctx.Done()) std::this_thread::sleep_for(10ms);  // held at the printer
    return base::Status(base::Fail(ctx.Err()));
  });
  h.StartRun();
  ASSERT_TRUE(taken.Wait());
  EXPECT_TRUE(kept);
  EXPECT_EQ(h.Job(id).SpoolerJobID, 0) << "the disk was full when the id came";
  h.StopRun();
  model::Job j = h.Job(id);
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.SpoolerJobID, 23);
}

// What marks the printer's job is in the row as soon as it is known: a cut
// told before the id goes in the id's own write (a crash right after it
// leaves a cut job, taken back, never followed as whole), and what a
// follow learns (the printer said it printed all) is kept at once.
TEST(FollowedJob, TheMarkIsInTheRowAsSoonAsItIsKnown) {
  Harness h;
  const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
  const int64_t cut = h.Submit(printer, "doc");
  testing::Gate taken;
  model::Job atAccept;
  h.backends.SetHandler([&](const base::Context& ctx, const testing::PrintCall& call) {
    call.doc.Identified("cut");
    (void)call.doc.Accepted(23);
    atAccept = h.Job(cut);
    taken.Open();
    while (!ctx.Done()) std::this_thread::sleep_for(10ms);  // the crash
    return base::Status(base::Fail(ctx.Err()));
  });
  h.StartRun();
  ASSERT_TRUE(taken.Wait());
  h.StopRun();
  EXPECT_EQ(atAccept.SpoolerJobID, 23);
  EXPECT_EQ(atAccept.SpoolerJobMark, "cut");

  const int64_t followed = keptJob(h, printer, 17);
  h.backends.SetHandler(nullptr);
  std::mutex mu;
  model::Job whenTold;  // guarded by mu
  h.backends.SetResume([&](const base::Context&, const printers::KeptJob& kept) {
    if (kept.ID != 17) return base::Result<Resumed>(Resumed::kSendAgain);
    kept.Marked("up=5;whole=1");
    std::lock_guard lock(mu);
    whenTold = h.Job(followed);
    return base::Result<Resumed>(base::Fail(testing::BusyError()));
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return whenTold.ID != 0;
  }));
  h.StopRun();
  std::lock_guard lock(mu);
  EXPECT_EQ(whenTold.SpoolerJobID, 17);
  EXPECT_EQ(whenTold.SpoolerJobMark, "up=5;whole=1");
}

// ---- withdrawing a cancelled job's copy ----

// A cancelled job that a stop left with its printer.
int64_t cancelledKeptJob(Harness& h, int64_t printerID) {
  const int64_t id = keptJob(h, printerID, 17);
  model::Job j = h.Job(id);
  j.State = std::string(model::kStateFailed);
  j.Error = std::string(model::kErrCanceled);
  EXPECT_TRUE(h.st->UpdateJob(j));
  return id;
}

TEST(WithdrawCancelled, KeepsTheIdUntilTheSpoolerAnswers) {
  const base::Error away = base::NewError("CUPS: the spooler is not running");
  const base::Error late = base::WrapErrors("ipp x: job 17 is past cancelling (processing)",
                                            {printers::ErrPastCancelling});
  const base::Error printed =
      base::WrapErrors("ipp x: job 17 is past cancelling (completed)",
                       {printers::ErrPastCancelling, printers::ErrPrintedBeforeCancel});
  struct Case {
    std::string name;
    base::Status answer;
    bool ok;
    int64_t kept;
    std::string error;
    std::string state = "failed";
  };
  const std::vector<Case> cases = {
      {"cancelled there", base::Ok(), true, 0, "canceled"},
      {"spooler away", base::Fail(away), false, 17, "canceled"},
      {"past cancelling", base::Fail(late), true, 0,
       std::string(kErrCancelTooLate) + ": " + late.Text()},
      {"printed before the cancel came", base::Fail(printed), true, 0, "", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
    const int64_t id = cancelledKeptJob(h, printer);
    h.backends.SetWithdraw([&](int64_t) { return c.answer; });
    auto st = h.q->WithdrawCancelled(base::Context::Background(), id);
    EXPECT_EQ(st.has_value(), c.ok);
    model::Job j = h.Job(id);
    EXPECT_EQ(j.SpoolerJobID, c.kept);
    EXPECT_EQ(j.Error, c.error);
    EXPECT_EQ(j.State, c.state);
  }
}

// A job cancelled while its printer works on it, as Cancel-Job does it (the
// row failed "canceled" in one write, then the queue told): the attempt
// ends; whatever the printer answers at that moment, the job stays
// cancelled; the printer's copy is taken back by the id it gave, at once
// (before the attempt has ended, once however often the cancel is told)
// and again by the worker once it has; and the printer's next job prints.
TEST(CancelWhilePrinting, EndsTheAttemptTakesTheCopyBackAndTheNextJobGoes) {
  for (const bool printedMeanwhile : {false, true}) {
    SCOPED_TRACE(printedMeanwhile ? "the printer answers printed as the cancel comes"
                                  : "the cancel ends the wait at the printer");
    Harness h;
    const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
    testing::Gate atPrinter, answer;
    h.backends.SetHandler([&](const base::Context& ctx, const testing::PrintCall& call) {
      if (call.data != "first") return base::Ok();
      EXPECT_TRUE(call.doc.Accepted(77));
      atPrinter.Open();
      if (printedMeanwhile) {
        answer.Wait();
        return base::Ok();
      }
      auto slept = base::Sleep(ctx, 20s);
      return slept ? base::Status(base::Fail(base::NewError("test: never cancelled")))
                   : base::Status(base::Fail(slept.error()));
    });
    const int64_t first = h.Submit(printer, "first");
    const int64_t second = h.Submit(printer, "second");
    h.StartRun();
    ASSERT_TRUE(atPrinter.Wait());
    auto cancelled = h.st->FailJobIf(first, {model::kStatePrinting}, model::kErrCanceled, T0());
    ASSERT_TRUE(cancelled && *cancelled);
    ASSERT_TRUE(h.q->WithdrawCancelled(base::Context::Background(), first));
    // Run's round of the cancelled jobs may find it too while its attempt
    // ends: the printer is told once.
    ASSERT_TRUE(h.q->WithdrawCancelled(base::Context::Background(), first));
    // Told before the call returns; the worker, whose attempt the cancel
    // ended, may already have told it again.
    const std::vector<int64_t> atOnce = h.backends.Withdrawn();
    EXPECT_TRUE(!atOnce.empty() && atOnce.front() == 77) << "not told at once";
    answer.Open();
    EXPECT_TRUE(Eventually([&] { return h.Job(second).State == "done"; })) << h.Job(second).State;
    EXPECT_TRUE(Eventually([&] { return h.Job(first).SpoolerJobID == 0; }));
    h.StopRun();
    const model::Job j = h.Job(first);
    EXPECT_EQ(j.State, "failed");
    EXPECT_EQ(j.Error, "canceled");
    EXPECT_EQ(h.backends.Withdrawn(), (std::vector<int64_t>{77, 77}));
  }
}

// Whoever cancelled a job its printer works on hears how the cancel ended:
// SettleCancelled returns once the worker whose attempt it ended has had
// the printer's word on its copy (done where the printer had completed it
// first), and no later than its own context where the printer says nothing.
TEST(CancelWhilePrinting, SettleCancelledReturnsWithThePrintersWord) {
  const base::Error printed =
      base::WrapErrors("ipp x: job 77 is past cancelling (completed)",
                       {printers::ErrPastCancelling, printers::ErrPrintedBeforeCancel});
  struct Case {
    std::string name;
    std::optional<base::Error> refusal;  // what the printer answers the cancel
    bool silent;                         // it answers only once the test lets it
    std::string state, error;
  };
  const std::vector<Case> cases = {
      {"cancelled there", std::nullopt, false, "failed", "canceled"},
      {"printed before the cancel came", printed, false, "done", ""},
      {"the printer says nothing", std::nullopt, true, "failed", "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
    testing::Gate atPrinter, answer;
    h.backends.SetHandler([&](const base::Context& ctx, const testing::PrintCall& call) {
      EXPECT_TRUE(call.doc.Accepted(77));
      atPrinter.Open();
      auto slept = base::Sleep(ctx, 20s);
      return slept ? base::Status(base::Fail(base::NewError("test: never cancelled")))
                   : base::Status(base::Fail(slept.error()));
    });
    std::atomic<int> asked{0};
    h.backends.SetWithdraw([&](int64_t) -> base::Status {
      // The first is the cancel told while the attempt is under way, which
      // waits no longer than its limit (the fake does not hear its end).
      if (c.silent) (void)answer.Wait(asked++ == 0 ? kCancelFirstLimit : 20s);
      if (c.refusal) return base::Fail(*c.refusal);
      return base::Ok();
    });
    const int64_t id = h.Submit(printer, "doc");
    h.StartRun();
    ASSERT_TRUE(atPrinter.Wait());
    auto cancelled = h.st->FailJobIf(id, {model::kStatePrinting}, model::kErrCanceled, T0());
    ASSERT_TRUE(cancelled && *cancelled);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.silent ? 300ms : 20s);
    EXPECT_TRUE(h.q->SettleCancelled(ctx, id));
    const bool cut = ctx.Done();
    cancel();
    EXPECT_EQ(cut, c.silent) << "returned before the printer's word";
    // Read at once: the row already tells.
    model::Job j = h.Job(id);
    EXPECT_EQ(j.State, c.state);
    EXPECT_EQ(j.Error, c.error);
    EXPECT_EQ(j.SpoolerJobID, c.silent ? 77 : 0);
    answer.Open();
    EXPECT_TRUE(Eventually([&] { return h.Job(id).SpoolerJobID == 0; }));
    h.StopRun();
    // Told while the attempt was under way, then by its worker.
    EXPECT_EQ(h.backends.Withdrawn(), (std::vector<int64_t>{77, 77}));
  }
}

// While a cancel waits for a printer that does not answer it, the queue's
// other work goes on: another printer's job prints, and another job of the
// same printer is cancelled at once.
TEST(CancelWhilePrinting, AWaitForTheWordOfASilentPrinterHoldsUpNoOtherWork) {
  Harness h;
  const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
  const int64_t other = testing::AddPrinter(*h.st, "lab").ID;
  testing::Gate atPrinter, answer;
  h.backends.SetHandler([&](const base::Context& ctx, const testing::PrintCall& call) {
    if (call.data != "held") return base::Ok();
    EXPECT_TRUE(call.doc.Accepted(77));
    atPrinter.Open();
    auto slept = base::Sleep(ctx, 20s);
    return slept ? base::Status(base::Fail(base::NewError("test: never cancelled")))
                 : base::Status(base::Fail(slept.error()));
  });
  h.backends.SetWithdraw([&](int64_t) -> base::Status {
    answer.Wait();
    return base::Ok();
  });
  const int64_t held = h.Submit(printer, "held");
  const int64_t next = h.Submit(printer, "next");
  h.StartRun();
  ASSERT_TRUE(atPrinter.Wait());
  auto cancelled = h.st->FailJobIf(held, {model::kStatePrinting}, model::kErrCanceled, T0());
  ASSERT_TRUE(cancelled && *cancelled);
  std::atomic<bool> settled{false};
  std::thread waiter([&] {
    EXPECT_TRUE(h.q->SettleCancelled(base::Context::Background(), held));
    settled = true;
  });
  const int64_t elsewhere = h.Submit(other, "elsewhere");
  EXPECT_TRUE(Eventually([&] { return h.Job(elsewhere).State == "done"; }));
  auto second = h.st->FailJobIf(next, {model::kStatePending}, model::kErrCanceled, T0());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(h.q->SettleCancelled(base::Context::Background(), next));
  EXPECT_FALSE(settled) << "the printer has not answered yet";
  answer.Open();
  waiter.join();
  EXPECT_EQ(h.Job(held).SpoolerJobID, 0);
  h.StopRun();
  EXPECT_EQ(h.Job(held).Error, "canceled");
  EXPECT_EQ(h.backends.Withdrawn(), (std::vector<int64_t>{77, 77}));
}

TEST(WithdrawCancelled, RunTriesAgainUntilTheSpoolerHasTakenItBack) {
  Harness h;
  h.timing.withdrawEvery = 20ms;
  h.Build();
  const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
  const int64_t id = cancelledKeptJob(h, printer);
  std::atomic<int> tries{0};
  h.backends.SetWithdraw([&](int64_t) -> base::Status {
    if (tries++ < 2) return base::Fail(base::NewError("CUPS: the spooler is not running"));
    return base::Ok();
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).SpoolerJobID == 0; }));
  h.StopRun();
  EXPECT_EQ(h.backends.Withdrawn(), (std::vector<int64_t>{17, 17, 17}));
  EXPECT_EQ(h.Job(id).Error, "canceled");
  EXPECT_EQ(h.backends.Count(), 0u) << "a cancelled job is never sent";
}

// ---- against ippeveprinter ----

using testing::RealQueue;
using testing::SlowPrinter;
using testing::waitFor;

// Passes everything to the real backend and counts its busy answers.
class countingBackend final : public printers::Backend {
 public:
  countingBackend(std::unique_ptr<printers::Backend> inner, std::atomic<int>* busy)
      : inner_(std::move(inner)), busy_(busy) {}
  base::Status Print(const base::Context& ctx, const printers::Doc& doc) override {
    auto st = inner_->Print(ctx, doc);
    if (!st && printers::Busy(st.error())) (*busy_)++;
    return st;
  }
  base::Result<Resumed> Resume(const base::Context& ctx, const printers::KeptJob& kept) override {
    return inner_->Resume(ctx, kept);
  }

 private:
  std::unique_ptr<printers::Backend> inner_;
  std::atomic<int>* busy_;
};

printers::BackendFactory counting(const printers::Env& env, std::atomic<int>* busy) {
  return [&env, busy](const model::Printer& p) -> base::Result<std::unique_ptr<printers::Backend>> {
    TW_ASSIGN_OR_RETURN(auto b, env.For(p));
    return std::unique_ptr<printers::Backend>(
        std::make_unique<countingBackend>(std::move(b), busy));
  };
}

model::Printer addEve(RealQueue& rq, const SlowPrinter& printer) {
  model::Printer p = testing::AddPrinter(*rq.st, "slow");
  p.URI = printer.eve->uri();
  EXPECT_TRUE(rq.st->UpsertPrinter(p));
  return p;
}

TEST(FollowedPrinter, JobStaysPrintingUntilThePrinterCompletesIt) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq;
  SlowPrinter printer(rq.dir, 3);
  ASSERT_TRUE(printer.ok());
  const model::Printer p = addEve(rq, printer);
  const int64_t id = rq.Submit(p.ID, "slowjob");
  rq.Start();
  // The printer has taken the document (and named its job) and still
  // works on it.
  ASSERT_TRUE(
      waitFor([&] { return printer.Received().size() == 1 && rq.Job(id).SpoolerJobID > 0; }, 60s))
      << rq.Job(id).State << " " << rq.Job(id).Error;
  model::Job j = rq.Job(id);
  EXPECT_EQ(j.State, "printing") << "not done while the printer still prints it";
  // Nothing holds it there: it just prints, and no note says otherwise.
  bool noted = waitFor([&] { return !rq.Job(id).Error.empty(); }, 2s);
  EXPECT_FALSE(noted) << rq.Job(id).Error;
  ASSERT_TRUE(waitFor([&] { return rq.Job(id).State == "done"; }, 60s)) << rq.Job(id).Error;
  rq.Stop();
  j = rq.Job(id);
  EXPECT_EQ(j.Error, "");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(printer.Received(), std::vector<std::string>{"slowjob"});
}

TEST(FollowedPrinter, JobsBackToBackArriveOnceEachInOrderWithoutBusyAnswers) {
  TW_REQUIRE_SLOW_PRINTER();
  std::atomic<int> busy{0};
  printers::Env env;
  RealQueue rq(counting(env, &busy));
  SlowPrinter printer(rq.dir, 1);
  ASSERT_TRUE(printer.ok());
  const model::Printer p = addEve(rq, printer);
  const std::vector<std::string> titles = {"one", "two", "three"};
  std::vector<int64_t> ids;
  for (const auto& t : titles) ids.push_back(rq.Submit(p.ID, t));
  rq.Start();
  ASSERT_TRUE(waitFor([&] { return rq.Job(ids.back()).State == "done"; }, 120s))
      << rq.Job(ids.back()).State << " " << rq.Job(ids.back()).Error;
  rq.Stop();
  for (int64_t id : ids) {
    model::Job j = rq.Job(id);
    EXPECT_EQ(j.State, "done") << j.Error;
    EXPECT_EQ(j.Attempts, 1);
  }
  EXPECT_EQ(busy.load(), 0) << "the next job went only once the printer had ended the last";
  EXPECT_EQ(printer.Received(), titles);
}

TEST(FollowedPrinter, JobThePrinterAbortsFailsWithItsReasonAndIsNotSentAgain) {
  TW_REQUIRE_SLOW_PRINTER();
  RealQueue rq;
  SlowPrinter printer(rq.dir, 1, "sleep 1\nexit 1");
  ASSERT_TRUE(printer.ok());
  const model::Printer p = addEve(rq, printer);
  const int64_t id = rq.Submit(p.ID, "jammed");
  rq.Start();
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = rq.Job(id).State;
        return s == "done" || s == "failed";
      },
      60s));
  // Long enough for a retry to show, were there one.
  std::this_thread::sleep_for(1s);
  rq.Stop();
  model::Job j = rq.Job(id);
  std::cout << "the job's error: " << j.Error << "\n";
  EXPECT_EQ(j.State, "failed");
  EXPECT_NE(j.Error.find("the printer aborted job"), std::string::npos) << j.Error;
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.SpoolerJobID, 0);
  EXPECT_EQ(printer.Received(), std::vector<std::string>{"jammed"});
}

}  // namespace
}  // namespace tarnwick::queue
