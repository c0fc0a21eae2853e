#include "internal/store/sqlite.h"

namespace tarnwick::store::sql {

base::Error DBError(sqlite3* db, int rc) {
  // The handle's message belongs to its last call; when that is not the
  // failure at hand (a bind, a step's result), fall back to the code's text.
  std::string text =
      db != nullptr && (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == (rc & 0xff))
          ? sqlite3_errmsg(db)
          : sqlite3_errstr(rc);
  int primary = rc & 0xff;
  // A full database file or disk frees again: callers tell it from other
  // failures by the same identity as a failed write of a file.
  if (primary == SQLITE_FULL) return base::WrapErrors(std::move(text), {base::ErrNoSpace});
  if (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    int sys = sqlite3_system_errno(db);
    if (sys != 0) {
      text += ": " + base::ErrnoText(sys);
      base::Error identity = base::ErrnoIdentity(sys);
      if (identity) return base::WrapErrors(std::move(text), {identity});
    }
  }
  return base::NewError(std::move(text));
}

base::Result<Stmt> Stmt::Prepare(sqlite3* db, std::string_view query) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(DBError(db, rc));
  }
  return Stmt(db, stmt);
}

base::Result<Stmt> Stmt::Prepare(Conn& c, std::string_view query) {
  auto it = c.stmts_.find(query);
  if (it != c.stmts_.end() && it->second != nullptr)
    return Stmt(c, std::exchange(it->second, nullptr), &*it);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(c.db_, query.data(), static_cast<int>(query.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(DBError(c.db_, rc));
  }
  // Lent already (a nested use): this one is the caller's own.
  if (c.finalized_ || it != c.stmts_.end() || c.stmts_.size() >= Conn::kMaxCached)
    return Stmt(c.db_, stmt);
  it = c.stmts_.emplace(std::string(query), nullptr).first;
  return Stmt(c, stmt, &*it);
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (conn_ != nullptr) {
    // Reset ends the statement's read of the database (a statement left
    // mid-way would hold its snapshot and keep the WAL from being
    // checkpointed); bound copies of texts and blobs are dropped too.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (!conn_->finalized_ && slot_->second == nullptr) {
      slot_->second = stmt_;
      return;
    }
  }
  sqlite3_finalize(stmt_);
}

void Conn::Finalize() {
  finalized_ = true;
  for (auto it = stmts_.begin(); it != stmts_.end();) {
    if (it->second == nullptr) {
      ++it;  // lent: its Stmt finalizes it and still points here
      continue;
    }
    sqlite3_finalize(it->second);
    it = stmts_.erase(it);
  }
}

base::Result<bool> Stmt::Step() {
  if (err_ != SQLITE_OK) return base::Fail(DBError(db_, err_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(DBError(db_, rc));
}

base::Status Stmt::Exec() {
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return base::Ok();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const { return std::string(View(col)); }

std::string_view Stmt::View(int col) const {
  // A BLOB value in the column is returned as its bytes (column_blob does
  // not convert); any other value through its text form.
  const void* p = sqlite3_column_type(stmt_, col) == SQLITE_BLOB
                      ? sqlite3_column_blob(stmt_, col)
                      : static_cast<const void*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

base::Status ExecScript(sqlite3* db, const char* script) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, script, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return base::Fail(DBError(db, rc));
  return base::Ok();
}

base::Result<Tx> Tx::Begin(sqlite3* db) {
  // IMMEDIATE takes the write lock at once (waiting up to the busy timeout),
  // so a transaction never fails half way because another process wrote.
  TW_RETURN_IF_ERROR(ExecScript(db, "BEGIN IMMEDIATE"));
  return Tx(db);
}

Tx::~Tx() {
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

base::Status Tx::Commit() {
  sqlite3* db = std::exchange(db_, nullptr);
  base::Status st = ExecScript(db, "COMMIT");
  if (!st) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

}  // namespace tarnwick::store::sql
