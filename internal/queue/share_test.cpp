// Spool shares: one sender flooding the server cannot fill the spool disk
// for the others.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/queue/test_util.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::queue {
namespace {

using testing::Eventually;
using testing::Harness;
using testing::IPPJob;
using testing::SizedDoc;
using testing::PrintCall;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(ShareOf, LargerOfTheFloorAndAPartOfTheRoomLeavingTheReserve) {
  struct Case {
    const char* name;
    int64_t disk, room, want;
  };
  const Case cases[] = {
      {"a quarter of a 2 GiB disk beats the floor", 2 * kGiB, 2 * kGiB, 512 * kMiB},
      {"the floor when a quarter is less", 2 * kGiB, 800 * kMiB, 256 * kMiB},
      {"the floor stops at the reserve of a small disk", 64 * kMiB, 60 * kMiB, 52 * kMiB},
      {"nothing when the room is within the reserve", 64 * kMiB, 8 * kMiB, 0},
      {"nothing rather than less than nothing", 64 * kMiB, 2 * kMiB, 0},
      {"a quarter of a large disk", 1024 * kGiB, 900 * kGiB, 225 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShareOf(ShareRule{}, c.disk, c.room), c.want);
  }
  // A rule of a fixed share, as the tests below use.
  EXPECT_EQ(ShareOf({.Floor = 3 * kMiB, .Part = int64_t{1} << 50, .Reserve = 0}, kGiB, kGiB),
            3 * kMiB);
}

// One device sends large documents from several connections at once to a
// printer that is down, on a small data disk: what it gets in stays within
// its share, the rest is refused as over the share (not as a full disk),
// and another device's small jobs are taken and printed during the flood
// and after it. Once one of its jobs has left the spool, it has room again.
TEST(SpoolShare, AFloodingDeviceIsHeldToItsShareAndTheOthersPrint) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"), "16m");
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  h.shares = {.Floor = 1 * kMiB, .Part = 4, .Reserve = 8};  // a quarter of the disk: ~4 MiB
  h.Build();
  auto down = testing::AddPrinter(*h.st, "down");
  auto up = testing::AddPrinter(*h.st, "up");
  h.backends.SetHandler([&](const base::Context&, const PrintCall& c) -> base::Status {
    if (c.printer.ID == down.ID) return base::Fail(base::NewError("printer unreachable"));
    return base::Ok();
  });
  h.StartRun();

  constexpr int64_t kFlooder = 1, kOther = 2;
  constexpr int64_t kBig = 512 << 10;
  std::atomic<int64_t> accepted{0}, refused{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; t++) {
    flood.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        SizedDoc doc(kBig);
        auto id = h.q->SubmitIPP(base::Context::Background(), IPPJob(kFlooder, down.ID), doc);
        if (id) {
          accepted++;
        } else if (base::Is(id.error(), ErrOverShare) && !base::Is(id.error(), base::ErrNoSpace)) {
          refused++;
        } else {
          ADD_FAILURE() << id.error().Text();
        }
      }
    });
  }
  std::vector<int64_t> others;
  auto other = [&] {
    SizedDoc doc(16 << 10);
    auto id = h.q->SubmitIPP(base::Context::Background(), IPPJob(kOther, up.ID), doc);
    EXPECT_TRUE(id) << id.error().Text();
    others.push_back(id.value_or(0));
  };
  for (int i = 0; i < 10; i++) other();
  for (auto& t : flood) t.join();
  for (int i = 0; i < 5; i++) other();

  EXPECT_GT(accepted.load(), 2);
  EXPECT_GT(refused.load(), 20);
  auto shares = h.q->SpoolShares();
  ASSERT_TRUE(shares) << shares.error().Text();
  const SpoolShare* flooder = nullptr;
  for (const SpoolShare& s : *shares)
    if (s.Owner.DeviceID == kFlooder) flooder = &s;
  ASSERT_NE(flooder, nullptr);
  EXPECT_EQ(flooder->Held, accepted.load() * kBig);
  // A quarter of the disk (less what the store takes of it).
  EXPECT_LE(flooder->Held, 4 * kMiB);
  EXPECT_GT(flooder->Share, 3 * kMiB);
  EXPECT_TRUE(flooder->Over);
  // No refused upload left a file behind.
  for (const std::string& name : testing::List(h.spool))
    EXPECT_EQ(name.find("upload-"), std::string::npos) << name;
  for (int64_t id : others) {
    SCOPED_TRACE(id);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(Eventually([&] { return h.Job(id).State == "done"; })) << h.Job(id).State;
  }

  // Two jobs of the flood are cancelled: the device has room again.
  h.StopRun();  // so that no worker holds them meanwhile
  auto pending = h.st->JobsInState(model::kStatePending);
  ASSERT_TRUE(pending);
  int cancelled = 0;
  for (model::Job j : *pending) {
    if (j.DeviceID != kFlooder || cancelled == 2) continue;
    ASSERT_TRUE(h.st->SetJobState(j.ID, {model::kStatePending}, model::kStateFailed));
    j.State = std::string(model::kStateFailed);
    j.Error = std::string(model::kErrCanceled);
    j.SpoolPath.clear();
    ASSERT_TRUE(h.st->UpdateJob(j));
    cancelled++;
  }
  ASSERT_EQ(cancelled, 2);
  shares = h.q->SpoolShares();
  ASSERT_TRUE(shares);
  for (const SpoolShare& s : *shares) EXPECT_FALSE(s.Over) << s.Owner.DeviceID;
  SizedDoc again(kBig);
  auto id = h.q->SubmitIPP(base::Context::Background(), IPPJob(kFlooder, down.ID), again);
  EXPECT_TRUE(id) << id.error().Text();
}

// A device whose share is used up is refused before a byte of its document
// is read; one whose document passes its share as it arrives is stopped
// there, and the message says what it holds.
TEST(SpoolShare, RefusedBeforeReadingOnceTheShareIsUsedUp) {
  Harness h;
  h.shares = {.Floor = 3 * kMiB, .Part = int64_t{1} << 50, .Reserve = 0};
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  SizedDoc two(2 * kMiB);
  ASSERT_TRUE(h.q->SubmitIPP(base::Context::Background(), IPPJob(7, p.ID), two));

  SizedDoc past(2 * kMiB);
  auto cut = h.q->SubmitIPP(base::Context::Background(), IPPJob(7, p.ID), past);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), ErrOverShare)) << cut.error().Text();
  EXPECT_LE(past.read(), 1 * kMiB + (64 << 10)) << "read on past the share";
  EXPECT_NE(cut.error().Text().find("device 7 holds 2.0 MiB of its 3.0 MiB share"),
            std::string::npos)
      << cut.error().Text();

  SizedDoc fits(1 * kMiB);
  ASSERT_TRUE(h.q->SubmitIPP(base::Context::Background(), IPPJob(7, p.ID), fits));
  SizedDoc none(10);
  auto at = h.q->SubmitIPP(base::Context::Background(), IPPJob(7, p.ID), none);
  ASSERT_FALSE(at);
  EXPECT_TRUE(base::Is(at.error(), ErrOverShare)) << at.error().Text();
  EXPECT_EQ(none.read(), 0);
  // Another device still has its own share.
  SizedDoc other(2 * kMiB);
  EXPECT_TRUE(h.q->SubmitIPP(base::Context::Background(), IPPJob(8, p.ID), other));
  auto rows = h.st->ListJobs(10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u) << "a refused document left a row";
}

// A disk that other files fill is full for everyone: a sender holding a
// document is told so, not that its share is used up, and is not marked
// over its share.
TEST(SpoolShare, ADiskFullOfOtherFilesIsNoSendersShare) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"), "16m");
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  h.shares = {.Floor = 1 * kMiB, .Part = 4, .Reserve = 8};
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  SizedDoc first(64 << 10);
  ASSERT_TRUE(h.q->SubmitIPP(base::Context::Background(), IPPJob(7, p.ID), first));
  disk.Fill();
  SizedDoc next(64 << 10);
  auto refused = h.q->SubmitIPP(base::Context::Background(), IPPJob(7, p.ID), next);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::ErrNoSpace)) << refused.error().Text();
  EXPECT_FALSE(base::Is(refused.error(), ErrOverShare)) << refused.error().Text();
  auto shares = h.q->SpoolShares();
  ASSERT_TRUE(shares) << shares.error().Text();
  for (const SpoolShare& s : *shares) EXPECT_FALSE(s.Over) << s.Owner.DeviceID;
}

// An Odoo link counts on its own: over its share, its job is left for a
// later poll with nothing written, while another link's job prints.
TEST(SpoolShare, AnOdooLinkOverItsShareIsLeftForLater) {
  Harness h;
  h.shares = {.Floor = 3 * kMiB, .Part = int64_t{1} << 50, .Reserve = 0};
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  // A job of link 4 handed to the workers, still waiting with its document.
  model::Job held;
  held.Source = std::string(model::kSourceOdoo);
  held.OdooLinkID = 4;
  held.OdooJobID = 1;
  held.PrinterID = p.ID;
  held.State = std::string(model::kStatePending);
  held.Size = 2 * kMiB;
  held.SpoolPath = h.spool + "/1.in";
  ASSERT_TRUE(h.st->CreateJob(held));
  // Device 4's IPP jobs are another sender.
  SizedDoc phone(2 * kMiB);
  ASSERT_TRUE(h.q->SubmitIPP(base::Context::Background(), IPPJob(4, p.ID), phone));

  model::Job j = testing::OdooJob(p.ID);
  j.OdooJobID = 2;
  const std::string doc(3 * kMiB / 2, 'x');
  auto s = h.q->SubmitOdoo(base::Context::Background(), j, doc, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrOverShare)) << s.error().Text();
  EXPECT_TRUE(LeaveForLater(s.error()));
  EXPECT_NE(s.error().Text().find("odoo link 4"), std::string::npos) << s.error().Text();
  EXPECT_EQ(h.backends.Count(), 0u);
  auto rows = h.st->OdooJobRows(4, 2);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  j.OdooLinkID = 5;
  auto other = h.q->SubmitOdoo(base::Context::Background(), j, doc, {});
  EXPECT_TRUE(other) << other.error().Text();
  EXPECT_EQ(h.backends.Count(), 1u);
}

}  // namespace
}  // namespace tarnwick::queue
