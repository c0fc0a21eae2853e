// A full disk under the store and the spool folder: a passing fault. The
// jobs it meets wait for it to free instead of failing for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "internal/queue/test_util.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Harness;
using testing::PrintCall;

// An Odoo job that arrives while the disk is full is left for a later
// poll (so that it is not reported failed), leaves no trace, and prints
// once the disk has room again.
TEST(FullDisk, OdooJobIsLeftForLaterAndPrintsOnceItFrees) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"));
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  auto p = testing::AddPrinter(*h.st, "p1");
  disk.Fill();

  auto s = h.q->SubmitOdoo(base::Context::Background(), testing::OdooJob(p.ID), "%PDF slip", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrNoSpace)) << s.error().Text();
  EXPECT_TRUE(LeaveForLater(s.error())) << s.error().Text();
  // Refused before any write, for the room the store's own writes need.
  EXPECT_NE(s.error().Text().find("the disk is full"), std::string::npos) << s.error().Text();
  EXPECT_EQ(h.backends.Count(), 0u);

  disk.Free();
  auto rows = h.st->ListJobs(10);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto again =
      h.q->SubmitOdoo(base::Context::Background(), testing::OdooJob(p.ID), "%PDF slip", {});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(h.backends.Count(), 1u);
}

// The write that puts a job back for its next try meets a full disk: the
// worker keeps trying it rather than end with the row left printing, so
// once the disk frees the job is pending (and can be cancelled), and the
// worker goes on with the printer's next job.
TEST(FullDisk, RetryWriteWaitsForRoomAndTheWorkerGoesOn) {
  TW_PRIVATE_NETWORK();
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"));
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  h.RealClocks();
  auto p = testing::AddPrinter(*h.st, "p1");
  const int64_t first = h.Submit(p.ID, "first");
  std::atomic<bool> filled{false};
  h.backends.SetHandler([&](const base::Context&, const PrintCall& c) -> base::Status {
    if (c.data != "first") return base::Ok();
    disk.Fill();
    filled = true;
    return base::Fail(base::NewError("printer jammed"));
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] {
    return !h.log->With("queue: write job outcome; trying again").empty();
  })) << "the retry write never met the full disk";
  EXPECT_TRUE(filled.load());
  disk.Free();

  ASSERT_TRUE(Eventually([&] { return h.Job(first).State == "pending"; })) << h.Job(first).State;
  model::Job j = h.Job(first);
  EXPECT_EQ(j.Error, "printer jammed");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.Crashes, 0);
  auto cancelled = h.st->SetJobState(first, {model::kStatePending}, model::kStateFailed);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled) << "the job can be cancelled";

  const int64_t second = h.Submit(p.ID, "second");
  ASSERT_TRUE(Eventually([&] { return h.Job(second).State == "done"; }));
  h.StopRun();
  EXPECT_TRUE(h.log->With("queue: job").empty()) << "the worker never gave up";
  EXPECT_EQ(h.Job(first).State, "failed");
}

// A job that printed as the disk filled to its last byte: its outcome goes
// on record at once in the room of the store's reserve, rather than wait
// for the disk to free (or for a stop that would find it printing).
TEST(FullDisk, AnOutcomeIsWrittenInTheReservesRoom) {
  TW_PRIVATE_NETWORK();
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"));
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  h.RealClocks();
  ASSERT_TRUE(h.st->KeepReserve());
  auto p = testing::AddPrinter(*h.st, "p1");
  const int64_t id = h.Submit(p.ID, "label");
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    disk.Fill();
    return base::Ok();
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; })) << h.Job(id).State;
  h.StopRun();
  EXPECT_TRUE(h.log->With("queue: write job outcome; trying again").empty());
  EXPECT_FALSE(
      h.log->With("queue: disk full: the store's reserve is given back for the clean-up").empty());
  EXPECT_EQ(h.backends.Count(), 1u);
  disk.Free();
}

// An Odoo job left printing by a kill, with no printer's job: the row a
// submission on that disk made, with its document in the spool.
int64_t leftPrinting(Harness& h, int64_t printerID) {
  model::Job j = testing::OdooJob(printerID);
  j.Source = "odoo";
  j.State = "printing";
  j.Attempts = 1;
  j.Crashes = 1;
  auto id = h.st->CreateJob(j);
  EXPECT_TRUE(id) << id.error().Text();
  if (!id) return 0;
  j = h.Job(*id);
  j.SpoolPath = h.q->spoolPath(*id);
  testing::WriteFile(j.SpoolPath, "%PDF slip");
  EXPECT_TRUE(h.st->UpdateJob(j));
  return *id;
}

// A start on a disk full to the last byte finds an Odoo job a kill left
// printing. Its end is written in one write, with the store's reserve; a
// disk without one keeps the job as it was until a sweep finds room. Either
// way the start goes on, the job is never a failure without its reason, and
// Odoo, offering it again, has it printed once.
TEST(FullDisk, AnOdooJobAKillLeftPrintingEndsWithItsReasonAndPrintsOnceWhenOfferedAgain) {
  TW_PRIVATE_NETWORK();
  for (bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "with the reserve" : "the reserve used up before");
    testing::TempDir dir;
    testing::SmallDisk disk(dir.Join("disk"));
    ASSERT_TRUE(disk.ok());
    Harness h(disk.path());
    h.timing.sweepEvery = 50ms;
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1");
    const int64_t id = leftPrinting(h, p.ID);
    ASSERT_NE(id, 0);
    if (reserve) {
      ASSERT_TRUE(h.st->KeepReserve());
    }
    disk.Fill();

    auto recovered = h.q->Recover();
    ASSERT_TRUE(recovered) << recovered.error().Text();
    model::Job j = h.Job(id);
    if (!reserve) {
      EXPECT_EQ(j.State, "printing") << "left as the kill left it: " << j.Error;
      EXPECT_FALSE(
          h.log->With("queue: disk full: an interrupted job is recovered once there is room")
              .empty());
      auto early =
          h.q->SubmitOdoo(base::Context::Background(), testing::OdooJob(p.ID), "%PDF slip", {});
      ASSERT_FALSE(early);
      EXPECT_TRUE(LeaveForLater(early.error())) << early.error().Text();
      disk.Free();
      h.StartRun();
      ASSERT_TRUE(Eventually([&] { return h.Job(id).State != "printing"; }));
      h.StopRun();
      j = h.Job(id);
    }
    EXPECT_EQ(j.State, "failed");
    EXPECT_EQ(j.Error, kErrInterruptedPrinting);
    EXPECT_TRUE(j.DoneAt);
    EXPECT_FALSE(testing::Exists(h.q->spoolPath(id)));
    if (reserve) {
      EXPECT_FALSE(testing::Exists(h.st->ReservePath())) << "the reserve made the room";
      disk.Free();
    }

    auto again =
        h.q->SubmitOdoo(base::Context::Background(), testing::OdooJob(p.ID), "%PDF slip", {});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(h.backends.Count(), 1u) << "printed once";
    auto more =
        h.q->SubmitOdoo(base::Context::Background(), testing::OdooJob(p.ID), "%PDF slip", {});
    EXPECT_TRUE(more) << more.error().Text();
    EXPECT_EQ(h.backends.Count(), 1u) << "not printed again";
  }
}

}  // namespace
}  // namespace tarnwick::queue
