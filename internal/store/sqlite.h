// Thin RAII layer over the SQLite C API, private to the store.
//
// Everything here runs with the store's mutex held; nothing in this header
// locks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace tarnwick::store::sql {

// The error of the last failed call on db with result code rc: SQLite's own
// message, followed by the operating system's reason when opening or I/O
// failed ("unable to open database file: permission denied"), which then is
// also wrapped (base::ErrPermission, base::ErrNotExist, ...).
[[nodiscard]] base::Error DBError(sqlite3* db, int rc);

// A NULL parameter.
struct Null {};
// A BLOB parameter (an empty one is a zero-length blob, not NULL).
struct Blob {
  std::string_view bytes;
};
// A BLOB parameter that is NULL when empty.
struct BlobOrNull {
  std::string_view bytes;
};

class Stmt;

// The store's one connection and the statements prepared on it, kept by
// their SQL text so that a query is parsed once, not on every call. Converts
// to the raw handle for the calls that need no statement.
//
// A cached statement is lent to one Stmt at a time; a second use of the same
// text while it is lent (a query run inside another's rows) prepares a
// statement of its own. Finalize before closing the handle.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Finalize(); }

  operator sqlite3*() const { return db_; }  // NOLINT(google-explicit-constructor)

  // Finalizes every cached statement and caches no more; a statement still
  // lent is finalized when its Stmt ends.
  void Finalize();
  // How many texts are cached (for tests).
  [[nodiscard]] size_t Cached() const { return stmts_.size(); }

 private:
  friend class Stmt;
  // Texts beyond this many are prepared for each use: the store's texts are
  // fixed in its code, so the bound only guards against a text built from data.
  static constexpr size_t kMaxCached = 128;

  using Map = std::map<std::string, sqlite3_stmt*, std::less<>>;
  using Slot = Map::value_type;

  sqlite3* db_;
  bool finalized_ = false;  // set by Finalize: lent statements are not taken back
  // The statement of each text; nullptr while it is lent. Entries are
  // erased only by Finalize, and a lent one never, so a Stmt's slot stays valid.
  Map stmts_;
};

// One prepared statement. Bind parameters with Bind (1-based, in order),
// then Step through the rows or Exec.
class Stmt {
 public:
  // A statement of its own, finalized at the end.
  [[nodiscard]] static base::Result<Stmt> Prepare(sqlite3* db, std::string_view query);
  // The connection's cached statement of this text (prepared on first use);
  // given back to the cache, reset and without bindings, at the end.
  [[nodiscard]] static base::Result<Stmt> Prepare(Conn& c, std::string_view query);

  Stmt(Stmt&& o) noexcept
      : db_(o.db_),
        stmt_(std::exchange(o.stmt_, nullptr)),
        conn_(std::exchange(o.conn_, nullptr)),
        slot_(o.slot_),
        err_(o.err_) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Stmt& Bind(const Args&... args) {
    int i = 1;
    (bindOne(i++, args), ...);
    return *this;
  }

  // Binds one argument to parameter i (1-based).
  template <typename T>
  Stmt& BindAt(int i, const T& v) {
    bindOne(i, v);
    return *this;
  }

  // True when a row is ready, false at the end of the rows.
  [[nodiscard]] base::Result<bool> Step();
  // Steps until the statement is done (rows are discarded).
  [[nodiscard]] base::Status Exec();

  [[nodiscard]] bool IsNull(int col) const;
  [[nodiscard]] int64_t Int(int col) const;
  // The column's bytes, for TEXT and BLOB columns alike (NULL gives "").
  [[nodiscard]] std::string Text(int col) const;
  [[nodiscard]] std::optional<std::string> NullableText(int col) const;
  // The same bytes as Text without a copy: valid until the next Step or the
  // statement's end.
  [[nodiscard]] std::string_view View(int col) const;

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Conn& c, sqlite3_stmt* stmt, Conn::Slot* slot)
      : db_(c.db_), stmt_(stmt), conn_(&c), slot_(slot) {}

  void check(int rc) {
    if (rc != SQLITE_OK && err_ == SQLITE_OK) err_ = rc;
  }
  void bindOne(int i, int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void bindOne(int i, int v) { check(sqlite3_bind_int64(stmt_, i, v)); }
  void bindOne(int i, bool v) { check(sqlite3_bind_int64(stmt_, i, v ? 1 : 0)); }
  void bindOne(int i, std::string_view v) {
    check(sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
  }
  void bindOne(int i, const std::string& v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, Null) { check(sqlite3_bind_null(stmt_, i)); }
  void bindOne(int i, Blob b) {
    if (b.bytes.empty()) {
      check(sqlite3_bind_zeroblob(stmt_, i, 0));
    } else {
      check(sqlite3_bind_blob64(stmt_, i, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT));
    }
  }
  void bindOne(int i, BlobOrNull b) {
    if (b.bytes.empty()) {
      bindOne(i, Null{});
    } else {
      bindOne(i, Blob{b.bytes});
    }
  }
  template <typename T>
  void bindOne(int i, const std::optional<T>& v) {
    if (v) {
      bindOne(i, *v);
    } else {
      bindOne(i, Null{});
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Conn* conn_ = nullptr;        // the cache the statement goes back to; none when its own
  Conn::Slot* slot_ = nullptr;  // its place in conn_'s cache (map nodes do not move)
  int err_ = SQLITE_OK;         // first failed bind, reported by Step
};

// Runs one statement with its arguments to its end.
template <typename... Args>
[[nodiscard]] base::Status Exec(sqlite3* db, std::string_view query, const Args&... args) {
  TW_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(db, query));
  st.Bind(args...);
  return st.Exec();
}
// The same with the connection's cached statement.
template <typename... Args>
[[nodiscard]] base::Status Exec(Conn& c, std::string_view query, const Args&... args) {
  TW_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(c, query));
  st.Bind(args...);
  return st.Exec();
}

// Runs several statements without parameters in one call.
[[nodiscard]] base::Status ExecScript(sqlite3* db, const char* script);

// A transaction that rolls back unless committed.
class Tx {
 public:
  [[nodiscard]] static base::Result<Tx> Begin(sqlite3* db);
  Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Tx(const Tx&) = delete;
  ~Tx();
  [[nodiscard]] base::Status Commit();

 private:
  explicit Tx(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // nullptr once committed or rolled back
};

}  // namespace tarnwick::store::sql
