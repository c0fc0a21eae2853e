// Jobs waiting for their document in the spool shares, the reserve the disk
// keeps for the whole spool, and the clean-up of a backlog, also on a full
// disk: with a real SQLite file, and a small disk of the test's own.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/queue/rules.h"
#include "internal/queue/test_peer.h"
#include "internal/queue/test_util.h"
#include "internal/store/test_db.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::Harness;
using testing::IPPJob;
using testing::SizedDoc;
using testing::T0;

constexpr int64_t kKiB = int64_t{1} << 10;
constexpr int64_t kMiB = int64_t{1} << 20;

const SpoolShare* shareOf(const std::vector<SpoolShare>& all, int64_t device) {
  for (const SpoolShare& s : all)
    if (s.Owner.DeviceID == device) return &s;
  return nullptr;
}

int64_t freeOf(const std::string& dir) {
  struct statvfs v {};
  EXPECT_EQ(::statvfs(dir.c_str(), &v), 0);
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

int64_t sizeOf(const std::string& dir) {
  struct statvfs v {};
  EXPECT_EQ(::statvfs(dir.c_str(), &v), 0);
  return static_cast<int64_t>(v.f_blocks) * static_cast<int64_t>(v.f_frsize);
}

// Jobs that wait for their document count against their device's share:
// a bounded number of them, and their rows' bytes beside its documents.
// Once they are aborted the device has room again; other devices are never
// held up by it.
TEST(PendingJobs, CountAgainstTheirDevicesShare) {
  Harness h;
  h.shares = {.Floor = 3 * kMiB, .Part = int64_t{1} << 50, .Reserve = 0};
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  for (int64_t i = 0; i < kCreatedPerSender; i++) {
    auto id = h.q->CreateIPP(IPPJob(7, p.ID));
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(h.Job(*id).State, model::kStateCreated);
  }
  auto past = h.q->CreateIPP(IPPJob(7, p.ID));
  ASSERT_FALSE(past);
  EXPECT_TRUE(base::Is(past.error(), ErrOverShare)) << past.error().Text();
  EXPECT_NE(past.error().Text().find("device 7 has 16 jobs waiting for their documents"),
            std::string::npos)
      << past.error().Text();
  EXPECT_TRUE(h.q->CreateIPP(IPPJob(8, p.ID))) << "another device waits for nobody";
  auto shares = h.q->SpoolShares();
  ASSERT_TRUE(shares) << shares.error().Text();
  const SpoolShare* seven = shareOf(*shares, 7);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->Held, kCreatedPerSender * kCreatedRowBytes);
  EXPECT_TRUE(seven->Over);

  // A device whose documents leave less than a row of its share.
  SizedDoc almost(3 * kMiB - kCreatedRowBytes / 2);
  ASSERT_TRUE(h.q->SubmitIPP(base::Context::Background(), IPPJob(9, p.ID), almost));
  auto full = h.q->CreateIPP(IPPJob(9, p.ID));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrOverShare)) << full.error().Text();

  // A minute later the jobs of device 7 are aborted: it has room again.
  ASSERT_TRUE(QueueTestPeer::abortStale(*h.q, T0() + 61s));
  shares = h.q->SpoolShares();
  ASSERT_TRUE(shares);
  EXPECT_EQ(shareOf(*shares, 7), nullptr);
  EXPECT_TRUE(h.q->CreateIPP(IPPJob(7, p.ID)));
  auto rows = h.st->ListJobs(100);
  ASSERT_TRUE(rows);
  EXPECT_EQ(static_cast<int64_t>(rows->size()), kCreatedPerSender + 3) << "a refusal left a row";
}

// However many devices fill the disk at once, the spool stops an eighth
// short of full, and that eighth takes the jobs of a device that holds
// little; a flooding device gets none of it, nor does a large document
// of a device that held nothing.
TEST(SpoolReserve, KeptForTheWholeSpoolWhateverTheNumberOfFloods) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"), "32m");
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  // No share of a sender binds: only the reserve.
  h.shares = {.Floor = int64_t{1} << 40, .Part = 1, .Reserve = 8};
  h.Build();
  ASSERT_TRUE(h.q->Recover());
  auto down = testing::AddPrinter(*h.st, "down");
  const int64_t reserve = sizeOf(disk.path()) / 8;

  std::atomic<int> accepted{0};
  std::vector<std::thread> floods;
  for (int64_t device = 1; device <= 3; device++) {
    for (int c = 0; c < 2; c++) {
      floods.emplace_back([&, device] {
        for (int refused = 0; refused < 4;) {
          SizedDoc d(1 * kMiB);
          auto id = h.q->SubmitIPP(base::Context::Background(), IPPJob(device, down.ID), d);
          if (id) {
            accepted++;
            continue;
          }
          EXPECT_TRUE(base::Is(id.error(), ErrOverShare) || base::Is(id.error(), base::ErrNoSpace))
              << id.error().Text();
          refused++;
        }
      });
    }
  }
  for (auto& t : floods) t.join();
  EXPECT_GE(accepted.load(), 20);
  EXPECT_GE(freeOf(disk.path()), reserve)
      << accepted.load() << " MiB taken of " << sizeOf(disk.path()) / kMiB;

  // A flooder's small documents fill what is left outside the reserve, and
  // no more.
  base::Error refused;
  for (int i = 0; i < 64; i++) {
    SizedDoc small(32 * kKiB);
    auto id = h.q->SubmitIPP(base::Context::Background(), IPPJob(1, down.ID), small);
    if (!id) {
      refused = id.error();
      break;
    }
  }
  EXPECT_TRUE(base::Is(refused, ErrOverShare)) << refused.Text();
  EXPECT_NE(refused.Text().find("kept for small jobs"), std::string::npos) << refused.Text();
  EXPECT_GE(freeOf(disk.path()), reserve);

  // The small jobs of another device go into the reserve.
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    SizedDoc small(32 * kKiB);
    auto id = h.q->SubmitIPP(base::Context::Background(), IPPJob(4, down.ID), small);
    EXPECT_TRUE(id) << id.error().Text();
  }
  EXPECT_TRUE(h.q->CreateIPP(IPPJob(4, down.ID)));
  // A large document of a device that held nothing does not.
  SizedDoc large(2 * kMiB);
  auto newcomer = h.q->SubmitIPP(base::Context::Background(), IPPJob(5, down.ID), large);
  ASSERT_FALSE(newcomer);
  EXPECT_TRUE(base::Is(newcomer.error(), base::ErrNoSpace)) << newcomer.error().Text();
  EXPECT_FALSE(base::Is(newcomer.error(), ErrOverShare)) << newcomer.error().Text();
  // No refused upload left a file behind.
  for (const std::string& name : testing::List(h.spool))
    EXPECT_EQ(name.find("upload-"), std::string::npos) << name;
}

// A document that gives its first bytes and then waits, its upload under
// way, until it is let go; then it ends.
class heldDoc final : public base::io::Reader {
 public:
  explicit heldDoc(int64_t first) : left_(first) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ > 0) {
      size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(left_));
      std::fill_n(buf.data(), n, 'x');
      left_ -= static_cast<int64_t>(n);
      return n;
    }
    // Every byte given is written by now: the upload asks for more.
    waiting_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return go_; });
    return base::Fail(base::ErrEOF);
  }
  [[nodiscard]] bool waiting() const { return waiting_; }
  void Go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  int64_t left_;
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;  // guarded by mu_
};

// Once a flood has filled the disk to its reserve, many senders that each
// hold a little upload into the reserve at once, each as much as it may:
// together they leave its last part, and the store's room, to the small job
// of a device that holds nothing.
TEST(SpoolReserve, SendersThatHoldLittleLeaveItsLastPartToOneThatHoldsNothing) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"), "32m");
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  h.shares = {.Floor = int64_t{1} << 40, .Part = 1, .Reserve = 8};
  h.Build();
  ASSERT_TRUE(h.q->Recover());
  auto down = testing::AddPrinter(*h.st, "down");
  const int64_t little = sizeOf(disk.path()) / 8 / 8;

  for (int refused = 0; refused < 2;) {
    SizedDoc d(1 * kMiB);
    if (!h.q->SubmitIPP(base::Context::Background(), IPPJob(1, down.ID), d)) refused++;
  }
  // Sixteen senders hold a small job each, and upload as much again as they
  // may hold.
  constexpr int kSenders = 16;
  std::vector<std::unique_ptr<heldDoc>> held;
  std::vector<std::thread> uploads;
  std::atomic<int> ended{0};
  for (int64_t device = 10; device < 10 + kSenders; device++) {
    SizedDoc first(16 * kKiB);
    ASSERT_TRUE(h.q->SubmitIPP(base::Context::Background(), IPPJob(device, down.ID), first));
    held.push_back(std::make_unique<heldDoc>(little - 32 * kKiB));
    uploads.emplace_back([&, device, doc = held.back().get()] {
      (void)h.q->SubmitIPP(base::Context::Background(), IPPJob(device, down.ID), *doc);
      ended++;
    });
  }
  ASSERT_TRUE(testing::Eventually([&] {
    int n = 0;
    for (const auto& d : held) n += d->waiting();
    return n + ended.load() == kSenders;
  }));
  SizedDoc small(32 * kKiB);
  auto id = h.q->SubmitIPP(base::Context::Background(), IPPJob(30, down.ID), small);
  EXPECT_TRUE(id) << id.error().Text() << "; " << freeOf(disk.path()) << " bytes free";
  EXPECT_TRUE(h.q->CreateIPP(IPPJob(31, down.ID))) << "a job waiting for its document";
  for (auto& d : held) d->Go();
  for (auto& t : uploads) t.join();
}

// Adds n jobs in the state, created at the time, in one transaction.
void addRows(const std::string& db, int n, const std::string& state, base::Time created) {
  const std::string at = base::FormatRFC3339(created);
  std::string sql = "BEGIN;";
  for (int i = 0; i < n; i++)
    sql +=
        "INSERT INTO jobs (source, device_id, printer_id, state, created_at, next_try_at) "
        "VALUES ('ipp', 3, 1, '" +
        state + "', '" + at + "', '" + at + "');";
  sql += "COMMIT;";
  store::testing::RawDB(db).Exec(sql);
}

// A backlog of jobs waiting for their document, and of old rows, larger
// than a batch: every one of them is ended (or deleted), and none that is
// not yet due.
TEST(AbortStale, EndsABacklogInBatchesAndPurgeDeletesOne) {
  Harness h;
  const int n = 3 * static_cast<int>(kCleanBatch) + 5;
  addRows(h.dir.Join("tarnwick.db"), n, "created", T0());
  addRows(h.dir.Join("tarnwick.db"), 1, "created", T0() + 30s);
  ASSERT_TRUE(QueueTestPeer::abortStale(*h.q, T0() + 61s));
  auto failed = h.st->JobsInState(model::kStateFailed);
  ASSERT_TRUE(failed);
  ASSERT_EQ(static_cast<int>(failed->size()), n);
  for (const auto& j : *failed) {
    EXPECT_EQ(j.Error, kErrNoDocument);
    EXPECT_TRUE(j.DoneAt.has_value());
  }
  EXPECT_EQ(h.st->JobsInState(model::kStateCreated)->size(), 1u);

  addRows(h.dir.Join("tarnwick.db"), 2 * static_cast<int>(kCleanBatch) + 3, "done",
          T0() - kKeepJobs - 1s);
  ASSERT_TRUE(h.q->Purge(T0()));
  auto left = h.st->ListJobs(100000);
  ASSERT_TRUE(left);
  EXPECT_EQ(static_cast<int>(left->size()), n + 1);
}

// On a disk full to the last byte the clean-up still ends stale jobs: the
// store gives back its reserve for it, and takes it again once there is
// room.
TEST(FullDisk, StaleJobsAreEndedWithTheStoresReserve) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testing::TempDir dir;
  testing::SmallDisk disk(dir.Join("disk"), "16m");
  ASSERT_TRUE(disk.ok());
  Harness h(disk.path());
  ASSERT_TRUE(h.q->Recover());
  const std::string reserve = h.st->ReservePath();
  ASSERT_TRUE(Exists(reserve));
  addRows(disk.path() + "/tarnwick.db", 3000, "created", T0());
  // The database's journal is emptied, so that the writes below need new
  // room in it.
  store::testing::RawDB(disk.path() + "/tarnwick.db").Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  disk.Fill();

  ASSERT_TRUE(QueueTestPeer::abortStale(*h.q, T0() + 61s));
  EXPECT_TRUE(h.st->JobsInState(model::kStateCreated)->empty());
  EXPECT_EQ(h.st->JobsInState(model::kStateFailed)->size(), 3000u);
  EXPECT_FALSE(Exists(reserve)) << "given back";
  EXPECT_EQ(
      h.log->With("queue: disk full: the store's reserve is given back for the clean-up").size(),
      1u);

  QueueTestPeer::keepReserve(*h.q);  // no room: no error, tried again later
  EXPECT_FALSE(Exists(reserve));
  disk.Free();
  QueueTestPeer::keepReserve(*h.q);
  EXPECT_TRUE(Exists(reserve));
}

}  // namespace
}  // namespace tarnwick::queue
