// Test helpers: temporary folders and a raw SQLite connection beside the store's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

struct sqlite3;

namespace tarnwick::store::testing {

// The shared temporary folder.
using ::tarnwick::testutil::TempDir;

// A second connection of its own on a database file, for looking under the
// store and for building databases of earlier versions.
class RawDB {
 public:
  explicit RawDB(const std::string& path);
  ~RawDB();
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;
  // Runs statements; fails the test on an error.
  void Exec(const std::string& sql);
  // The rows of a query, each column as text ("NULL" for NULL), joined by "|".
  [[nodiscard]] std::vector<std::string> Rows(const std::string& sql);
  // The first column of the first row, or "" when there is none.
  [[nodiscard]] std::string One(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Opens the store at path, failing the test when it does not open.
[[nodiscard]] std::unique_ptr<Store> MustOpen(const std::string& path);

// Reads a whole file.
[[nodiscard]] std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace tarnwick::store::testing
