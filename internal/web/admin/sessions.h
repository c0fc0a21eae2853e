// The in-memory session store and the sign-in lockout table.
//
// Both are shared by every request thread; each guards its map with its own
// mutex, held only for the map work (never across a password check or a
// store call). Both live in memory only: a restart signs every browser out
// and forgets every lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::web::admin {

inline constexpr base::Duration kSessionLife = std::chrono::hours(12);

struct session {
  std::string user;  // who signed in
  std::string csrf;  // this session's own CSRF token
  std::string gen;   // admin_gen when the session was made
  base::Time expires{};
};

class sessions {
 public:
  explicit sessions(base::Clock now) : now_(std::move(now)) {}

  // A new session for user and generation, living 12 hours; returns its
  // token, which only the browser keeps (the map holds its SHA-256). Fails
  // only when the random source fails.
  [[nodiscard]] base::Result<std::string> create(std::string_view user, std::string_view gen);
  // The live session of token; an expired one is removed and not found.
  [[nodiscard]] std::optional<session> get(std::string_view token);
  void drop(std::string_view token);
  void dropAll();
  [[nodiscard]] size_t size();

 private:
  const base::Clock now_;
  std::mutex mu_;                               // guards m_
  std::unordered_map<std::string, session> m_;  // SHA-256 of the token -> session
};

// Failures of sign-in and password-change attempts by key ("u:" and the
// lower-cased user name, "ip:" and the client key). The fifth failure of a
// key, each within 5 minutes of the one before, locks that key for 5
// minutes; after the lock the count starts from 0.
class lockout {
 public:
  static constexpr int kLimit = 5;
  static constexpr base::Duration kWindow = std::chrono::minutes(5);
  static constexpr size_t kMaxTrackers = 10000;

  explicit lockout(base::Clock now) : now_(std::move(now)) {}

  // Whether any of keys is locked now.
  [[nodiscard]] bool locked(const std::vector<std::string>& keys);
  // Counts one failure for each key.
  void fail(const std::vector<std::string>& keys);
  // One attempt that is about to check a password: when no key is locked,
  // counts it as a failure at once (success() takes it back) and returns
  // true; returns false, counting nothing, when a key is locked. Checking
  // and counting in one step under the lock is what bounds parallel guesses:
  // however many arrive at once, only kLimit of them reach the password
  // check before the lock holds.
  [[nodiscard]] bool attempt(const std::vector<std::string>& keys);
  // Takes back the failure that attempt() counted, without clearing the
  // keys (a right current password followed by a refused new one).
  void undo(const std::vector<std::string>& keys);
  // Forgets both keys (the password was right).
  void success(const std::vector<std::string>& keys);
  [[nodiscard]] size_t size();

 private:
  struct tracker {
    int fails = 0;
    base::Time lockedUntil{};
    base::Time last{};
  };
  // REQUIRES: mu_ held.
  bool lockedLocked(const std::vector<std::string>& keys, base::Time now) const;
  void failLocked(const std::vector<std::string>& keys, base::Time now);

  const base::Clock now_;
  std::mutex mu_;  // guards m_
  std::unordered_map<std::string, tracker> m_;
};

}  // namespace tarnwick::web::admin
