// What printers say of their condition, as the queue asks it for the phones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/queue/test_eve.h"
#include "internal/queue/test_util.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Harness;

// A printer is asked when its condition is wanted and that is older than
// conditionEvery; sooner once its jobs showed it may have changed; never
// more than once for callers that come while the question is under way, and
// never outside Run. Until the new answer is there, callers get the old one.
TEST(PrinterCondition, AskedOnlyWhenWantedAndBoundedInHowOften) {
  Harness h;
  const model::Printer p = testing::AddPrinter(*h.st, "office");
  h.backends.SetStateOf([](const model::Printer&) -> base::Result<printers::Condition> {
    return printers::Condition{3, {"media-empty-error"}};
  });
  EXPECT_EQ(h.q->Condition(p), PrinterCondition{}) << "nothing is asked outside Run";
  EXPECT_EQ(h.backends.StateAsked(), 0);

  h.StartRun();
  const PrinterCondition outOfPaper{true, false, {"media-empty-error"}, 3};
  // (Run opens for questions as it starts.)
  ASSERT_TRUE(Eventually([&] { return h.q->Condition(p) == outOfPaper; }));
  for (int i = 0; i < 10; i++) EXPECT_EQ(h.q->Condition(p), outOfPaper);
  EXPECT_EQ(h.backends.StateAsked(), 1) << "answered from what it said";
  h.clock.Advance(h.timing.conditionEvery - 1s);
  EXPECT_EQ(h.q->Condition(p), outOfPaper);
  EXPECT_EQ(h.backends.StateAsked(), 1);
  h.clock.Advance(1s);
  EXPECT_EQ(h.q->Condition(p), outOfPaper);
  EXPECT_TRUE(Eventually([&] { return h.backends.StateAsked() == 2; }))
      << "asked again once the period has passed";

  // A job that printed: whatever held the printer may be gone.
  h.backends.SetStateOf([](const model::Printer&) -> base::Result<printers::Condition> {
    return printers::Condition{3, {}};
  });
  const int64_t id = h.Submit(p.ID, "doc");
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == model::kStateDone; }));
  EXPECT_EQ(h.q->Condition(p), outOfPaper) << "not before conditionSoonest";
  EXPECT_EQ(h.backends.StateAsked(), 2);
  h.clock.Advance(h.timing.conditionSoonest);
  const PrinterCondition idle{true, false, {}, 3};
  EXPECT_TRUE(Eventually([&] { return h.q->Condition(p) == idle; }));
  EXPECT_EQ(h.backends.StateAsked(), 3);

  // An edited printer is asked at once: its address may be another.
  model::Printer edited = p;
  edited.URI = "ipp://127.0.0.1:9/ipp/other";
  EXPECT_TRUE(Eventually([&] { return h.q->Condition(edited) == idle; }));
  EXPECT_EQ(h.backends.StateAsked(), 4);
  h.StopRun();
  EXPECT_EQ(h.q->Condition(edited), idle) << "what it said stays known after Run";
  EXPECT_EQ(h.backends.StateAsked(), 4);
}

// What a phone hears keeps up with the printer: once the last answer is a
// few seconds old, the next caller has the printer asked again (and is
// answered at once with what it said before), so that a tray filled or a
// paper run out reaches the phone in seconds.
TEST(PrinterCondition, AskedAgainOnceTheAnswerIsAFewSecondsOld) {
  Harness h;
  const model::Printer p = testing::AddPrinter(*h.st, "office");
  std::atomic<bool> filled = false;
  h.backends.SetStateOf([&](const model::Printer&) -> base::Result<printers::Condition> {
    if (filled) return printers::Condition{3, {}};
    return printers::Condition{4, {"media-empty-warning"}};
  });
  h.StartRun();
  const PrinterCondition outOfPaper{true, false, {"media-empty-warning"}, 4};
  ASSERT_TRUE(Eventually([&] { return h.q->Condition(p) == outOfPaper; }));
  filled = true;
  h.clock.Advance(3s);
  EXPECT_EQ(h.q->Condition(p), outOfPaper) << "answered at once with what it said";
  const PrinterCondition idle{true, false, {}, 3};
  EXPECT_TRUE(Eventually([&] { return h.q->Condition(p) == idle; }));
  EXPECT_EQ(h.backends.StateAsked(), 2);
  h.StopRun();
}

// A printer that takes the connection and never answers its first
// question is told as not answering two seconds into it, not as an idle
// printer until the question gives up; its answer, when it comes, holds.
TEST(PrinterCondition, AFirstQuestionUnansweredForTwoSecondsIsNotAnswering) {
  Harness h;
  h.timing.conditionWait = 10ms;
  h.Build();
  const model::Printer p = testing::AddPrinter(*h.st, "office");
  testing::Gate answer;
  h.backends.SetStateOf([&](const model::Printer&) -> base::Result<printers::Condition> {
    (void)answer.Wait();
    return printers::Condition{3, {}};
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] {
    (void)h.q->Condition(p);
    return h.backends.StateAsked() == 1;
  }));
  h.clock.Advance(1900ms);
  EXPECT_EQ(h.q->Condition(p), PrinterCondition{}) << "a printer may take a moment";
  h.clock.Advance(100ms);
  EXPECT_EQ(h.q->Condition(p), (PrinterCondition{true, true, {"offline-report"}, 0}));
  answer.Open();
  EXPECT_TRUE(Eventually([&] {
    return h.q->Condition(p) == PrinterCondition{true, false, {}, 3};
  }));
  h.StopRun();
}

// What each answer of the printer makes of its condition.
TEST(PrinterCondition, ThePrintersAnswers) {
  struct Case {
    std::string name;
    base::Result<printers::Condition> answer;
    PrinterCondition want;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 20; i++) many.push_back("reason-" + std::to_string(i) + "-report");
  std::vector<std::string> first16(many.begin(), many.begin() + 16);
  std::vector<Case> cases;
  cases.push_back({"idle", printers::Condition{3, {}}, {true, false, {}, 3}});
  cases.push_back({"stopped with a jam",
                   printers::Condition{5, {"media-jam-error"}},
                   {true, true, {"media-jam-error"}, 5}});
  cases.push_back({"printing, cover open",
                   printers::Condition{4, {"cover-open-warning"}},
                   {true, false, {"cover-open-warning"}, 4}});
  cases.push_back({"keywords only, each once",
                   printers::Condition{3,
                                       {"media-empty-error", "Bad Word", "", "a\nb",
                                        std::string(300, 'x'), "media-empty-error", "toner-low"}},
                   {true, false, {"media-empty-error", "toner-low"}, 3}});
  cases.push_back({"at most 16", printers::Condition{3, many}, {true, false, first16, 3}});
  cases.push_back({"cannot be reached",
                   base::Fail(base::WrapErrors("ipp x: dial tcp 127.0.0.1:9: connection refused",
                                               {base::ErrConnRefused})),
                   {true, true, {"offline-report"}, 0}});
  cases.push_back({"accepts and never answers",
                   base::Fail(base::ErrDeadlineExceeded),
                   {true, true, {"offline-report"}, 0}});
  cases.push_back({"cannot tell", base::Fail(printers::ErrNoCondition), {}});
  cases.push_back({"answers nonsense", base::Fail(base::NewError("ipp x: no printer-state")), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const model::Printer p = testing::AddPrinter(*h.st, "office");
    h.backends.SetStateOf([&](const model::Printer&) { return c.answer; });
    h.StartRun();
    ASSERT_TRUE(Eventually([&] {
      (void)h.q->Condition(p);
      return h.backends.StateAsked() > 0;
    }));
    EXPECT_EQ(h.q->Condition(p), c.want);
    h.StopRun();
  }
}

// A printer that answers slowly holds up the first question about it no
// longer than conditionWait; its answer is there for the next.
TEST(PrinterCondition, ASlowPrinterHoldsUpTheCallerOnlyBriefly) {
  Harness h;
  h.timing.conditionWait = 100ms;
  h.Build();
  const model::Printer p = testing::AddPrinter(*h.st, "office");
  testing::Gate answer;
  h.backends.SetStateOf([&](const model::Printer&) -> base::Result<printers::Condition> {
    (void)answer.Wait();
    return printers::Condition{5, {"paused"}};
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] {
    (void)h.q->Condition(p);
    return h.backends.StateAsked() > 0;
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.q->Condition(p), PrinterCondition{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  answer.Open();
  ASSERT_TRUE(Eventually([&] { return h.q->Condition(p).Stopped; }));
  EXPECT_EQ(h.backends.StateAsked(), 1);
  h.StopRun();
}

// Once a printer has answered, a caller is never held up by its next
// question, however long that lasts (a printer that went silent): it gets
// what the printer said before, and a printer that could not be reached
// is said so once the question gives up.
TEST(PrinterCondition, APrinterAskedAgainIsAnsweredForAtOnce) {
  Harness h;
  h.timing.conditionWait = 20s;  // a caller held up at all would show
  h.Build();
  const model::Printer p = testing::AddPrinter(*h.st, "office");
  testing::Gate silent;
  std::atomic<bool> gone = false;
  h.backends.SetStateOf([&](const model::Printer&) -> base::Result<printers::Condition> {
    if (!gone) return printers::Condition{3, {}};
    (void)silent.Wait();
    return base::Fail(base::ErrDeadlineExceeded);
  });
  h.StartRun();
  const PrinterCondition idle{true, false, {}, 3};
  ASSERT_TRUE(Eventually([&] { return h.q->Condition(p) == idle; }));
  gone = true;
  h.clock.Advance(h.timing.conditionEvery);
  for (int i = 0; i < 5; i++) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.q->Condition(p), idle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(Eventually([&] { return h.backends.StateAsked() == 2; }));
  silent.Open();
  EXPECT_TRUE(Eventually([&] {
    return h.q->Condition(p) == PrinterCondition{true, true, {"offline-report"}, 0};
  }));
  EXPECT_EQ(h.backends.StateAsked(), 2);
  h.StopRun();
}

// A printer whose question hangs holds up neither the questions to the
// other printers nor the callers that ask about them, alone or together
// (as the printers page does): the silent one is waited for no longer than
// conditionWait.
TEST(PrinterCondition, OneSilentPrinterHoldsUpNoOther) {
  Harness h;
  h.timing.conditionWait = 1s;
  h.Build();
  const model::Printer silent = testing::AddPrinter(*h.st, "silent");
  const model::Printer office = testing::AddPrinter(*h.st, "office");
  const model::Printer lab = testing::AddPrinter(*h.st, "lab");
  testing::Gate answer;
  h.backends.SetStateOf([&](const model::Printer& p) -> base::Result<printers::Condition> {
    if (p.ID == silent.ID) {
      (void)answer.Wait();
      return base::Fail(base::ErrDeadlineExceeded);
    }
    return printers::Condition{p.ID == office.ID ? 4 : 3, {}};
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] {
    (void)h.q->Condition(silent);
    return h.backends.StateAsked() == 1;
  }));
  const PrinterCondition busy{true, false, {}, 4}, idle{true, false, {}, 3};
  EXPECT_TRUE(testing::waitFor([&] { return h.q->Condition(office) == busy; }, 5s))
      << "asked while the silent printer's question hangs";
  EXPECT_TRUE(testing::waitFor([&] { return h.q->Condition(lab) == idle; }, 5s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.q->Conditions({silent, office, lab}),
            (std::vector<PrinterCondition>{{}, busy, idle}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  answer.Open();
  h.StopRun();
}

// A real printer that runs out of paper while it prints: the queue hears
// it, as the phones then do.
TEST(PrinterCondition, ARealPrinterThatRunsOutOfPaper) {
  TW_REQUIRE_SLOW_PRINTER();
  testutil::TempDir home("tw-cond");
  testing::SlowPrinter printer(home, 0, "echo 'STATE: +media-empty-error' >&2");
  ASSERT_TRUE(printer.ok());
  testing::RealQueue rq;
  rq.timing.conditionSoonest = 0s;
  rq.Restart();
  model::Printer p = testing::AddPrinter(*rq.st, "eve");
  p.URI = printer.eve->uri();
  ASSERT_TRUE(rq.st->UpsertPrinter(p));
  rq.Start();
  PrinterCondition before;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        before = rq.q->Condition(p);
        return before.Known;
      },
      20s));
  EXPECT_TRUE(before.Known);
  EXPECT_FALSE(before.Stopped);
  EXPECT_EQ(before.Reasons, std::vector<std::string>{});

  const int64_t id = rq.Submit(p.ID, "one");
  ASSERT_TRUE(testing::waitFor([&] { return rq.Job(id).State == model::kStateDone; }, 30s))
      << rq.Job(id).State << " " << rq.Job(id).Error;
  PrinterCondition after;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        after = rq.q->Condition(p);
        return !after.Reasons.empty();
      },
      20s));
  // ippeveprinter gives the reason its own suffix.
  ASSERT_EQ(after.Reasons.size(), 1u);
  EXPECT_TRUE(after.Reasons[0].starts_with("media-empty")) << after.Reasons[0];
  rq.Stop();
}

}  // namespace
}  // namespace tarnwick::queue
