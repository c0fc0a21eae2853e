/*
 * Runs the device side of Store against a database file of its own for each test: creating,
 * renewing, revoking, deleting and listing devices, redeeming enrollment codes and wiping leftover
 * blobs. Enroll puts in a device whose key hash and code hash each come from one letter, so a test
 * can refer to them by letter. Calls go through the Store, while RawDB opens the same file to read
 * the exact column text or to plant values by hand. The current time is an argument of the calls
 * that check expiry, so the tests can stand exactly on a limit or one second before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/store.h"
#include "internal/store/test_db.h"

namespace tarnwick::store {
namespace {

using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

const base::Time kNow = base::FromUnix(1714557600);  // 2024-05-01T10:00:00Z
// Stored as 2024-05-02T10:00:00Z, the text the first test reads back.
const base::Time kExpiry = kNow + std::chrono::hours(24);

// Equal letters give equal hashes and different letters different ones, which is all the lookups
// need.
std::string Hash(char c) { return std::string(32, c); }

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("tarnwick.db");
    s_ = MustOpen(path_);
    // A fatal failure here makes GoogleTest skip the test body, so no test uses a null store.
    ASSERT_TRUE(s_);
  }
  // A device with a pending enrollment code.
  int64_t Enroll(char key, char code, std::string blob = "sealed", base::Time expiry = kExpiry) {
    model::Device d;
    d.Name = "";
    d.KeyHash = Hash(key);
    d.CreatedAt = kNow;
    auto id = s_->CreateDeviceWithBlob(d, Hash(code), expiry, blob);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one. After a failure the caller gets id 0.
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  // Declared before s_, so it is destroyed after it: the store goes before the directory that
  // holds its file.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> s_;
};

TEST_F(DevicesTest, CreateStoresRowAndPrinterList) {
  model::Device d;
  d.Name = "Front desk iPad";
  d.ReportedName = "ignored";
  d.KeyHash = Hash('k');
  d.EnrollUsed = true;  // ignored: a new code is unused
  auto id = s_->CreateDeviceWithBlob(d, Hash('c'), kExpiry, "blob");
  ASSERT_TRUE(id) << id.error().Text();
  RawDB raw(path_);
  // In SQL, joining text with NULL gives NULL, so the nullable column goes through quote(), which
  // turns it into the word NULL. The empty place between the second and third value is
  // reported_name: the "ignored" set above was not written.
  EXPECT_EQ(raw.One("SELECT printer_ids || '|' || reported_name || '|' || enroll_used || '|' || "
                    "enroll_expires || '|' || quote(revoked_at) FROM devices"),
            "[]||0|2024-05-02T10:00:00Z|NULL");
  auto got = s_->DeviceByKeyHash(Hash('k'));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, *id);
  EXPECT_EQ(got->Name, "Front desk iPad");
  EXPECT_EQ(got->ReportedName, "");
  EXPECT_TRUE(got->PrinterIDs.empty());
  EXPECT_FALSE(got->EnrollUsed);
  EXPECT_EQ(got->EnrollExpires, kExpiry);
  EXPECT_FALSE(base::IsZero(got->CreatedAt)) << "a zero creation time becomes now";

  model::Device limited;
  limited.KeyHash = Hash('l');
  limited.PrinterIDs = {3, 1};
  limited.CreatedAt = kNow;
  // The form without a blob leaves enroll_blob NULL.
  auto lid = s_->CreateDevice(limited, Hash('m'), kExpiry);
  ASSERT_TRUE(lid);
  EXPECT_EQ(raw.One("SELECT printer_ids || '|' || quote(enroll_blob) FROM devices WHERE id = " +
                    std::to_string(*lid)),
            "[3,1]|NULL");
  // The ids come back in the order given, 3 before 1, not sorted.
  EXPECT_EQ(s_->DeviceByKeyHash(Hash('l'))->PrinterIDs, (std::vector<int64_t>{3, 1}));

  // A JSON null in the column reads as an empty list. Text that is not valid JSON, as the lone
  // brace below, is an error and also fails the list of all devices.
  raw.Exec("UPDATE devices SET printer_ids = 'null' WHERE id = " + std::to_string(*lid));
  EXPECT_TRUE(s_->DeviceByKeyHash(Hash('l'))->PrinterIDs.empty());
  raw.Exec("UPDATE devices SET printer_ids = '{' WHERE id = " + std::to_string(*lid));
  EXPECT_FALSE(s_->DeviceByKeyHash(Hash('l')));
  EXPECT_FALSE(s_->ListDevices());
}

// Revoking hides the device from the key lookup and drops its blob. Renewing gives the same row a
// new key, code and blob and lifts the revocation, while id, name and creation time stay.
TEST_F(DevicesTest, RevokedDeviceIsNotFoundByKeyAndRenewMovesTheKey) {
  int64_t id = Enroll('a', 'c');
  ASSERT_TRUE(s_->RevokeDevice(id, kNow));
  auto got = s_->DeviceByKeyHash(Hash('a'));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
  EXPECT_EQ(RawDB(path_).One("SELECT quote(enroll_blob) FROM devices"), "NULL");

  ASSERT_TRUE(s_->RenameDevice(id, "Renamed"));
  ASSERT_TRUE(s_->RenewDeviceWithBlob(id, Hash('b'), Hash('d'), kExpiry, "new blob"));
  EXPECT_FALSE(s_->DeviceByKeyHash(Hash('a')));
  auto renewed = s_->DeviceByKeyHash(Hash('b'));
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->ID, id);
  EXPECT_EQ(renewed->Name, "Renamed");
  EXPECT_FALSE(renewed->RevokedAt.has_value());
  EXPECT_EQ(renewed->CreatedAt, kNow);
  EXPECT_FALSE(s_->PendingEnroll(Hash('c'), kNow)) << "the old code is gone";
  auto pending = s_->PendingEnroll(Hash('d'), kNow);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*s_->EnrollBlob(id), "new blob");
}

TEST_F(DevicesTest, ConsumeRedeemsOnce) {
  int64_t id = Enroll('a', 'c', "sealed key");
  // Looking a code up several times must not use it up; only the consume call below does.
  for (int i = 0; i < 3; i++) {
    auto p = s_->PendingEnroll(Hash('c'), kNow);
    ASSERT_TRUE(p) << "PendingEnroll changes nothing";
    EXPECT_EQ(p->ID, id);
  }
  auto c = s_->ConsumeEnrollBlob(Hash('c'), kNow);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->device.ID, id);
  EXPECT_TRUE(c->device.EnrollUsed);
  EXPECT_EQ(c->blob, "sealed key");
  // The blob column is NULL and enroll_used is 1, read as one text: redeeming hands out the blob
  // and erases it from the row.
  EXPECT_EQ(RawDB(path_).One("SELECT quote(enroll_blob) || enroll_used FROM devices"), "NULL1");

  // A used code gives the same error as one that does not exist.
  auto again = s_->ConsumeEnrollBlob(Hash('c'), kNow);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
  EXPECT_FALSE(s_->PendingEnroll(Hash('c'), kNow));
}

TEST_F(DevicesTest, ConsumeRefusesExpiredRevokedAndUnknownCodes) {
  Enroll('a', 'e', "b", kNow);  // expires exactly now
  int64_t revoked = Enroll('b', 'r');
  ASSERT_TRUE(s_->RevokeDevice(revoked, kNow));
  // The three letters are a code expiring at kNow, one of a revoked device and one that was not
  // created. All must fail with the same error and text, so the answer does not tell which it was.
  for (char code : {'e', 'r', 'x'}) {
    SCOPED_TRACE(std::string(1, code));
    auto c = s_->ConsumeEnrollBlob(Hash(code), kNow);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), ErrNotFound));
    EXPECT_EQ(c.error().Text(), "not found");
    EXPECT_FALSE(s_->PendingEnroll(Hash(code), kNow));
  }
  // One second before the expiry the code still works.
  auto c = s_->ConsumeEnrollBlob(Hash('e'), kNow - std::chrono::seconds(1));
  EXPECT_TRUE(c);
  // The call above has just redeemed this code, so the form without a blob refuses it too,
  // although it has not expired at this time.
  auto plain = s_->ConsumeEnroll(Hash('e'), kNow - std::chrono::seconds(1));
  EXPECT_FALSE(plain);
}

TEST_F(DevicesTest, ConcurrentRedeemsOfOneCodeHaveExactlyOneWinner) {
  constexpr int kCodes = 25;
  // Keys run from 'A' to 'Y' and codes from 'a' to 'y', so no two devices share a hash.
  for (int i = 0; i < kCodes; i++) Enroll(static_cast<char>('A' + i), static_cast<char>('a' + i));
  std::atomic<int> wins[kCodes] = {};
  std::atomic<int> errors{0};
  {
    // The inner block ends the life of the threads: jthread joins in its destructor, so the
    // counters are read only after both are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < kCodes; i++) {
          auto c = s_->ConsumeEnrollBlob(Hash(static_cast<char>('a' + i)), kNow);
          if (c) {
            wins[i]++;
            // The winner must also get the blob, not only the success.
            if (c->blob != "sealed") errors++;
          } else if (!base::Is(c.error(), ErrNotFound)) {
            // The loser may only see ErrNotFound. Another error, such as a busy database, fails
            // the test.
            errors++;
          }
        }
      });
  }
  EXPECT_EQ(errors.load(), 0);
  for (int i = 0; i < kCodes; i++) EXPECT_EQ(wins[i].load(), 1) << "code " << i;
}

TEST_F(DevicesTest, ConcurrentRedeemsFromTwoStoresOnOneFile) {
  // Two connections (as two processes would hold) race for the same codes.
  auto second = MustOpen(path_);
  ASSERT_TRUE(second);
  constexpr int kCodes = 20;
  for (int i = 0; i < kCodes; i++) Enroll(static_cast<char>('A' + i), static_cast<char>('a' + i));
  std::atomic<int> wins{0};
  std::atomic<int> errors{0};
  {
    std::vector<std::jthread> threads;
    // st is captured by value because the loop variable changes while the first thread may already
    // be running.
    for (Store* st : {s_.get(), second.get()})
      threads.emplace_back([&, st] {
        for (int i = 0; i < kCodes; i++) {
          auto c = st->ConsumeEnrollBlob(Hash(static_cast<char>('a' + i)), kNow);
          if (c)
            wins++;
          else if (!base::Is(c.error(), ErrNotFound))
            errors++;
        }
      });
  }
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wins.load(), kCodes);
}

TEST_F(DevicesTest, ReportedNames) {
  int64_t id = Enroll('a', 'c');
  struct Step {
    std::string name;
    bool changed;
    std::string stored;
  };
  // The steps share one device, so each starts from what the one before stored. A refused name
  // leaves the old one, outer spaces are trimmed, and giving the stored name again reports no
  // change.
  const Step steps[] = {
      {"admin", false, ""},
      {"x", false, ""},
      {"  Anna's iPhone ", true, "Anna's iPhone"},
      {"Anna's iPhone", false, "Anna's iPhone"},
      {"iPhone", false, "Anna's iPhone"},
      {"Bob", true, "Bob"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    auto changed = s_->SetDeviceReportedName(id, st.name);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, st.changed);
    EXPECT_EQ(s_->DeviceByKeyHash(Hash('a'))->ReportedName, st.stored);
  }
  // An unknown device is reported as unchanged, not as an error.
  auto none = s_->SetDeviceReportedName(999, "Carol");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DevicesTest, ReportedNameIfEmpty) {
  int64_t id = Enroll('a', 'c');
  RawDB raw(path_);
  struct Case {
    std::string before, name;
    bool changed;
    std::string after;
  };
  // A stored "iphone" or "q" is replaced just like an empty one, while "Real name" stays. The new
  // name must itself be acceptable: "guest" is refused even into an empty column.
  const Case cases[] = {
      {"", "Kitchen", true, "Kitchen"},
      {"iphone", "Kitchen", true, "Kitchen"},
      {"q", " Hall ", true, " Hall "},  // kept as given
      {"Real name", "Kitchen", false, "Real name"},
      {"", "guest", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " <- " + c.name);
    raw.Exec("UPDATE devices SET reported_name = '" + c.before + "'");
    auto changed = s_->SetReportedNameIfEmpty(id, c.name);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(raw.One("SELECT reported_name FROM devices"), c.after);
  }
}

TEST_F(DevicesTest, DeleteOnlyRevoked) {
  int64_t id = Enroll('a', 'c');
  auto st = s_->DeleteDevice(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotRevoked));
  EXPECT_EQ(st.error().Text(), "device is not revoked");
  st = s_->DeleteDevice(999);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotFound));

  ASSERT_TRUE(s_->RevokeDevice(id, kNow));
  // Revoking again succeeds and moves the time, here from 10:00 to 11:00.
  ASSERT_TRUE(s_->RevokeDevice(id, kNow + std::chrono::hours(1)));
  EXPECT_EQ(RawDB(path_).One("SELECT revoked_at FROM devices"), "2024-05-01T11:00:00Z");
  ASSERT_TRUE(s_->DeleteDevice(id));
  EXPECT_TRUE(s_->ListDevices()->empty());
}

TEST_F(DevicesTest, UpdatesOfMissingRowsAreNotFound) {
  struct Op {
    std::string name;
    base::Status st;
  };
  // The table is empty, so id 5 matches no row in any of these calls.
  std::vector<Op> ops;
  ops.push_back({"rename", s_->RenameDevice(5, "x")});
  ops.push_back({"revoke", s_->RevokeDevice(5, kNow)});
  ops.push_back({"renew", s_->RenewDeviceWithBlob(5, Hash('a'), Hash('b'), kExpiry, "b")});
  ops.push_back({"renew without blob", s_->RenewDevice(5, Hash('a'), Hash('b'), kExpiry)});
  ops.push_back({"set blob", s_->SetEnrollBlob(5, "b")});
  auto blob = s_->EnrollBlob(5);
  // EnrollBlob returns a value or an error, so its outcome is turned into a Status to fit the
  // table.
  ops.push_back({"blob", blob ? base::Ok() : base::Status(base::Fail(blob.error()))});
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    ASSERT_FALSE(op.st);
    EXPECT_TRUE(base::Is(op.st.error(), ErrNotFound));
  }
}

TEST_F(DevicesTest, ListIncludesRevokedInIdOrder) {
  int64_t a = Enroll('a', 'c');
  int64_t b = Enroll('b', 'd');
  ASSERT_TRUE(s_->RevokeDevice(a, kNow));
  auto list = s_->ListDevices();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a);
  EXPECT_EQ((*list)[0].RevokedAt, kNow);
  EXPECT_EQ((*list)[1].ID, b);
  EXPECT_FALSE((*list)[1].RevokedAt.has_value());

  // One row with a value out of range fails the whole list, not just that row.
  RawDB(path_).Exec("UPDATE devices SET enroll_used = 2 WHERE id = " + std::to_string(b));
  EXPECT_FALSE(s_->ListDevices()) << "enroll_used must be 0 or 1";
}

TEST_F(DevicesTest, WipeExpiredEnrollBlobs) {
  int64_t redeemed = Enroll('a', 'c');
  int64_t expired = Enroll('b', 'd', "b", kNow - std::chrono::hours(1));
  int64_t pending = Enroll('e', 'f');
  int64_t noBlob = Enroll('g', 'h', "", kNow - std::chrono::hours(1));
  ASSERT_TRUE(s_->ConsumeEnrollBlob(Hash('c'), kNow));
  // Redeeming has already erased the blob, so one is put back to give the wipe a used code that
  // still has a blob.
  ASSERT_TRUE(s_->SetEnrollBlob(redeemed, "left over"));
  auto n = s_->WipeExpiredEnrollBlobs(kNow);
  ASSERT_TRUE(n);
  // Counted are the redeemed and the expired device. The pending one keeps its blob, and the one
  // enrolled with an empty blob has nothing to wipe.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*s_->EnrollBlob(redeemed), "");
  EXPECT_EQ(*s_->EnrollBlob(expired), "");
  EXPECT_EQ(*s_->EnrollBlob(pending), "sealed");
  EXPECT_EQ(*s_->EnrollBlob(noBlob), "");
  // Rows wiped before are not counted again.
  EXPECT_EQ(*s_->WipeExpiredEnrollBlobs(kNow), 0);
}

}  // namespace
}  // namespace tarnwick::store
