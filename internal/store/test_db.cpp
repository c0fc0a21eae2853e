/*
 * Gives tests their own way into a database file and into plain files. Failed opens, prepares and
 * Exec calls are reported to GoogleTest as non-fatal failures, so the test runs on: a query that
 * does not compile yields no rows, and a store that does not open yields a null pointer for the
 * caller to check. One builds on Rows, and both share the connection that the constructor opens
 * and the destructor closes.
 */
#include "internal/store/test_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwick::store::testing {

RawDB::RawDB(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
    ADD_FAILURE() << "raw open " << path << ": " << sqlite3_errmsg(db_);
  // Waits up to 5 seconds for a lock held by another connection, such as the store's, before
  // giving up with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

RawDB::~RawDB() { sqlite3_close(db_); }

void RawDB::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
    ADD_FAILURE() << "raw exec: " << (msg ? msg : "?") << "\n" << sql;
  sqlite3_free(msg);
}

std::vector<std::string> RawDB::Rows(const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "raw prepare: " << sqlite3_errmsg(db_) << "\n" << sql;
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); i++) {
      if (i > 0) row += '|';
      if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        row += "NULL";
      } else {
        // The text is fetched before its byte count, so the count fits the UTF-8 form. A row of 1,
        // NULL and 'a' becomes "1|NULL|a".
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.append(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  return rows;
}

std::string RawDB::One(const std::string& sql) {
  auto rows = Rows(sql);
  return rows.empty() ? "" : rows[0];
}

std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = Open(path);
  if (!s) {
    ADD_FAILURE() << "open " << path << ": " << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace tarnwick::store::testing
