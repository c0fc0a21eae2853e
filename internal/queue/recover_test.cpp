// Start-up recovery, the abort of stale created jobs, the spool sweep and
// the purge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/printers/ipp_internal.h"
#include "internal/queue/rules.h"
#include "internal/queue/test_peer.h"
#include "internal/queue/test_util.h"

namespace tarnwick::queue {

namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Exists;
using testing::Harness;
using testing::List;
using testing::T0;

// Stores a job in the given state with a document in the spool folder when
// withFile is set; returns its id.
int64_t addJob(Harness& h, std::string state, std::string source = "ipp", base::Time created = T0(),
               int64_t attempts = 0, bool withFile = true, int64_t printerID = 1,
               int64_t crashes = 0) {
  model::Job j;
  j.Source = std::move(source);
  j.PrinterID = printerID;
  j.State = std::move(state);
  j.CreatedAt = created;
  j.NextTryAt = created;
  j.Attempts = attempts;
  j.Crashes = crashes;
  // The row looks as after an earlier failed attempt only when attempts is not zero. Recover has
  // to leave that reason in place on a job it puts back to pending, which the first test checks.
  j.Error = attempts ? "raw 10.0.0.9:9100: connection refused" : "";
  auto id = h.st->CreateJob(j);
  EXPECT_TRUE(id);
  // The document's path is built from the job's id, so the row has to exist first. It is then read
  // back and updated, so that the update starts from the row as stored. Without a file the stored
  // SpoolPath keeps its default.
  if (withFile) {
    j = h.Job(*id);
    j.SpoolPath = h.q->spoolPath(*id);
    testing::WriteFile(j.SpoolPath, "doc");
    EXPECT_TRUE(h.st->UpdateJob(j));
  }
  return *id;
}

// One job of each kind goes through a single Recover, so the steps are also checked against each
// other: the printing and receiving jobs first, then the stale created ones, then the sweep, which
// must spare the document of a job that has only just gone back to pending.
TEST(Recover, PutsEveryInterruptedJobWhereItBelongs) {
  Harness h;
  h.clock.Set(T0() + 10min);
  const int64_t ipp = addJob(h, "printing", "ipp", T0(), 1);
  // It differs from the job above only in its source. With no spooler id kept, recoverJob fails an
  // Odoo job even while its document is there and its attempts and age are within the retry rules.
  const int64_t odoo = addJob(h, "printing", "odoo", T0(), 1);
  const int64_t upload = addJob(h, "receiving");
  // The two created jobs lie on either side of the grace. Now is T0 + 600s, so the cut-off is T0 +
  // 540s: this one, made at exactly 540s, is not before it and stays, while the next, made at
  // 539s, is aborted.
  const int64_t fresh = addJob(h, "created", "ipp", T0() + 10min - 60s, 0, false);
  const int64_t stale = addJob(h, "created", "ipp", T0() + 10min - 61s, 0, false);
  const int64_t pending = addJob(h, "pending");
  const int64_t done = addJob(h, "done", "ipp", T0(), 1, false);

  ASSERT_TRUE(h.q->Recover());

  model::Job j = h.Job(ipp);
  EXPECT_EQ(j.State, "pending");
  // Due at once: the next try is set to the time of the recovery and no retry delay is added. The
  // attempt count and the last error stay as they were, since recovery itself is not an attempt.
  EXPECT_EQ(j.NextTryAt, T0() + 10min);
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.Error, "raw 10.0.0.9:9100: connection refused");
  EXPECT_TRUE(Exists(j.SpoolPath));

  struct Failed {
    int64_t id;
    std::string error;
  };
  for (const Failed& f :
       std::vector<Failed>{{odoo, "interrupted: the server stopped while printing"},
                           {upload, "interrupted upload"},
                           {stale, "aborted: no document"}}) {
    SCOPED_TRACE(f.error);
    j = h.Job(f.id);
    EXPECT_EQ(j.State, "failed");
    EXPECT_EQ(j.Error, f.error);
    // A failed job must lose both the file and the path in its row. The end time is the queue's
    // clock at the recovery, not the time the job was made or last tried.
    EXPECT_EQ(j.SpoolPath, "");
    EXPECT_EQ(j.DoneAt, T0() + 10min);
    EXPECT_FALSE(Exists(h.q->spoolPath(f.id)));
  }
  EXPECT_EQ(h.Job(fresh).State, "created");
  EXPECT_EQ(h.Job(pending).State, "pending");
  EXPECT_EQ(h.Job(done).State, "done");
  // The exact listing also shows that nothing else was left in the folder: the Odoo job's and the
  // upload's documents went when those jobs were failed.
  EXPECT_EQ(List(h.spool), (std::vector<std::string>{std::to_string(ipp) + ".in",
                                                     std::to_string(pending) + ".in"}));
}

// Two limits decide, and the attempt count is not one of them. Two crashes still print again and
// the third ends the job; an age of exactly 60 minutes still passes and one second more does not.
// So 90 attempts with 2 crashes go on, while 9 attempts with 3 crashes fail.
TEST(Recover, CrashedJobPastTheRetryRulesFails) {
  struct Case {
    std::string name;
    base::Duration age;
    int64_t attempts;  // counted at claim, the crashed one included
    int64_t crashes;   // the same, counting only attempts the process did not survive
    bool printsAgain;
  };
  for (const Case& c : std::vector<Case>{
           {"first crash", 5min, 1, 1, true},
           {"second crash", 5min, 2, 2, true},
           {"third crash", 5min, 3, 3, false},
           {"two ordinary failures, then a crash", 5min, 3, 1, true},
           {"many ordinary failures, then a second crash", 50min, 90, 2, true},
           {"ordinary failures around a third crash", 50min, 9, 3, false},
           {"exactly one hour old", 60min, 1, 1, true},
           {"over one hour old", 60min + 1s, 1, 1, false},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The job is made at T0, so moving the clock by the age gives the job exactly that age when
    // Recover reads the time.
    h.clock.Set(T0() + c.age);
    const int64_t id = addJob(h, "printing", "ipp", T0(), c.attempts, true, 1, c.crashes);
    ASSERT_TRUE(h.q->Recover());
    model::Job j = h.Job(id);
    // Both counters must come out as they went in. They are raised when a job is claimed, so
    // raising them here too would count one crash twice and end the job a restart early.
    EXPECT_EQ(j.Attempts, c.attempts);
    EXPECT_EQ(j.Crashes, c.crashes);
    if (c.printsAgain) {
      EXPECT_EQ(j.State, "pending");
      EXPECT_TRUE(Exists(j.SpoolPath));
    } else {
      EXPECT_EQ(j.State, "failed");
      EXPECT_EQ(j.Error, "interrupted: the server stopped while printing");
      EXPECT_FALSE(Exists(h.q->spoolPath(id)));
    }
  }
}

// A printing job's document and the spooler's job id decide whether it may
// be sent again.
TEST(Recover, PrintingJobsByDocumentAndSpoolerJob) {
  struct Case {
    std::string name;
    std::string source;
    bool withFile;
    // Zero means that no spooler or printer holds the job. Any other value makes recoverJob take
    // the held branch, which looks neither at the document nor at the source, only at the crash
    // count.
    int64_t spoolerJob;
    int64_t crashes;
    std::string state, error;
  };
  // The texts are spelled out here instead of taken from the constants, so a change of wording
  // shows up as a failing test. An Odoo job without its document gets the "stopped" text, because
  // the check for a gone document applies to other sources only.
  const std::string gone =
      "interrupted: the document was gone after printing began; it may have printed";
  const std::string stopped = "interrupted: the server stopped while printing";
  const std::string heldCrash =
      "interrupted: the server stopped again and again while the printer held the job; it may "
      "have printed";
  for (const Case& c : std::vector<Case>{
           {"document gone", "ipp", false, 0, 1, "failed", gone},
           {"document there", "ipp", true, 0, 1, "pending", ""},
           // Its worker asks the spooler; the document is kept in case it
           // must go again.
           {"held by the spooler", "ipp", true, 17, 1, "pending", ""},
           {"held by the spooler, document gone", "ipp", false, 17, 1, "pending", ""},
           {"held by the spooler, second crash", "ipp", true, 17, 2, "pending", ""},
           // A job that keeps bringing the server down while it is
           // followed ends as any other, as one that may have printed.
           {"held by the spooler after three crashes", "ipp", true, 17, 3, "failed", heldCrash},
           {"odoo, document gone", "odoo", false, 0, 1, "failed", stopped},
           {"odoo, document there", "odoo", true, 0, 1, "failed", stopped},
           // Followed by its worker; Odoo hears of it when it offers the job again.
           {"odoo, held by the spooler", "odoo", true, 17, 1, "pending", ""},
           {"odoo, held by the spooler after three crashes", "odoo", true, 17, 3, "failed",
            heldCrash},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.clock.Set(T0() + 5min);
    // Attempts stay at 1 and the age at 5 minutes in each case, well inside the retry rules. The
    // outcome then depends only on the source, the document, the spooler's id and the crashes.
    const int64_t id = addJob(h, "printing", c.source, T0(), 1, c.withFile, 1, c.crashes);
    model::Job j = h.Job(id);
    j.SpoolerJobID = c.spoolerJob;
    // The row names a document that is not on disk. Recovery has to look for the file itself: a
    // path in the row is no proof that the document can be sent again.
    if (!c.withFile) j.SpoolPath = h.q->spoolPath(id);  // named, but not there
    ASSERT_TRUE(h.st->UpdateJob(j));

    ASSERT_TRUE(h.q->Recover());
    j = h.Job(id);
    EXPECT_EQ(j.State, c.state);
    if (c.state == "pending") {
      // The id has to survive the move to pending. It is what tells the worker to ask after the
      // job; were it cleared, the job would look like a new one and be sent a second time.
      EXPECT_EQ(j.SpoolerJobID, c.spoolerJob);
      EXPECT_EQ(j.NextTryAt, T0() + 5min);
      EXPECT_EQ(Exists(h.q->spoolPath(id)), c.withFile);
    } else {
      EXPECT_EQ(j.Error, c.error);
      EXPECT_TRUE(j.DoneAt.has_value());
      EXPECT_FALSE(Exists(h.q->spoolPath(id)));
    }
  }
}

// What another version left in a form this one does not know (a rollback,
// a downgrade) may have printed: it fails saying so and is neither sent
// again nor asked after. The forms this version writes are still followed.
TEST(Recover, WhatThisVersionCannotReadMayHavePrinted) {
  // The kind of printer is part of each case because the same id can be valid on one and not on
  // another: 17 is followed on an IPP printer but not on a raw one. An IPP integer has 32 bits
  // with a sign, so 1 << 40 cannot have come from such a printer.
  struct Case {
    std::string name;
    std::string kind;
    std::string state;
    int64_t spoolerJob;
    std::string mark;
    bool known;
  };
  const std::string clocks = "host=b00;since=1000;at=1767225600";
  for (const Case& c : std::vector<Case>{
           {"a state of its own", "ipp", "sending", 0, "", false},
           {"another negative id", "ipp", "printing", -2, "unanswered;took=5;" + clocks, false},
           {"unanswered id without its mark", "ipp", "printing", -1, clocks, false},
           {"a mark word of its own", "ipp", "printing", 17, "partial;" + clocks, false},
           {"a word after the first part", "ipp", "printing", 17, "up=5;stopped;" + clocks, false},
           {"an id IPP cannot carry", "ipp", "printing", int64_t{1} << 40, "", false},
           {"an id on a raw printer", "raw", "printing", 17, "", false},
           {"a mark on a spooler's job", "system", "printing", 17, "cut", false},
           {"a stop's pending row in another form", "ipp", "pending", 17, "partial", false},
           {"unanswered", "ipp", "printing", -1, "unanswered;took=5;part=1;" + clocks, true},
           {"cut", "usb-ipp", "printing", 17, "cut;" + clocks, true},
           {"sending, with a part of a later version", "ipp", "printing", 17,
            "sending;up=5;later=7;whole=1;uuid=urn:uuid:x;y", true},
           {"a spooler's job", "system", "printing", 17, "", true},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    const model::Printer p = testing::AddPrinter(*h.st, "p", c.kind);
    // One crash is below the limit of three, so the crash rule cannot be what fails the job. Only
    // the state, the id or the mark can.
    const int64_t id = addJob(h, c.state, "ipp", T0(), 1, true, p.ID, 1);
    model::Job j = h.Job(id);
    j.SpoolerJobID = c.spoolerJob;
    j.SpoolerJobMark = c.mark;
    ASSERT_TRUE(h.st->UpdateJob(j));
    // The backend reports a followed job as printed, so a job that is asked after ends done. That
    // makes done and failed tell apart the forms that are followed from those that are not.
    h.backends.SetResume([](const base::Context&, const printers::KeptJob&) {
      return base::Result<printers::Resumed>(printers::Resumed::kPrinted);
    });

    // Recover alone does not settle these cases. It fails the unknown state, but a printing row
    // with an id other than zero only goes back to pending, whatever its mark says; the verdict on
    // the id and mark comes once the queue runs.
    ASSERT_TRUE(h.q->Recover());
    h.StartRun();
    ASSERT_TRUE(Eventually([&] {
      const std::string st = h.Job(id).State;
      return st == "done" || st == "failed";
    })) << h.Job(id).State;
    h.StopRun();
    j = h.Job(id);
    // Holds for known and unknown forms alike: no document may be handed to a backend for
    // printing, since each of these jobs may already be on paper.
    EXPECT_TRUE(h.backends.Calls().empty());
    if (c.known) {
      EXPECT_EQ(j.State, "done") << j.Error;
      EXPECT_EQ(h.backends.Resumed(), std::vector<int64_t>{c.spoolerJob});
      continue;
    }
    EXPECT_EQ(j.State, "failed");
    // An unknown state is failed by Recover with its own reason. Every other unknown form here is
    // a known state with an id or mark that cannot be read, and gets the reason for those.
    EXPECT_EQ(j.Error, c.state == "sending" ? kErrUnknownState : kErrUnknownKept);
    EXPECT_TRUE(h.backends.Resumed().empty());
    EXPECT_FALSE(Exists(h.q->spoolPath(id)));
  }
}

// Before the version before this one starts on the store, every job kept in
// a form it would misread is failed as one that may have printed (or, when
// cancelled, keeps its cancel as too late); the forms it reads as meant
// stay as they are.
TEST(SettleForEarlier, LeavesTheEarlierVersionOnlyJobsItReadsRight) {
  printers::JobMark clocks;
  clocks.UpAtSend = 5;
  clocks.HostBoot = "b00";
  clocks.HostSinceMs = 1000;
  clocks.WallAt = 1767225600;
  const std::string user = "tarnwick-0123abcd";
  // A copy of the same clocks with only the whole flag set, so the "printed whole" case differs
  // from "the printer's job" in that flag alone.
  printers::JobMark whole = clocks;
  whole.Whole = true;
  struct Case {
    std::string name;
    std::string kind;
    std::string state;
    std::string error;
    int64_t spoolerJob;
    std::string mark;
    std::string_view want;  // empty: left as it is
  };
  const std::string canceled(model::kErrCanceled);
  // The expected reason depends on how far the send had got: the marks of a send cut short, or
  // with part of it out, give the "sending" reason, the other misread ones the plain reason, and a
  // cancelled job its own. The user's name in the mark matters too: an unanswered mark with it is
  // settled, the same mark without it is left alone.
  for (const Case& c : std::vector<Case>{
           {"a send cut at the stop", "ipp", "pending", "", 17, printers::sendingMarkText(clocks),
            kErrRolledBackSending},
           {"a send under way at a crash", "ipp", "printing", "", printers::kUnansweredJob,
            printers::underwayMarkText(clocks, user), kErrRolledBack},
           {"an unanswered send under our own user", "ipp", "pending", "", printers::kUnansweredJob,
            printers::unansweredMarkText(clocks, 5000, false, user), kErrRolledBack},
           {"part of it out, under our own user", "usb-ipp", "pending", "",
            printers::kUnansweredJob, printers::unansweredMarkText(clocks, 5000, true, user),
            kErrRolledBackSending},
           {"a send under way as the first releases' user", "ipp", "pending", "",
            printers::kUnansweredJob, printers::underwayMarkText(clocks, printers::kUser),
            kErrRolledBack},
           {"a form this version does not know either", "ipp", "pending", "", -2,
            "unanswered;took=5", kErrRolledBack},
           {"cancelled while under way", "ipp", "failed", canceled, printers::kUnansweredJob,
            printers::underwayMarkText(clocks, user), kErrRolledBackCancel},
           {"the printer's job", "ipp", "pending", "", 17, clocks.Text(), ""},
           {"printed whole", "ipp", "printing", "", 17, whole.Text(), ""},
           {"cut", "usb-ipp", "pending", "", 17, printers::cutMarkText(clocks), ""},
           {"unanswered as the earlier version writes it", "ipp", "pending", "",
            printers::kUnansweredJob, printers::unansweredMarkText(clocks, 5000), ""},
           {"a spooler's job", "system", "pending", "", 17, "", ""},
           {"cancelled with the printer's id", "ipp", "failed", canceled, 17,
            printers::sendingMarkText(clocks), ""},
           {"failed otherwise", "ipp", "failed", "ipp: aborted", printers::kUnansweredJob,
            printers::underwayMarkText(clocks, user), ""},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.clock.Set(T0() + 10min);
    const model::Printer p = testing::AddPrinter(*h.st, "p", c.kind);
    const int64_t id = addJob(h, c.state, "ipp", T0(), 1, true, p.ID, 1);
    model::Job before = h.Job(id);
    before.Error = c.error;
    before.SpoolerJobID = c.spoolerJob;
    before.SpoolerJobMark = c.mark;
    ASSERT_TRUE(h.st->UpdateJob(before));
    // Read back after the update, so the comparison below is with what the store holds and not
    // with the values this test put together.
    before = h.Job(id);

    ASSERT_TRUE(h.q->SettleForEarlier());

    const model::Job j = h.Job(id);
    if (c.want.empty()) {
      EXPECT_EQ(j.State, before.State);
      EXPECT_EQ(j.Error, before.Error);
      EXPECT_EQ(j.SpoolerJobID, before.SpoolerJobID);
      EXPECT_EQ(j.SpoolerJobMark, before.SpoolerJobMark);
      EXPECT_TRUE(Exists(h.q->spoolPath(id)));
      continue;
    }
    EXPECT_EQ(j.State, "failed");
    EXPECT_EQ(j.Error, c.want);
    // The id and mark have to go along with the state. Left in the row, they would still be there
    // to be misread.
    EXPECT_EQ(j.SpoolerJobID, 0);
    EXPECT_EQ(j.SpoolerJobMark, "");
    // A cancelled job had already ended before the call, so a new end time and the removal of its
    // document are asked only of rows that were still pending or printing.
    if (c.state != "failed") {
      EXPECT_EQ(j.DoneAt, T0() + 10min);
      EXPECT_FALSE(Exists(h.q->spoolPath(id)));
    }
  }
}

// A job a stop left with the spooler and that was then cancelled is taken
// back from the spooler once, and only such a job.
TEST(WithdrawCancelled, TakesBackOnlyACancelledJobsSpoolerCopy) {
  // Three things must hold together: the state is failed, the reason is the cancel's, and an id is
  // kept. Each of the other cases breaks just one or two of them, and the call still succeeds
  // without doing anything.
  struct Case {
    std::string name;
    std::string state, error;
    int64_t spoolerJob;
    bool withdrawn;
  };
  for (const Case& c : std::vector<Case>{
           {"cancelled, held by the spooler", "failed", "canceled", 17, true},
           {"cancelled, nothing held", "failed", "canceled", 0, false},
           {"pending, held by the spooler", "pending", "", 17, false},
           {"failed otherwise, held by the spooler", "failed", "upload failed", 17, false},
           {"done, held by the spooler", "done", "", 17, false},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    const int64_t printer = testing::AddPrinter(*h.st, "office").ID;
    const int64_t id = addJob(h, c.state, "ipp", T0(), 0, true, printer);
    model::Job j = h.Job(id);
    j.Error = c.error;
    j.SpoolerJobID = c.spoolerJob;
    ASSERT_TRUE(h.st->UpdateJob(j));

    ASSERT_TRUE(h.q->WithdrawCancelled(base::Context::Background(), id));
    EXPECT_EQ(h.backends.Withdrawn(),
              c.withdrawn ? std::vector<int64_t>{17} : std::vector<int64_t>{});
    // Clearing the id is what makes a second call harmless: the row then looks like "cancelled,
    // nothing held". Where nothing was withdrawn the id must stay, as a pending job is still
    // followed by it.
    EXPECT_EQ(h.Job(id).SpoolerJobID, c.withdrawn ? 0 : c.spoolerJob);
    // Asked again, there is nothing more to take back.
    ASSERT_TRUE(h.q->WithdrawCancelled(base::Context::Background(), id));
    EXPECT_EQ(h.backends.Withdrawn().size(), c.withdrawn ? 1u : 0u);
  }
}

// The whole crash loop, with a real process that dies while it prints: every
// claim is counted before the document reaches the backend, so the restarts
// end with the job failed instead of going on for ever.
TEST(RecoverDeathTest, DocumentThatKillsTheServerEndsFailed) {
  // In the fast style the child is a plain fork that goes on from here, so it sees the same
  // folder, database path and job id. The threadsafe style would run the test again from its start
  // in a new process, with a new folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  const std::string spool = dir.Join("spool");
  const std::string db = dir.Join("tarnwick.db");
  std::filesystem::create_directories(spool);
  int64_t id = 0;
  {
    auto st = store::Open(db);
    ASSERT_TRUE(st);
    auto p = testing::AddPrinter(**st, "p1");
    auto q = Queue::New(**st, spool, testing::PassThrough(), nullptr, nullptr);
    model::Job j;
    j.Source = "ipp";
    j.PrinterID = p.ID;
    j.Format = "application/pdf";
    base::io::StringReader r("%PDF-1.7 deadly");
    auto got = q->SubmitIPP(base::Context::Background(), j, r);
    ASSERT_TRUE(got);
    id = *got;
    // Closed before the first fork, so each child opens the database from disk as a real start
    // does and shares no open handle with the parent.
    ASSERT_TRUE((*st)->Close());
  }

  // One start of the server: recover, then print until the backend dies.
  auto serve = [&] {
    // Each way out has its own exit code, so a wrong one names the step that failed: 2 for the
    // open, 3 for the recovery, 4 for a job that is not pending, 5 if Run returns. Only 7, from
    // inside the backend, is the crash that is wanted. _Exit runs no destructors, so nothing is
    // tidied up, as in a real crash.
    auto st = store::Open(db);
    if (!st) std::_Exit(2);
    testing::FakeBackends backends;
    backends.SetHandler(
        [](const base::Context&, const testing::PrintCall&) -> base::Status { std::_Exit(7); });
    auto q = Queue::New(**st, spool, testing::PassThrough(), backends.Factory(), nullptr);
    if (!q->Recover()) std::_Exit(3);
    if (auto j = (*st)->JobByID(id); !j || j->State != "pending") std::_Exit(4);
    q->Run(base::Context::Background());
    std::_Exit(5);
  };

  // With a limit of three: start 1 claims the fresh job (1 crash), start 2 finds 1 and claims
  // again (2), start 3 finds 2 and claims again (3). The recovery after the loop finds 3 and fails
  // the job.
  for (int start = 1; start <= kCrashAttempts; start++) {
    SCOPED_TRACE(start);
    EXPECT_EXIT(serve(), ::testing::ExitedWithCode(7), "");
    auto st = store::Open(db);
    ASSERT_TRUE(st);
    auto j = (*st)->JobByID(id);
    ASSERT_TRUE(j);
    // Read from disk after the child has died. The row already says printing with this attempt
    // counted, which shows that the claim was stored before the backend was called.
    EXPECT_EQ(j->State, "printing");
    EXPECT_EQ(j->Attempts, start);
    ASSERT_TRUE((*st)->Close());
  }

  auto st = store::Open(db);
  ASSERT_TRUE(st);
  // This queue only recovers and is not run, so it needs no backends.
  auto q = Queue::New(**st, spool, testing::PassThrough(), nullptr, nullptr);
  ASSERT_TRUE(q->Recover());
  auto j = (*st)->JobByID(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, "failed");
  EXPECT_EQ(j->Error, "interrupted: the server stopped while printing");
  EXPECT_EQ(j->Attempts, kCrashAttempts);
  EXPECT_TRUE(List(spool).empty());
}

// A printer briefly offline fails two attempts in the usual way; then the
// server dies while the third one prints. The job prints again after the
// restart: only the attempt cut short counts against the crash bound.
TEST(RecoverDeathTest, OrdinaryFailuresDoNotCountAsCrashes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Harness h;
  const std::string db = h.dir.Join("tarnwick.db");
  auto p = testing::AddPrinter(*h.st, "p1");
  h.backends.SetHandler([](const base::Context&, const testing::PrintCall&) -> base::Status {
    return base::Fail(base::NewError("ipp: dial tcp 10.0.0.9:631: connect: no route to host"));
  });
  h.StartRun();
  const int64_t id = h.Submit(p.ID, "%PDF-1.7 fine");
  for (int64_t attempt = 1; attempt <= 2; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(Eventually([&] {
      auto j = h.Job(id);
      return j.Attempts == attempt && j.State == "pending";
    }));
    // A claim counts its attempt as a crash in advance. An attempt that comes back with an error,
    // however it failed, must have that count taken off again, or a printer that is switched off
    // would use up the crash limit.
    EXPECT_EQ(h.Job(id).Crashes, 0);
    // Moves past the retry delay so that the second attempt falls due. After the second the clock
    // stands still, which keeps the third attempt for the child process.
    if (attempt == 1) h.clock.Advance(31s);
  }
  // The worker has to be stopped and the store closed before the fork below: a forked child has
  // only the thread that called fork, and it must open the database for itself.
  h.StopRun();
  ASSERT_TRUE(h.st->Close());

  // The third attempt kills the process.
  const base::Time crashAt = h.clock.Now() + 31s;
  auto serve = [&] {
    auto st = store::Open(db);
    if (!st) std::_Exit(2);
    testing::FakeBackends backends;
    backends.SetHandler(
        [](const base::Context&, const testing::PrintCall&) -> base::Status { std::_Exit(7); });
    Timing t;
    // A fixed time, 31s after the second failure, at which the third attempt is due at once. The
    // real clock would have no relation to the times stored by the harness.
    t.now = [crashAt] { return crashAt; };
    auto q = Queue::New(**st, h.spool, testing::PassThrough(), backends.Factory(), nullptr, t);
    q->Run(base::Context::Background());
    std::_Exit(5);
  };
  EXPECT_EXIT(serve(), ::testing::ExitedWithCode(7), "");

  auto st = store::Open(db);
  ASSERT_TRUE(st);
  auto j = (*st)->JobByID(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, "printing");
  EXPECT_EQ(j->Attempts, 3);
  // Three attempts but one crash. The recovery below must go by the second number: judged by its
  // attempts, the job would already be at the limit of three and would fail.
  EXPECT_EQ(j->Crashes, 1);
  Timing t;
  t.now = [crashAt] { return crashAt + 1min; };
  auto q = Queue::New(**st, h.spool, testing::PassThrough(), nullptr, nullptr, t);
  ASSERT_TRUE(q->Recover());
  j = (*st)->JobByID(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, "pending");
  EXPECT_EQ(j->Attempts, 3);
  EXPECT_EQ(j->Crashes, 1);
  EXPECT_TRUE(Exists(j->SpoolPath));
  ASSERT_TRUE((*st)->Close());
}

// Only a full disk lets a start go on. A closed store is another kind of error, so the first query
// for printing jobs hands it straight back to the caller.
TEST(Recover, StoreErrorStopsIt) {
  Harness h;
  ASSERT_TRUE(h.st->Close());
  auto s = h.q->Recover();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), store::ErrClosed));
}

TEST(AbortStale, CreatedJobGetsSixtySeconds) {
  Harness h;
  const int64_t id = addJob(h, "created", "ipp", T0(), 0, false);
  // The time is passed in, so the limit can be met exactly. At 60s the cut-off is T0 itself and a
  // job made at T0 is not before it; at 61s the cut-off is T0 + 1s and the job is aborted.
  ASSERT_TRUE(QueueTestPeer::abortStale(*h.q, T0() + 60s));
  EXPECT_EQ(h.Job(id).State, "created");
  ASSERT_TRUE(QueueTestPeer::abortStale(*h.q, T0() + 61s));
  EXPECT_EQ(h.Job(id).State, "failed");
  EXPECT_EQ(h.Job(id).Error, "aborted: no document");
}

TEST(SweepSpool, KeepsPendingDocumentsHoweverTheFolderIsSpelled) {
  struct Case {
    std::string name;
    // The spool folder as the queue of this start is given it.
    std::function<std::string(const testing::TempDir&, const std::string&)> spelled;
  };
  for (const Case& c : std::vector<Case>{
           {"as stored", [](const testing::TempDir&, const std::string&s) { return s; }},
           {"trailing slash", [](const testing::TempDir&, const std::string&s) { return s + "/"; }},
           {"dot segment",
            [](const testing::TempDir&d, const std::string&) { return d.path() + "/./spool"; }},
           {"symbolic link",
            [](const testing::TempDir&d, const std::string&s) {
              std::filesystem::create_directory_symlink(s, d.Join("link"));
              return d.Join("link");
            }},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    const int64_t keep1 = addJob(h, "pending");
    const int64_t keep2 = addJob(h, "pending");
    const int64_t ended = addJob(h, "done", "ipp", T0(), 1, false);
    // Three files that must go, each for its own reason: a document whose job is no longer
    // pending, an upload that belongs to no job, and a conversion output. The last starts with a
    // kept document's name, so it shows that whole names are compared and not their beginnings.
    testing::WriteFile(h.q->spoolPath(ended), "an ended job's document");
    testing::WriteFile(h.spool + "/upload-abc123.tmp", "half an upload");
    testing::WriteFile(h.spool + "/" + std::to_string(keep1) + ".in.0123456789ab.out.pwg",
                       "conversion output");
    std::filesystem::create_directory(h.spool + "/sub");

    // The rows keep the paths stored under the first spelling, while the rebuilt queue sees the
    // folder under the new one. A comparison of whole paths would then find no match and delete
    // pending documents.
    h.spool = c.spelled(h.dir, h.spool);
    h.Build();
    ASSERT_TRUE(QueueTestPeer::sweepSpool(*h.q));
    // Listed through the real folder, whatever spelling the queue was given. The subfolder stays
    // because the sweep takes regular files only.
    EXPECT_EQ(List(h.dir.Join("spool")),
              (std::vector<std::string>{std::to_string(keep1) + ".in",
                                        std::to_string(keep2) + ".in", "sub"}));
  }
}

TEST(Purge, DeletesRowsOlderThanNinetyDays) {
  Harness h;
  const base::Time now = T0() + 24h * 100;
  // With now at T0 + 100 days the cut-off is T0 + 10 days. This job is one second older and goes
  // even though it is still pending, as only the age counts; the next one sits exactly on the
  // cut-off and stays.
  const int64_t old = addJob(h, "pending", "ipp", now - 24h * 90 - 1s);
  const int64_t edge = addJob(h, "done", "ipp", now - 24h * 90, 0, false);
  const int64_t young = addJob(h, "failed", "ipp", now - 24h, 0, false);
  model::Device d;
  d.Name = "iPad";
  d.KeyHash = "k";
  // The blob ran out an hour before now. Purge empties it but keeps the device, so reading it
  // below succeeds and gives an empty string, not an error.
  auto dev = h.st->CreateDeviceWithBlob(d, "code", now - 1h, "sealed");
  ASSERT_TRUE(dev);

  ASSERT_TRUE(h.q->Purge(now));
  EXPECT_TRUE(base::Is(base::ErrorOf(h.st->JobByID(old)), store::ErrNotFound));
  EXPECT_TRUE(h.st->JobByID(edge));
  EXPECT_TRUE(h.st->JobByID(young));
  // Its spool file goes with it, not at the next start's sweep.
  EXPECT_FALSE(Exists(h.q->spoolPath(old)));
  auto blob = h.st->EnrollBlob(*dev);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, "");
}

TEST(Purge, StoreErrorsAreWrapped) {
  Harness h;
  ASSERT_TRUE(h.st->Close());
  auto s = h.q->Purge(T0());
  ASSERT_FALSE(s);
  // The job purge comes first and its error ends the call, so the text carries that step's prefix
  // and not the one for the enroll blobs. The wrapped error must still be recognised as ErrClosed
  // by callers that test for it.
  EXPECT_EQ(s.error().Text(), "queue: purge jobs: store: database is closed");
  EXPECT_TRUE(base::Is(s.error(), store::ErrClosed));
}

}  // namespace
}  // namespace tarnwick::queue
