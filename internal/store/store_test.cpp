// Opening the database: schema, migrations, settings, the admin account,
// bad files, read-only folders and use from many threads.
#include "internal/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/store/test_db.h"
#include "internal/testutil/small_disk.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::store {
namespace {

using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

// Lists the tables and indexes as "type name" lines, sorted so that indexes come before tables.
// The name filter leaves out what SQLite adds by itself: sqlite_sequence, made for AUTOINCREMENT,
// and the automatic indexes behind UNIQUE columns.
std::vector<std::string> SchemaObjects(const std::string& path) {
  RawDB raw(path);
  return raw.Rows(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
      "ORDER BY type, name");
}

TEST(Open, CreatesEveryTableAndIndexAndLeavesThemOnReopen) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  ASSERT_FALSE(std::filesystem::exists(path));
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SetSetting("lang", "tr"));
    ASSERT_TRUE(s->Close());
  }
  // The list must stand in the order SchemaObjects sorts by, type first and then name, because the
  // two vectors are compared element by element. A table or index added to the schema needs its
  // line here at the right place.
  std::vector<std::string> want = {
      "index devices_enroll_hash",
      "index devices_key_hash",
      "index devices_previous_enroll_hash",
      "index devices_previous_key_hash",
      "index jobs_created",
      "index jobs_odoo_job",
      "index jobs_printer_state",
      "index jobs_spooled",
      "index jobs_state",
      "table admin",
      "table devices",
      "table jobs",
      "table odoo_links",
      "table printers",
      "table settings",
  };
  EXPECT_EQ(SchemaObjects(path), want);
  // The CREATE texts of the whole schema as one string. Adding a column rewrites a table's text in
  // sqlite_master, so an equal string after the second open shows that neither the schema script
  // nor a migration changed anything.
  std::string before = RawDB(path).One("SELECT group_concat(sql, ';') FROM sqlite_master");

  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->GetSetting("lang"), "tr");
  EXPECT_EQ(RawDB(path).One("SELECT group_concat(sql, ';') FROM sqlite_master"), before);
}

TEST(Open, UsesWriteAheadLog) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetSetting("k", "v"));
  // The WAL mode is recorded in the database file, so a second connection that never set it reads
  // it back.
  EXPECT_EQ(RawDB(path).One("PRAGMA journal_mode"), "wal");
  // The companion files last only while some connection is open, since SQLite removes them when
  // the last one closes. The store must therefore still be alive here; the short-lived raw
  // connection above is not the last.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
}

// A database as an earlier version made it: the four migrated columns are
// missing, and rows exist.
void MakeOldDatabase(const std::string& path) {
  // The tests address these rows by id, which AUTOINCREMENT counts from 1 in insertion order.
  // Printers: front 1, away 2. Jobs: old job 1, the failed Odoo job 2, waiting 3, held first 4,
  // held second 5, its own try 6. A row inserted between them would shift the ids that
  // MigratesDatabaseOfEarlierVersion uses.
  RawDB raw(path);
  raw.Exec(R"sql(
    CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
      key_hash BLOB NOT NULL, printer_ids TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL,
      revoked_at TEXT, enroll_hash BLOB, enroll_expires TEXT,
      enroll_used INTEGER NOT NULL DEFAULT 0, enroll_blob BLOB);
    CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL,
      device_id INTEGER NOT NULL DEFAULT 0, odoo_link_id INTEGER NOT NULL DEFAULT 0,
      odoo_job_id INTEGER NOT NULL DEFAULT 0, printer_id INTEGER NOT NULL DEFAULT 0,
      title TEXT NOT NULL DEFAULT '', format TEXT NOT NULL DEFAULT '',
      spool_path TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0,
      state TEXT NOT NULL, error TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL, next_try_at TEXT NOT NULL, done_at TEXT,
      media TEXT NOT NULL DEFAULT '', sides TEXT NOT NULL DEFAULT '',
      color_mode TEXT NOT NULL DEFAULT '', copies INTEGER NOT NULL DEFAULT 1,
      raw_host TEXT, raw_port INTEGER, page_ranges TEXT NOT NULL DEFAULT '');
    CREATE TABLE odoo_links (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
      url TEXT NOT NULL, token TEXT NOT NULL, site TEXT NOT NULL DEFAULT 'main',
      enabled INTEGER NOT NULL DEFAULT 1, last_ok TEXT NOT NULL DEFAULT '',
      last_error TEXT NOT NULL DEFAULT '');
    CREATE TABLE printers (id INTEGER PRIMARY KEY AUTOINCREMENT, slug TEXT NOT NULL UNIQUE,
      name TEXT NOT NULL, kind TEXT NOT NULL, uri TEXT NOT NULL DEFAULT '',
      queue TEXT NOT NULL DEFAULT '', host TEXT NOT NULL DEFAULT '',
      port INTEGER NOT NULL DEFAULT 0, language TEXT NOT NULL DEFAULT 'pdf',
      site TEXT NOT NULL DEFAULT 'main', caps TEXT NOT NULL DEFAULT '{}',
      enabled INTEGER NOT NULL DEFAULT 1);
    INSERT INTO printers (slug, name, kind, uri) VALUES ('front', 'Front', 'ipp',
      'ipp://192.0.2.7/ipp/print');
    INSERT INTO odoo_links (name, url, token) VALUES ('HQ', 'https://odoo.example', 'tok');
    INSERT INTO jobs (source, state, created_at, next_try_at, title)
      VALUES ('ipp', 'done', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 'old job');
    INSERT INTO jobs (source, odoo_link_id, odoo_job_id, state, error, created_at, next_try_at)
      VALUES ('odoo', 1, 7, 'failed', 'printer aborted', '2024-05-01T10:00:00Z',
              '2024-05-01T10:00:00Z');
    INSERT INTO devices (name, key_hash, created_at) VALUES ('Anna', x'01', '2024-05-01T10:00:00Z');
    INSERT INTO jobs (source, printer_id, state, created_at, next_try_at, title)
      VALUES ('ipp', 1, 'pending', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 'waiting');
    -- A printer it could not reach: its jobs held by their own next try,
    -- all moved to the printer's time, but one that has a later try of its own.
    INSERT INTO printers (slug, name, kind, uri) VALUES ('away', 'Away', 'ipp',
      'ipp://192.0.2.8/ipp/print');
    INSERT INTO jobs (source, printer_id, state, created_at, next_try_at, title)
      VALUES ('ipp', 2, 'pending', '2024-05-01T10:00:00Z',
              strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+30 seconds'), 'held first');
    -- The same time as the first, as that version wrote it (a second 'now'
    -- may be a second later).
    INSERT INTO jobs (source, printer_id, state, created_at, next_try_at, title)
      SELECT 'ipp', 2, 'pending', '2024-05-01T10:00:01Z', next_try_at, 'held second'
      FROM jobs WHERE title = 'held first';
    INSERT INTO jobs (source, printer_id, state, created_at, next_try_at, title)
      VALUES ('ipp', 2, 'pending', '2024-05-01T10:00:02Z',
              strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 hour'), 'its own try');
  )sql");
}

TEST(Open, MigratesDatabaseOfEarlierVersion) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  MakeOldDatabase(path);
  EXPECT_EQ(RawDB(path).One("SELECT COUNT(*) FROM pragma_table_info('jobs')"), "23");

  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  RawDB raw(path);
  // What a migrated column must look like: its type, its NOT NULL flag and its default as SQL
  // text, joined by spaces. An entry that gives no want gets the text column's "TEXT 1 ''"; the
  // integer columns name "INTEGER 1 0".
  struct Col {
    std::string table, column, want = "TEXT 1 ''";
  };
  // SQLite adds a NOT NULL column to a table with rows only when it has a default that is not
  // NULL, so each of these has one, and the old rows read back with it.
  for (const Col& c :
       {Col{"odoo_links", "database"}, Col{"devices", "reported_name"}, Col{"jobs", "user_name"},
        Col{"jobs", "device_label"}, Col{"jobs", "crashes", "INTEGER 1 0"},
        Col{"jobs", "spooler_job_id", "INTEGER 1 0"}, Col{"jobs", "spooler_sent_at"},
        Col{"jobs", "spooler_job_mark"}, Col{"jobs", "odoo_reported", "INTEGER 1 0"},
        Col{"printers", "retry_at"}, Col{"jobs", "lost_sends", "INTEGER 1 0"}}) {
    SCOPED_TRACE(c.table + "." + c.column);
    EXPECT_EQ(raw.One("SELECT type || ' ' || \"notnull\" || ' ' || dflt_value FROM "
                      "pragma_table_info('" +
                      c.table + "') WHERE name = '" + c.column + "'"),
              c.want);
  }
  // Checked apart from the loop above because these two columns may be NULL and have no default:
  // joining a NULL dflt_value with || would make the whole text NULL.
  EXPECT_EQ(raw.One("SELECT group_concat(name || ' ' || type) FROM (SELECT name, type FROM "
                    "pragma_table_info('devices') WHERE name LIKE 'previous_%' ORDER BY cid)"),
            "previous_key_hash BLOB,previous_enroll_hash BLOB");
  // Added at the end, in order.
  EXPECT_EQ(raw.One("SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('jobs') "
                    "WHERE cid >= 23 ORDER BY cid)"),
            "user_name,device_label,crashes,spooler_job_id,spooler_sent_at,spooler_job_mark,"
            "odoo_reported,lost_sends");

  auto links = s->ListOdooLinks();
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Database, "");
  EXPECT_EQ((*links)[0].Token, "tok");
  EXPECT_TRUE((*links)[0].Enabled);
  auto job = s->JobByID(1);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->Title, "old job");
  EXPECT_EQ(job->UserName, "");
  EXPECT_EQ(job->DeviceLabel, "");
  EXPECT_EQ(job->Crashes, 0);
  EXPECT_EQ(job->SpoolerJobID, 0);
  // The column's default is the empty text, which has to read back as the zero time and not as a
  // parse error.
  EXPECT_TRUE(base::IsZero(job->SpoolerSentAt));
  EXPECT_EQ(job->SpoolerJobMark, "");
  EXPECT_FALSE(job->OdooReported);
  EXPECT_EQ(job->LostSends, 0);
  // An earlier version told Odoo of every failure it ended: such a row is no
  // news to report when Odoo offers the job again.
  auto failed = s->JobByID(2);
  ASSERT_TRUE(failed) << failed.error().Text();
  // Job 2 is the failed Odoo row. The column's default is 0, so a true value here shows that the
  // migration also updates old rows and doesn't just add the column.
  EXPECT_TRUE(failed->OdooReported);
  // A printer of before whose jobs were not held has no retry time: its
  // pending job is due.
  auto printer = s->PrinterByID(1);
  ASSERT_TRUE(printer) << printer.error().Text();
  EXPECT_EQ(printer->Slug, "front");
  auto retries = s->PrinterRetryTimes();
  ASSERT_TRUE(retries) << retries.error().Text();
  // 1714557600 is 2024-05-01T10:00:00Z, exactly the waiting job's next try. The job is due at that
  // very second, so this also checks that the comparison includes equality.
  auto due = s->DueJobs(1, base::FromUnix(1714557600));
  ASSERT_TRUE(due) << due.error().Text();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].Title, "waiting");
  // The one whose jobs were held has their time as its own: they are due
  // but wait for it, and go in order once it is back; the job with a later
  // try of its own keeps it.
  ASSERT_EQ(retries->size(), 1u);
  ASSERT_TRUE(retries->contains(2));
  const base::Time now = base::Now();
  // The old rows were written with a time 30 seconds ahead, a little before now was read, and
  // stored times have whole seconds. The bounds of 20 and 40 seconds leave 10 on each side for a
  // slow run.
  EXPECT_GT(retries->at(2), now + std::chrono::seconds(20));
  EXPECT_LT(retries->at(2), now + std::chrono::seconds(40));
  // The result is empty although the held jobs' own next try has passed, as the loop below checks:
  // the printer's retry time alone keeps them back.
  due = s->DueJobs(2, now + std::chrono::seconds(1));
  ASSERT_TRUE(due) << due.error().Text();
  EXPECT_TRUE(due->empty());
  auto held = s->JobsInState("pending");
  ASSERT_TRUE(held) << held.error().Text();
  // This covers the pending jobs of both printers. The waiting job of printer 1 goes through the
  // else branch as well and passes with its next try of 2024.
  for (const auto& h : *held) {
    SCOPED_TRACE(h.Title);
    if (h.Title == "its own try") {
      // Written as one hour ahead; 50 minutes leaves room for a slow run. A migration that moved
      // every pending job of the printer would fail here.
      EXPECT_GT(h.NextTryAt, now + std::chrono::minutes(50));
    } else {
      EXPECT_LE(h.NextTryAt, now + std::chrono::seconds(1));
    }
  }
  // Clears the printer's retry time and makes due the jobs whose next try is not after it. The job
  // that is an hour ahead lies beyond that time of about 30 seconds, so two of the printer's three
  // jobs come back below.
  ASSERT_TRUE(s->PrinterBack(2, retries->at(2), now));
  due = s->DueJobs(2, now + std::chrono::seconds(1));
  ASSERT_TRUE(due) << due.error().Text();
  ASSERT_EQ(due->size(), 2u);
  // The order is that of the ids, 4 before 5.
  EXPECT_EQ((*due)[0].Title, "held first");
  EXPECT_EQ((*due)[1].Title, "held second");
  auto devices = s->ListDevices();
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].ReportedName, "");

  // New rows use the new columns.
  model::Job j;
  j.Source = "ipp";
  j.State = "pending";
  j.UserName = "anna";
  auto id = s->CreateJob(j);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(s->JobByID(*id)->UserName, "anna");

  // A second open finds nothing more to add.
  ASSERT_TRUE(s->Close());
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  // 23 old columns and the 8 added ones make 31; a migration that ran twice would either fail or
  // raise the count.
  EXPECT_EQ(RawDB(path).One("SELECT COUNT(*) FROM pragma_table_info('jobs')"), "31");
}

TEST(Open, BlanksGenericReportedNames) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  // This store is gone at the end of the statement. It leaves the schema behind, so that the raw
  // connection below can insert names which the next open has to clean.
  ASSERT_TRUE(MustOpen(path));
  {
    RawDB raw(path);
    // The names go straight into the SQL text, so none may hold a quote. " iPad" and "ANDROID "
    // check that blanks around a name and its case don't matter; "Kitchen iPad" checks that a name
    // which merely contains a generic one is kept.
    for (std::string name : {" iPad", "x", "nobody", "Kitchen iPad", "ANDROID ", ""}) {
      raw.Exec("INSERT INTO devices (name, reported_name, key_hash, created_at) VALUES ('', '" +
               name + "', x'00', '2024-01-01T00:00:00Z')");
    }
  }
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(RawDB(path).Rows("SELECT reported_name FROM devices ORDER BY id"),
            (std::vector<std::string>{"", "", "", "Kitchen iPad", "", ""}));
}

TEST(Open, FileThatIsNotADatabaseFailsAndStaysAsItWas) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  // Two 4096-byte blocks, larger than the 100-byte header of a database, so the file is judged by
  // its content and not as too short. An empty file would not do: SQLite takes one for a new
  // database.
  std::string garbage(8192, '\0');
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  // The replacement text is 24 bytes long, as many as it replaces, so the size stays 8192. It
  // covers the place where a database file has its 16-byte signature.
  garbage.replace(0, 24, "This is no database file");
  testing::WriteFile(path, garbage);

  auto s = Open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "apply schema: file is not a database");
  // Compared byte for byte: the failed open must not have written a header or switched the journal
  // mode.
  EXPECT_EQ(testing::ReadFile(path), garbage);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
}

TEST(Open, PathThatCannotBeCreatedFails) {
  TempDir dir;
  // Open creates a missing file but not a missing folder, and the error names the folder.
  auto s = Open(dir.Join("missing/tarnwick.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "apply schema: unable to open database file: open folder " +
                                  dir.Join("missing") + ": no such file or directory");
  // The added text must wrap the cause and not replace it, so that callers can test for the kind
  // of error without reading the message.
  EXPECT_TRUE(base::Is(s.error(), base::ErrNotExist));

  auto d = Open(dir.path());  // a folder
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(),
            "apply schema: unable to open database file: " + dir.path() + " is a folder");
}

// Runs Open(path) with dir made read-only, and returns the error text (or
// "opened"). As an ordinary user the folder's mode does it; as root (whom
// modes do not stop) a read-only bind mount in a private mount namespace of
// a child process.
std::string OpenInReadOnlyDir(const std::string& dir, const std::string& path, bool* skipped) {
  *skipped = false;
  if (geteuid() != 0) {
    // 0555 takes away the right to create files in the folder. The mode is put back before
    // returning, because the caller goes on to write in the folder and to delete it.
    chmod(dir.c_str(), 0555);
    auto s = Open(path);
    chmod(dir.c_str(), 0755);
    return s ? "opened" : s.error().Text();
  }
  // The child opens the database in its own process, so its result text comes back to the parent
  // through this pipe.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // The order matters. The private namespace comes first, then MS_PRIVATE so that the mounts
    // below don't spread to the parent's namespace. The folder is then bound onto itself and
    // remounted read-only in a second call, since the first bind ignores MS_RDONLY. The first step
    // that fails ends the chain, and its errno becomes the skip text.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) ||
        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)) {
      out = "SKIP " + std::string(strerror(errno));
    } else {
      auto s = Open(path);
      out = s ? "opened" : s.error().Text();
    }
    (void)!write(fds[1], out.data(), out.size());
    // _exit runs no destructors and no exit handlers. A normal exit path would let the child's
    // copy of the test delete the parent's temporary folder or go on running tests.
    _exit(0);
  }
  // The parent must close its own copy of the write end. Otherwise the read below would never see
  // the end of the data and would wait forever.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Collects the ended child, whose mounts are gone with its namespace, so the folder is writable
  // again for the parent.
  waitpid(pid, &status, 0);
  // A refused mount is told apart from a failed open by this prefix, so that a container without
  // the needed rights skips the test and doesn't fail it.
  if (got.starts_with("SKIP ")) *skipped = true;
  return got;
}

TEST(Open, ReadOnlyDataFolderFailsClearly) {
  TempDir dir;
  std::string fresh = dir.Join("tarnwick.db");
  bool skipped = false;
  std::string err = OpenInReadOnlyDir(dir.path(), fresh, &skipped);
  if (skipped) GTEST_SKIP() << "cannot make a read-only folder here: " << err;
  // Two texts are right: root meets the read-only mount, an ordinary user the folder's mode.
  EXPECT_TRUE(err == "apply schema: unable to open database file: cannot write in folder " +
                         dir.path() + ": read-only file system" ||
              err == "apply schema: unable to open database file: cannot write in folder " +
                         dir.path() + ": permission denied")
      << err;
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // A database that exists, in a folder that became read-only: the log
  // files cannot be made beside it.
  {
    // The block closes the store before the file is read. Its last connection then moves the log
    // into the database and removes the companion files, so the next open has to create them anew.
    auto s = MustOpen(fresh);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SetSetting("k", "v"));
  }
  std::string before = testing::ReadFile(fresh);
  err = OpenInReadOnlyDir(dir.path(), fresh, &skipped);
  // Root on a read-only mount cannot write the file itself; a user in a
  // folder without write permission cannot add the companion files.
  EXPECT_TRUE(err == "apply schema: unable to open database file: open " + fresh +
                         ": read-only file system" ||
              err == "apply schema: attempt to write a readonly database: cannot write in folder " +
                         dir.path() + ": permission denied")
      << err;
  EXPECT_EQ(testing::ReadFile(fresh), before);
}

// A disk full to the last byte has no room for the journal's companion
// files: the reserve beside the database is given back for them, and the
// database opens and takes a write. Without a reserve the full disk is told
// as one (it frees again).
TEST(Open, OnAFullDiskTheReserveMakesRoomToOpen) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  TempDir dir;
  // Of these 4 MiB the reserve takes 2 MiB (kReserveBytes), which leaves about half for the
  // database and its journal.
  testutil::SmallDisk disk(dir.Join("disk"), "4m");
  ASSERT_TRUE(disk.ok());
  const std::string path = disk.path() + "/tarnwick.db";
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->KeepReserve());
  }
  // Filled after the store has closed, so the journal's companion files no longer exist and have
  // no space of their own at the next open.
  disk.Fill();
  {
    auto s = Open(path);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_FALSE(std::filesystem::exists(path + "-reserve"));
    EXPECT_TRUE((*s)->SetSetting("k", "v"));
  }
  // The reserve was used up above and KeepReserve was not called again, so the second fill also
  // takes the room it had and nothing is left to give back.
  disk.Free();
  disk.Fill();
  auto s = Open(path);
  ASSERT_FALSE(s) << "no room and no reserve";
  EXPECT_TRUE(base::Is(s.error(), base::ErrNoSpace)) << s.error().Text();
}

TEST(Settings, MissingKeyIsEmptyAndSetReplaces) {
  TempDir dir;
  auto s = MustOpen(dir.Join("tarnwick.db"));
  ASSERT_TRUE(s);
  auto v = s->GetSetting("public_host");
  // A key never set is a success with an empty value, not ErrNotFound as for AdminHash.
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "");
  ASSERT_TRUE(s->SetSetting("public_host", "print.example.com"));
  ASSERT_TRUE(s->SetSetting("public_host", "other.example.com"));
  ASSERT_TRUE(s->SetSetting("lang", "ar"));
  EXPECT_EQ(*s->GetSetting("public_host"), "other.example.com");
  EXPECT_EQ(*s->GetSetting("lang"), "ar");
  // Keys and values are parameters, never SQL.
  ASSERT_TRUE(s->SetSetting("it's", "a'); DROP TABLE settings; --"));
  EXPECT_EQ(*s->GetSetting("it's"), "a'); DROP TABLE settings; --");
}

TEST(Admin, HashRoundTripAndNotFound) {
  TempDir dir;
  auto s = MustOpen(dir.Join("tarnwick.db"));
  ASSERT_TRUE(s);
  auto missing = s->AdminHash("admin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "not found");

  // The length is given because the value starts with a zero byte, which would end a plain C
  // string at once: 2 control bytes, the 9 characters of $argon2id and 0xff make 12. It checks
  // that the hash is kept as bytes and not as text.
  std::string bytes("\x00\x01$argon2id\xff", 12);
  ASSERT_TRUE(s->SetAdmin("admin", "first"));
  ASSERT_TRUE(s->SetAdmin("other", "keep"));
  // Replaces the hash of this user alone; the row of "other" must keep its value.
  ASSERT_TRUE(s->SetAdmin("admin", bytes));
  EXPECT_EQ(*s->AdminHash("admin"), bytes);
  EXPECT_EQ(*s->AdminHash("other"), "keep");
  EXPECT_FALSE(s->AdminHash("Admin")) << "user names match exactly";
  EXPECT_EQ(RawDB(dir.Join("tarnwick.db")).One("SELECT typeof(hash) FROM admin LIMIT 1"), "blob");
}

TEST(Close, LaterOperationsFail) {
  TempDir dir;
  auto s = MustOpen(dir.Join("tarnwick.db"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(s->Close()) << "a second close does nothing";
  auto v = s->GetSetting("k");
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrClosed));
  EXPECT_FALSE(s->ListJobs(10));
}

TEST(Concurrency, ManyThreadsShareOneStore) {
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  model::Printer p;
  p.Slug = "front";
  p.Name = "Front";
  p.Kind = "ipp";
  auto pid = s->UpsertPrinter(p);
  ASSERT_TRUE(pid);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::atomic<int> failures{0};
  std::atomic<int> claimed{0};
  {
    // The threads are joined when this vector goes out of scope, so the checks after the block see
    // finished counters and rows.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          model::Job j;
          j.Source = "ipp";
          j.State = "pending";
          j.PrinterID = *pid;
          j.Title = "t" + std::to_string(t) + "-" + std::to_string(i);
          auto id = s->CreateJob(j);
          if (!id) {
            failures++;
            continue;
          }
          // Each thread writes a key of its own, in order, so the final value doesn't depend on
          // how the threads interleave.
          if (!s->SetSetting("last-" + std::to_string(t), std::to_string(i))) failures++;
          auto got = s->JobByID(*id);
          // A different title would mean that the new id or the row read came from another
          // thread's call.
          if (!got || got->Title != j.Title) failures++;
          // Every thread races for every job made so far; each is claimed once.
          auto due = s->JobsInState("pending");
          if (!due) {
            failures++;
            continue;
          }
          // The list is old as soon as it is returned, since other threads claim from it too.
          // Losing a job to one of them gives false without an error and is not counted as a
          // failure.
          for (const auto& d : *due) {
            auto won = s->SetJobState(d.ID, {"pending"}, "printing");
            if (!won)
              failures++;
            else if (*won)
              claimed++;
          }
          if (!s->ListPrinters()) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // The limit lies well above the 400 jobs made (8 threads of 50), so that it can't hide a surplus
  // row.
  auto all = s->ListJobs(10000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kPerThread));
  // A thread lists the pending jobs after creating its own, so each job is claimed by its maker or
  // by someone faster. A total of exactly 400 then means that no job was claimed twice.
  EXPECT_EQ(claimed.load(), kThreads * kPerThread);
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(*s->GetSetting("last-" + std::to_string(t)), std::to_string(kPerThread - 1));
}

TEST(Concurrency, SecondProcessConnectionWaitsForTheLock) {
  // A status command beside the running server: another connection holds
  // the write lock for a moment; the store's write waits instead of failing.
  TempDir dir;
  std::string path = dir.Join("tarnwick.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  RawDB other(path);
  // BEGIN IMMEDIATE takes the write lock at once, and WAL allows one writer at a time. The store
  // is opened before this, so the waiting falls on its SetSetting and not on the schema run.
  other.Exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('held', '1');");
  std::jthread release([&] {
    // 300 ms is long enough for the store to meet the lock and far below its busy timeout of 5000
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("COMMIT");
  });
  auto st = s->SetSetting("mine", "2");
  EXPECT_TRUE(st) << st.error().Text();
  release.join();
  // The other connection's row is there beside the store's own write: the store waited for the
  // commit and overwrote nothing.
  EXPECT_EQ(*s->GetSetting("held"), "1");
}

}  // namespace
}  // namespace tarnwick::store
