// What the store keeps between calls: prepared statements, parsed printer
// capabilities, and the stamp of its own writes. None of it may show an
// answer other than the database's.
#include <gtest/gtest.h>

#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/test_db.h"
#include "internal/store/values.h"

namespace tarnwick::store {
namespace {

using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

// Two statements with the same text are alive in each round, and rounds two and three can reuse
// what the round before gave back. Rows or bindings that leaked from one use to another would show
// up as wrong values.
TEST(StmtCache, ReusesAStatementAndGivesANestedUseItsOwn) {
  TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir.Join("t.db").c_str(), &raw), SQLITE_OK);
  {
    // The connection wrapper lives in an inner scope so that it and its cached statements are gone
    // before sqlite3_close, which answers SQLITE_BUSY while a statement is still unfinalized.
    sql::Conn c(raw);
    ASSERT_TRUE(sql::ExecScript(c, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)"));
    constexpr const char* kQuery = "SELECT v FROM t WHERE v >= ? ORDER BY v";
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      auto outer = sql::Stmt::Prepare(c, kQuery);
      ASSERT_TRUE(outer.has_value());
      outer->Bind(int64_t{1});
      ASSERT_EQ(outer->Step(), true);
      EXPECT_EQ(outer->Int(0), 1);
      // The same text while the first is lent and mid-way: a statement of its own.
      auto inner = sql::Stmt::Prepare(c, kQuery);
      ASSERT_TRUE(inner.has_value());
      inner->Bind(int64_t{2});
      ASSERT_EQ(inner->Step(), true);
      EXPECT_EQ(inner->Int(0), 2);
      // The outer query selects 1 and 2 and had stopped at 1. Reaching 2 now shows that the inner
      // statement neither reset nor rebound it.
      ASSERT_EQ(outer->Step(), true);
      EXPECT_EQ(outer->Int(0), 2);
      // Given back mid-way: the next use starts from the first row with no bindings left.
    }
    auto again = sql::Stmt::Prepare(c, kQuery);
    ASSERT_TRUE(again.has_value());
    // In SQL, v >= NULL is not true for any v. A binding left over from the rounds, 1 or 2, would
    // have produced a row here.
    ASSERT_EQ(again->Step(), false);  // the parameter is NULL again: no row
    EXPECT_EQ(c.Cached(), 1u);
  }
  // Every statement was finalized: the handle closes.
  EXPECT_EQ(sqlite3_close(raw), SQLITE_OK);
}

TEST(StmtCache, AStatementLeftMidWayDoesNotHoldTheDatabase) {
  // A cached statement keeps no read open: another connection can
  // checkpoint the whole log after the store's reads.
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  model::Printer p;
  p.Slug = "office";
  p.Name = "Office";
  p.Kind = "ipp";
  // The two writes put content into the log, so the checkpoint below has something to move.
  ASSERT_TRUE(s->UpsertPrinter(p).has_value());
  ASSERT_TRUE(s->SetSetting("server_id", "x").has_value());
  // Each reads one row and stops before the statement's end.
  ASSERT_TRUE(s->PrinterBySlug("office").has_value());
  ASSERT_TRUE(s->GetSetting("server_id").has_value());
  RawDB raw(path);
  // The store is still open at this point. A TRUNCATE checkpoint needs every reader to be off the
  // log, and the first column of its row is 1 when one was in the way; a SELECT that was stepped
  // once and not reset would be such a reader.
  auto rows = raw.Rows("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 1), "0") << rows[0];  // not busy
}

TEST(CountJobs, CountsPrintingAndPendingOfThePrinterOnly) {
  TempDir dir;
  auto s = MustOpen(dir.Join("tarnwick.db"));
  ASSERT_TRUE(s);
  // An ASSERT inside the lambda leaves only the lambda, so after a failed insert the test runs on
  // and the counts below fail as well.
  auto add = [&](int64_t printer, std::string state) {
    model::Job j;
    j.Source = "ipp";
    j.PrinterID = printer;
    j.State = std::move(state);
    ASSERT_TRUE(s->CreateJob(j).has_value());
  };
  // A printer without jobs gives two zeros, not an error.
  auto n = s->CountJobs(1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Printing, 0);
  EXPECT_EQ(n->Pending, 0);
  // Of these seven jobs two are pending and one is printing; the other four states belong to
  // neither count. The two jobs of printer 2 added next must leave the result at 1 and 2.
  for (auto st : {"pending", "pending", "printing", "created", "done", "failed", "receiving"})
    add(1, st);
  add(2, "printing");
  add(2, "pending");
  n = s->CountJobs(1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Printing, 1);
  EXPECT_EQ(n->Pending, 2);
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_TRUE(base::Is(s->CountJobs(1).error(), ErrClosed));
}

// Only inequality of the stamp before and after is checked, so neither its direction nor the size
// of a step is promised. Compare the Changes test below, where writes by other connections count
// too.
TEST(LocalChanges, MovesWithEveryWriteAndNeverWithAReadOrAnotherProcess) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  model::Printer p;
  p.Slug = "office";
  p.Name = "Office";
  p.Kind = "ipp";
  auto id = s->UpsertPrinter(p);
  ASSERT_TRUE(id.has_value());
  // The printer case below then upserts the row that already exists, under its own id.
  p.ID = *id;
  model::Job j;
  j.Source = "ipp";
  j.State = "pending";
  auto job = s->CreateJob(j);
  ASSERT_TRUE(job.has_value());
  model::Device d;
  d.Name = "phone";
  d.KeyHash = "k";
  auto dev = s->CreateDevice(d, "c", base::Now());
  ASSERT_TRUE(dev.has_value());

  struct Case {
    std::string what;
    std::function<void()> op;
    bool moves;
  };
  // The cases share one store and run in order. The job state case takes the job from pending to
  // printing, and that is why the later change from pending to done matches no row. Writing the
  // same setting value twice still counts as a write, since the row is updated either way.
  const std::vector<Case> cases = {
      {"set setting", [&] { ASSERT_TRUE(s->SetSetting("server_id", "x")); }, true},
      {"same value again", [&] { ASSERT_TRUE(s->SetSetting("server_id", "x")); }, true},
      {"job state", [&] { ASSERT_TRUE(s->SetJobState(*job, {"pending"}, "printing")); }, true},
      {"printer", [&] { ASSERT_TRUE(s->UpsertPrinter(p)); }, true},
      {"revoke", [&] { ASSERT_TRUE(s->RevokeDevice(*dev, base::Now())); }, true},
      {"reads",
       [&] {
         ASSERT_TRUE(s->GetSetting("server_id"));
         ASSERT_TRUE(s->ListJobs(10));
         ASSERT_TRUE(s->PrinterBySlug("office"));
         ASSERT_TRUE(s->CountJobs(p.ID));
       },
       false},
      {"a state change that matches nothing",
       [&] { ASSERT_TRUE(s->SetJobState(*job, {"pending"}, "done")); }, false},
      {"another process", [&] { RawDB(path).Exec("UPDATE settings SET value = 'y'"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = s->LocalChanges();
    ASSERT_TRUE(before.has_value());
    c.op();
    auto after = s->LocalChanges();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after != *before, c.moves);
  }
}

// This stamp must also move when another connection commits, which LocalChanges leaves out. A
// cache that relies on it can thus notice a device revoked through a second store.
TEST(Changes, MovesWithEveryWriteWhoeverMadeItAndNeverWithARead) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  model::Printer p;
  p.Slug = "office";
  p.Name = "Office";
  p.Kind = "ipp";
  ASSERT_TRUE(s->UpsertPrinter(p).has_value());
  model::Device d;
  d.Name = "phone";
  d.KeyHash = "k";
  auto dev = s->CreateDevice(d, "c", base::Now());
  ASSERT_TRUE(dev.has_value());
  // A second store on the same file, as a second server or admin-reset has.
  auto other = MustOpen(path);
  ASSERT_TRUE(other);

  struct Case {
    std::string what;
    std::function<void()> op;
    bool moves;
  };
  // The order matters. The reads come before the revoke because DeviceByKeyHash finds only devices
  // that are not revoked, and before the last case because that one deletes the printer that
  // PrinterBySlug looks up. Job 999 was never created, so the state change succeeds without
  // touching a row, and the stamp must stay still for it.
  const std::vector<Case> cases = {
      {"own write", [&] { ASSERT_TRUE(s->SetSetting("server_id", "x")); }, true},
      {"reads",
       [&] {
         ASSERT_TRUE(s->GetSetting("server_id"));
         ASSERT_TRUE(s->PrinterBySlug("office"));
         ASSERT_TRUE(s->DeviceByKeyHash("k"));
         ASSERT_TRUE(other->ListDevices());
       },
       false},
      {"another store revokes", [&] { ASSERT_TRUE(other->RevokeDevice(*dev, base::Now())); }, true},
      {"another store writes nothing",
       [&] { ASSERT_TRUE(other->SetJobState(999, {"pending"}, "done")); }, false},
      {"another connection", [&] { RawDB(path).Exec("UPDATE printers SET name = 'A'"); }, true},
      {"two more connections",
       [&] {
         RawDB(path).Exec("UPDATE printers SET name = 'B'");
         RawDB(path).Exec("DELETE FROM printers");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = s->Changes();
    ASSERT_TRUE(before.has_value());
    c.op();
    auto after = s->Changes();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after != *before, c.moves);
    // Asking again without a write in between gives the same stamp.
    EXPECT_EQ(s->Changes().value_or(-1), *after);
  }
  // After Close the stamp is an error, not an old value that a caller could take for "nothing
  // changed".
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_TRUE(base::Is(s->Changes().error(), ErrClosed));
}

// The memo keeps parsed capabilities together with their source text and compares that text on
// each read. A write that bypasses the store is therefore noticed without any explicit
// invalidation.
TEST(CapsMemo, AChangedCapsColumnIsReadAgainWhateverWroteIt) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  model::Printer p;
  p.Slug = "office";
  p.Name = "Office";
  p.Kind = "ipp";
  p.Caps.Color = true;
  auto id = s->UpsertPrinter(p);
  ASSERT_TRUE(id.has_value());
  // Both lookups lead to the same printer id, so the second can be answered from what the first
  // one parsed.
  EXPECT_TRUE(s->PrinterBySlug("office")->Caps.Color);
  EXPECT_TRUE(s->PrinterByID(*id)->Caps.Color);
  RawDB(path).Exec(R"(UPDATE printers SET caps = '{"Color":false,"Duplex":true}')");
  auto got = s->PrinterBySlug("office");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Caps.Color);
  EXPECT_TRUE(got->Caps.Duplex);
  // Text that does not parse must give an error instead of the capabilities kept from before. One
  // such row also fails the whole list.
  RawDB(path).Exec("UPDATE printers SET caps = 'not json'");
  EXPECT_FALSE(s->PrinterBySlug("office").has_value());
  EXPECT_FALSE(s->ListPrinters().has_value());
}

TEST(ParseIDs, TheWrittenFormAndAnyOtherJSONReadAlike) {
  struct Case {
    std::string text;
    std::optional<std::vector<int64_t>> want;  // nullopt: an error
  };
  // A null list reads as empty and a null element as 0. The largest int64, 9223372036854775807, is
  // accepted, while 18446744073709551615 does not fit and is an error, not a wrapped value.
  // Leading zeros, stray commas, fractions and an object in place of a list are errors as well.
  const std::vector<Case> cases = {
      {"[]", std::vector<int64_t>{}},
      {"[3]", std::vector<int64_t>{3}},
      {"[1,12,7]", std::vector<int64_t>{1, 12, 7}},
      {"[ 1 , 2 ]", std::vector<int64_t>{1, 2}},
      {"null", std::vector<int64_t>{}},
      {"[0]", std::vector<int64_t>{0}},
      {"[9223372036854775807]", std::vector<int64_t>{9223372036854775807}},
      {"[123456789012345678]", std::vector<int64_t>{123456789012345678}},
      {"[-4]", std::vector<int64_t>{-4}},
      {"[null,2]", std::vector<int64_t>{0, 2}},
      {"[01]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[18446744073709551615]", std::nullopt},
      {"{}", std::nullopt},
      {"[", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseIDs(c.text);
    // Stops before either side is dereferenced when one holds a value and the other does not.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace tarnwick::store
