#include "internal/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/base/log.h"
#include "internal/store/caps_memo.h"
#include "internal/store/sqlite.h"
#include "internal/store/values.h"

namespace tarnwick::store {

namespace {

// Every statement in its IF NOT EXISTS form, table by table, so that Open
// creates what is missing and leaves existing tables alone.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  reported_name TEXT NOT NULL DEFAULT '',
  key_hash BLOB NOT NULL,
  printer_ids TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  revoked_at TEXT,
  enroll_hash BLOB,
  enroll_expires TEXT,
  enroll_used INTEGER NOT NULL DEFAULT 0,
  enroll_blob BLOB,
  previous_key_hash BLOB,
  previous_enroll_hash BLOB
);
CREATE INDEX IF NOT EXISTS devices_key_hash ON devices(key_hash);
CREATE INDEX IF NOT EXISTS devices_enroll_hash ON devices(enroll_hash);
CREATE TABLE IF NOT EXISTS printers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  uri TEXT NOT NULL DEFAULT '',
  queue TEXT NOT NULL DEFAULT '',
  host TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 0,
  language TEXT NOT NULL DEFAULT 'pdf',
  site TEXT NOT NULL DEFAULT 'main',
  caps TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  retry_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source TEXT NOT NULL,
  device_id INTEGER NOT NULL DEFAULT 0,
  odoo_link_id INTEGER NOT NULL DEFAULT 0,
  odoo_job_id INTEGER NOT NULL DEFAULT 0,
  printer_id INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL DEFAULT '',
  spool_path TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  next_try_at TEXT NOT NULL,
  done_at TEXT,
  media TEXT NOT NULL DEFAULT '',
  sides TEXT NOT NULL DEFAULT '',
  color_mode TEXT NOT NULL DEFAULT '',
  copies INTEGER NOT NULL DEFAULT 1,
  raw_host TEXT,
  raw_port INTEGER,
  page_ranges TEXT NOT NULL DEFAULT '',
  user_name TEXT NOT NULL DEFAULT '',
  device_label TEXT NOT NULL DEFAULT '',
  crashes INTEGER NOT NULL DEFAULT 0,
  spooler_job_id INTEGER NOT NULL DEFAULT 0,
  spooler_sent_at TEXT NOT NULL DEFAULT '',
  spooler_job_mark TEXT NOT NULL DEFAULT '',
  odoo_reported INTEGER NOT NULL DEFAULT 0,
  lost_sends INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_state ON jobs(state);
CREATE INDEX IF NOT EXISTS jobs_printer_state ON jobs(printer_id, state);
CREATE INDEX IF NOT EXISTS jobs_odoo_job ON jobs(odoo_link_id, odoo_job_id);
-- Only the rows whose document is in the spool folder, covering what the
-- spool shares add up, so that the sum reads no table row.
CREATE INDEX IF NOT EXISTS jobs_spooled ON jobs(device_id, odoo_link_id, size)
  WHERE spool_path <> '';
-- The jobs that wait for their document, counted by sender for the
-- spool shares and found by age for their abort.
CREATE INDEX IF NOT EXISTS jobs_created ON jobs(device_id, odoo_link_id, created_at)
  WHERE state = 'created';
CREATE TABLE IF NOT EXISTS odoo_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  token TEXT NOT NULL,
  site TEXT NOT NULL DEFAULT 'main',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_ok TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  database TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS admin (
  username TEXT PRIMARY KEY,
  hash BLOB NOT NULL
);
)sql";

// The previous version's jobs held for a printer it could not reach.
constexpr const char* kHeldByThePrinter = R"sql(
UPDATE printers SET retry_at = COALESCE((SELECT MIN(next_try_at) FROM jobs
  WHERE jobs.printer_id = printers.id AND jobs.state = 'pending'
    AND jobs.next_try_at > strftime('%Y-%m-%dT%H:%M:%SZ', 'now')), '');
UPDATE jobs SET next_try_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
  WHERE state = 'pending' AND next_try_at > strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    AND next_try_at <= (SELECT retry_at FROM printers WHERE printers.id = jobs.printer_id)
)sql";

// Columns that databases of earlier versions may lack, added at the end of
// their tables in this order.
struct Migration {
  const char* table;
  const char* column;
  const char* type = "TEXT NOT NULL DEFAULT ''";
  // What the rows of before get in it, where the default would be wrong for
  // them: run in the same transaction as the column's addition.
  const char* fill = nullptr;
};
constexpr std::array<Migration, 13> kMigrations = {{
    {"odoo_links", "database"},
    {"devices", "reported_name"},
    {"jobs", "user_name"},
    {"jobs", "device_label"},
    {"jobs", "crashes", "INTEGER NOT NULL DEFAULT 0"},
    {"jobs", "spooler_job_id", "INTEGER NOT NULL DEFAULT 0"},
    {"jobs", "spooler_sent_at"},
    {"devices", "previous_key_hash", "BLOB"},
    {"devices", "previous_enroll_hash", "BLOB"},
    {"jobs", "spooler_job_mark"},
    // Failed rows of earlier versions were reported to Odoo when they failed.
    {"jobs", "odoo_reported", "INTEGER NOT NULL DEFAULT 0",
     "UPDATE jobs SET odoo_reported = 1 WHERE state = 'failed'"},
    // The previous version held the jobs of a printer it could not reach
    // each by its own next try, all moved to the printer's retry time: that
    // time is the printer's now, and its jobs wait for it (due, so that its
    // worker asks the printer and they go first, in order, once it is back).
    // Jobs whose time has passed are due at start.
    {"printers", "retry_at", "TEXT NOT NULL DEFAULT ''", kHeldByThePrinter},
    {"jobs", "lost_sends", "INTEGER NOT NULL DEFAULT 0"},
}};

// Indexes on migrated columns, made once the columns are there.
constexpr const char* kMigratedIndexes = R"sql(
CREATE INDEX IF NOT EXISTS devices_previous_key_hash ON devices(previous_key_hash);
CREATE INDEX IF NOT EXISTS devices_previous_enroll_hash ON devices(previous_enroll_hash);
)sql";

// How many columns of table are named column; nullopt when that cannot be read.
std::optional<int64_t> countColumns(sqlite3* db, const char* table, const char* column) {
  auto st = sql::Stmt::Prepare(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  if (!st) return std::nullopt;
  st->Bind(table, column);
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  return st->Int(0);
}

base::Status migrate(sqlite3* db) {
  for (const Migration& m : kMigrations) {
    std::optional<int64_t> n = countColumns(db, m.table, m.column);
    if (!n || *n != 0) continue;
    // Table and column names come from the list above, never from outside.
    std::string alter =
        std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " + m.type + ";";
    if (m.fill != nullptr) alter = "BEGIN;" + alter + m.fill + ";COMMIT;";
    base::Status st = sql::ExecScript(db, alter.c_str());
    if (!st) {
      if (m.fill != nullptr) (void)sql::ExecScript(db, "ROLLBACK;");
      return base::Failf("migrate {}: {}", m.table, st.error());
    }
  }
  if (base::Status st = sql::ExecScript(db, kMigratedIndexes); !st)
    return base::Failf("migrate indexes: {}", st.error());
  return base::Ok();
}

// SQLite says only "unable to open database file" or "attempt to write a
// readonly database", and the operating system's last error it keeps is
// often that of a fallback attempt (opening read-only a file that was never
// made gives "no such file or directory"). Find the actual reason: the file
// itself, or a folder that does not take the database or its -wal and -shm
// companions. Other failures pass unchanged.
base::Error openError(int rc, const base::Error& err, const std::string& path) {
  int primary = rc & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY) return err;
  std::string what =
      primary == SQLITE_CANTOPEN ? "unable to open database file" : sqlite3_errstr(rc);
  auto wrap = [&](const base::Error& why) {
    return base::WrapErrors(what + ": " + why.Text(), {why});
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Errorf("{}: {} is a folder", what, path);
    if (::access(path.c_str(), R_OK | W_OK) != 0)
      return wrap(base::ErrnoError("open", path, errno));
  } else if (errno != ENOENT) {
    return wrap(base::ErrnoError("stat", path, errno));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    int e = errno;
    if (e == ENOENT) return wrap(base::ErrnoError("open folder", dir, e));
    return wrap(base::ErrnoError("cannot write in folder", dir, e));
  }
  return err;
}

base::Status configure(sqlite3* db) {
  if (int rc = sqlite3_busy_timeout(db, 5000); rc != SQLITE_OK)
    return base::Fail(sql::DBError(db, rc));
  // journal_mode reads the file's header first, so a file that is not a
  // database fails here, before anything is written to it.
  TW_RETURN_IF_ERROR(sql::ExecScript(db, "PRAGMA journal_mode = WAL"));
  TW_RETURN_IF_ERROR(sql::ExecScript(db, "PRAGMA foreign_keys = ON"));
  TW_RETURN_IF_ERROR(sql::ExecScript(db, "PRAGMA synchronous = NORMAL"));
  // The journal is checkpointed at SQLite's 1000 pages; one that readers
  // let grow past that is cut back, so that its room on the disk is known.
  const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(Store::kJournalBytes);
  TW_RETURN_IF_ERROR(sql::ExecScript(db, limit.c_str()));
  return base::Ok();
}

}  // namespace

namespace {

// The handle of the database at path, made ready for a Store.
base::Result<sqlite3*> openDB(const std::string& path);

}  // namespace

base::Result<std::unique_ptr<Store>> Open(const std::string& path) {
  auto opened = openDB(path);
  if (!opened && base::Is(opened.error(), base::ErrNoSpace)) {
    // Opening makes the journal's companion files, and a full disk has no
    // room for them: the reserve is that room. It is written again once
    // there is room (KeepReserve).
    if (::unlink((path + "-reserve").c_str()) == 0) {
      base::log::Warn("store: disk full: the reserve is given back to open the database",
                      {{"path", path}, {"err", opened.error()}});
      opened = openDB(path);
    }
  }
  if (!opened) return base::Fail(opened.error());
  return std::unique_ptr<Store>(new Store(*opened));
}

namespace {

base::Result<sqlite3*> openDB(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (db == nullptr) return base::Failf("store: cannot allocate a database handle");
  // The handle is closed on every way out but success.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close_v2);
  if (rc != SQLITE_OK)
    return base::Failf("apply schema: {}", openError(rc, sql::DBError(db, rc), path));
  if (base::Status st = configure(db); !st) {
    return base::Failf("apply schema: {}",
                       openError(sqlite3_extended_errcode(db), st.error(), path));
  }
  if (base::Status st = sql::ExecScript(db, kSchema); !st)
    return base::Failf("apply schema: {}", st.error());
  TW_RETURN_IF_ERROR(migrate(db));
  std::string clean = "UPDATE devices SET reported_name = '' WHERE reported_name <> '' AND (" +
                      genericCondition() + ")";
  if (base::Status st = sql::ExecScript(db, clean.c_str()); !st)
    return base::Failf("clean reported names: {}", st.error());

  return guard.release();
}

}  // namespace

namespace {

// The path of the file beside the database named with suffix; "" for a
// database in memory.
std::string besideDB(sqlite3* db, const char* suffix) {
  const char* name = sqlite3_db_filename(db, "main");
  return name == nullptr || *name == '\0' ? std::string() : std::string(name) + suffix;
}

}  // namespace

Store::Store(sqlite3* db)
    : db_(db),
      conn_(std::make_unique<sql::Conn>(db)),
      caps_(std::make_unique<CapsMemo>()),
      reserve_(besideDB(db, "-reserve")),
      journal_(besideDB(db, "-wal")) {}

std::string Store::ReservePath() const { return reserve_; }

int64_t Store::JournalRoom() const {
  if (journal_.empty()) return 0;
  struct stat st {};
  if (::stat(journal_.c_str(), &st) != 0) return errno == ENOENT ? kJournalBytes : 0;
  return std::max<int64_t>(0, kJournalBytes - static_cast<int64_t>(st.st_size));
}

int64_t Store::JournalRoomOn(const std::string& dir) const {
  if (journal_.empty()) return 0;
  const std::string folder = std::filesystem::path(journal_).parent_path().string();
  struct stat a {
  }, b{};
  if (::stat(dir.c_str(), &a) != 0 || ::stat(folder.empty() ? "." : folder.c_str(), &b) != 0)
    return JournalRoom();
  return a.st_dev == b.st_dev ? JournalRoom() : 0;
}

base::Status Store::KeepReserve() {
  if (reserve_.empty()) return base::Ok();
  struct stat st {};
  if (::stat(reserve_.c_str(), &st) == 0 && st.st_size >= kReserveBytes) return base::Ok();
  // Written whole under a temporary name first, so that a reserve cut
  // short by a full disk is never taken for one.
  const std::string tmp = reserve_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOSPC) return base::Ok();
    return base::Fail(base::ErrnoError("open", tmp, errno));
  }
  const std::string chunk(64 << 10, '\0');
  int64_t written = 0;
  int err = 0;
  while (written < kReserveBytes) {
    ssize_t n =
        ::write(fd, chunk.data(),
                static_cast<size_t>(std::min<int64_t>(chunk.size(), kReserveBytes - written)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    written += n;
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), reserve_.c_str()) != 0) err = errno;
  if (err == 0) return base::Ok();
  ::unlink(tmp.c_str());
  if (err == ENOSPC || err == EDQUOT) return base::Ok();  // no room yet: tried again later
  return base::Fail(base::ErrnoError("write", reserve_, err));
}

bool Store::GiveBackReserve() {
  if (reserve_.empty()) return false;
  return ::unlink(reserve_.c_str()) == 0;
}

Store::~Store() { (void)Close(); }

base::Status Store::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr) return base::Ok();
  conn_->Finalize();
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return base::Fail(sql::DBError(nullptr, rc));
  return base::Ok();
}

base::Result<int64_t> Store::LocalChanges() {
  return withDB([](sql::Conn& db) -> base::Result<int64_t> {
    return static_cast<int64_t>(sqlite3_total_changes64(db));
  });
}

namespace {

constexpr size_t kWalHeaderSize = 48;

// The first copy of the wal-index header, in the shared memory that every
// connection to a WAL database maps (SQLite's documented WAL-index format):
// every commit of any connection, and every restart of the log, rewrites it.
// Null when the file's VFS has no shared memory or none is mapped yet.
const volatile unsigned char* walIndexHeader(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr || f->pMethods->iVersion < 2 ||
      f->pMethods->xShmMap == nullptr)
    return nullptr;
  // Region 0 as the connection has mapped it already; nothing is made.
  void volatile* region = nullptr;
  if (f->pMethods->xShmMap(f, 0, 32768, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<const volatile unsigned char*>(region);
}

}  // namespace

base::Result<int64_t> Store::Changes() {
  return withDB([this](sql::Conn& db) -> base::Result<int64_t> {
    // data_version moves only with the commits of other connections and
    // total_changes only with this one's; both only grow, so their sum
    // moves with every write. Reading data_version opens a read transaction
    // (locks, a page): it is read again only when the wal-index header has
    // changed since it was last read, as every commit changes it. The
    // header is copied before the read, so that a commit racing the read
    // changes it again and is not missed.
    if (walHeader_ == nullptr) walHeader_ = walIndexHeader(db);
    std::array<unsigned char, kWalHeaderSize> now{};
    if (walHeader_ != nullptr) {
      for (size_t i = 0; i < kWalHeaderSize; i++) now[i] = walHeader_[i];
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    auto total = static_cast<int64_t>(sqlite3_total_changes64(db));
    if (walHeader_ != nullptr && seen_ && now == seenHeader_) return dataVersion_ + total;
    TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, "PRAGMA data_version"));
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return base::Failf("store: PRAGMA data_version gave no row");
    dataVersion_ = st.Int(0);
    seenHeader_ = now;
    seen_ = walHeader_ != nullptr;
    return dataVersion_ + total;
  });
}

base::Result<std::string> Store::GetSetting(std::string_view key) {
  return withDB([&](sql::Conn& db) -> base::Result<std::string> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st,
                        sql::Stmt::Prepare(db, "SELECT value FROM settings WHERE key = ?"));
    st.Bind(key);
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::string();
    return st.Text(0);
  });
}

base::Status Store::SetSetting(std::string_view key, std::string_view value) {
  return withDB([&](sql::Conn& db) {
    return sql::Exec(db,
                     "INSERT INTO settings (key, value) VALUES (?, ?) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     key, value);
  });
}

base::Status Store::SetAdmin(std::string_view user, std::string_view hash) {
  return withDB([&](sql::Conn& db) {
    return sql::Exec(db,
                     "INSERT INTO admin (username, hash) VALUES (?, ?) "
                     "ON CONFLICT(username) DO UPDATE SET hash = excluded.hash",
                     user, sql::Blob{hash});
  });
}

base::Result<std::string> Store::AdminHash(std::string_view user) {
  return withDB([&](sql::Conn& db) -> base::Result<std::string> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st,
                        sql::Stmt::Prepare(db, "SELECT hash FROM admin WHERE username = ?"));
    st.Bind(user);
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return base::Fail(ErrNotFound);
    return st.Text(0);
  });
}

}  // namespace tarnwick::store
