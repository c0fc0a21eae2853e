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

model::Job odooJob(int64_t printerID) {
  model::Job j;
  j.OdooLinkID = 4;
  j.OdooJobID = 77;
  j.Title = "Delivery slip";
  j.Format = "application/pdf";
  j.Copies = 1;
  j.PrinterID = printerID;
  return j;
}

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

  auto s = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF slip", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrNoSpace)) << s.error().Text();
  EXPECT_TRUE(LeaveForLater(s.error())) << s.error().Text();
  EXPECT_NE(s.error().Text().find("database or disk is full"), std::string::npos)
      << s.error().Text();
  EXPECT_EQ(h.backends.Count(), 0u);

  disk.Free();
  auto rows = h.st->ListJobs(10);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto again = h.q->SubmitOdoo(base::Context::Background(), odooJob(p.ID), "%PDF slip", {});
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
  h.timing.now = base::Now;
  h.timing.mono = [] { return std::chrono::steady_clock::now(); };
  h.Build();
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

}  // namespace
}  // namespace tarnwick::queue
