#include "internal/web/admin/once.h"

#include <vector>

#include "internal/base/random.h"

namespace tarnwick::web::admin {

std::string onceForms::token() { return base::RandomHex(16).value_or(""); }

onceForms::claim::claim(claim&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      key_(std::move(o.key_)),
      repeat_(o.repeat_),
      outcome_(std::move(o.outcome_)) {}

onceForms::claim::~claim() {
  // A first post that ends without an outcome (a refused form, a store
  // failure) lets the same token be posted again.
  if (owner_ != nullptr) owner_->finish(key_, std::nullopt);
}

void onceForms::claim::done(std::any outcome) {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->finish(key_, std::move(outcome));
}

onceForms::claim onceForms::begin(std::string_view sessionKey, std::string_view token) {
  claim c;
  if (token.empty()) return c;
  std::string key = std::string(sessionKey) + "\n" + std::string(token);
  std::unique_lock<std::mutex> lock(mu_);
  prune();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto it = m_.find(key);
    // New, or the earlier post ended without an outcome: this one does the work.
    if (it == m_.end() || (it->second.finished && it->second.failed)) {
      m_[key] = entry{false, false, {}, now_()};
      c.owner_ = this;
      c.key_ = std::move(key);
      return c;
    }
    if (it->second.finished) {
      c.repeat_ = true;
      c.outcome_ = it->second.outcome;
      return c;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      c.repeat_ = true;  // the first post still runs: never a second one beside it
      return c;
    }
  }
}

std::any onceForms::outcome(std::string_view sessionKey, std::string_view token) {
  if (token.empty()) return {};
  std::string key = std::string(sessionKey) + "\n" + std::string(token);
  std::lock_guard<std::mutex> lock(mu_);
  prune();
  auto it = m_.find(key);
  if (it == m_.end() || !it->second.finished || it->second.failed) return {};
  return it->second.outcome;
}

void onceForms::finish(const std::string& key, std::optional<std::any> outcome) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = m_.find(key);
    if (it != m_.end()) {
      it->second.finished = true;
      it->second.failed = !outcome.has_value();
      if (outcome) it->second.outcome = std::move(*outcome);
      it->second.at = now_();
    }
  }
  cv_.notify_all();
}

void onceForms::prune() {
  base::Time cut = now_() - kKeep;
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->second.finished && it->second.at < cut)
      it = m_.erase(it);
    else
      ++it;
  }
  // Too many at once: the oldest finished ones go first.
  while (m_.size() >= kMax) {
    auto oldest = m_.end();
    for (auto it = m_.begin(); it != m_.end(); ++it)
      if (it->second.finished && (oldest == m_.end() || it->second.at < oldest->second.at))
        oldest = it;
    if (oldest == m_.end()) break;
    m_.erase(oldest);
  }
}

}  // namespace tarnwick::web::admin
