/*
 * Keeps signed-in sessions and failed-password counts in two hash maps, dropping stale entries
 * during later calls rather than by a timer. Sessions are stored and looked up by the token's
 * digest. A password check starts with attempt(), which counts a failure in advance; success()
 * then erases the keys, undo() takes one count back, and a wrong password needs no further call.
 */
#include "internal/web/admin/sessions.h"

#include "internal/base/digest.h"
#include "internal/devices/service.h"
#include "internal/web/admin/password.h"

namespace tarnwick::web::admin {

base::Result<std::string> sessions::create(std::string_view user, std::string_view gen) {
  TW_ASSIGN_OR_RETURN(std::string token, randToken());
  TW_ASSIGN_OR_RETURN(std::string csrf, randToken());
  base::Time now = now_();
  session s{std::string(user), std::move(csrf), std::string(gen), now + kSessionLife};
  std::lock_guard<std::mutex> lock(mu_);
  // get() removes only the expired session it is asked for, so those whose browser never returns
  // are swept here.
  std::erase_if(m_, [now](const auto& kv) { return kv.second.expires <= now; });
  m_[base::SHA256(token)] = std::move(s);
  return token;
}

std::optional<session> sessions::get(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string key = base::SHA256(token);
  base::Time now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    m_.erase(it);
    return std::nullopt;
  }
  // A copy, so the caller can go on using it after the mutex is released, even if dropAll() runs
  // meanwhile. Reading does not extend expires.
  return it->second;
}

void sessions::drop(std::string_view token) {
  std::string key = base::SHA256(token);
  std::lock_guard<std::mutex> lock(mu_);
  m_.erase(key);
}

void sessions::dropAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // A password change calls this before startSession(), or the new session would be lost too.
  m_.clear();
}

size_t sessions::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return m_.size();
}

bool lockout::lockedLocked(const std::vector<std::string>& keys, base::Time now) const {
  for (const auto& k : keys) {
    auto it = m_.find(k);
    if (it != m_.end() && it->second.lockedUntil > now) return true;
  }
  return false;
}

void lockout::failLocked(const std::vector<std::string>& keys, base::Time now) {
  if (m_.size() >= kMaxTrackers) {
    // Dropping these loses nothing: the next failure would restart their count from 0 anyway.
    std::erase_if(m_, [now](const auto& kv) {
      return now - kv.second.last > kWindow && kv.second.lockedUntil <= now;
    });
    for (auto it = m_.begin(); m_.size() >= kMaxTrackers && it != m_.end();) {
      if (m_.size() <= kMaxTrackers - 5000) break;
      it = m_.erase(it);
    }
  }
  for (const auto& k : keys) {
    tracker& t = m_[k];
    if (now - t.last > kWindow) t.fails = 0;
    t.fails++;
    t.last = now;
    if (t.fails >= kLimit) {
      // Zero fails beside a running lock is how undo() recognises a key that the last counted
      // attempt locked.
      t.fails = 0;
      t.lockedUntil = now + kWindow;
    }
  }
}

bool lockout::locked(const std::vector<std::string>& keys) {
  base::Time now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  return lockedLocked(keys, now);
}

void lockout::fail(const std::vector<std::string>& keys) {
  base::Time now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  failLocked(keys, now);
}

bool lockout::attempt(const std::vector<std::string>& keys) {
  base::Time now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  // Uses the helpers because locked() and fail() would each take mu_ again, and std::mutex is not
  // recursive.
  if (lockedLocked(keys, now)) return false;
  failLocked(keys, now);
  return true;
}

void lockout::undo(const std::vector<std::string>& keys) {
  base::Time now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& k : keys) {
    auto it = m_.find(k);
    if (it == m_.end()) continue;
    tracker& t = it->second;
    if (t.fails > 0) {
      t.fails--;
    } else if (t.lockedUntil > now) {
      // The counted attempt was the one that locked the key.
      t.lockedUntil = {};
      // With four failures, attempt() makes five, locks and stores 0; this restores four, so the
      // next failure locks again.
      t.fails = kLimit - 1;
    }
  }
}

void lockout::success(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& k : keys) m_.erase(k);
}

size_t lockout::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return m_.size();
}

}  // namespace tarnwick::web::admin
