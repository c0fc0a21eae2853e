// addOnce: one printer per submitted add form, however often the browser
// sends it (a double click, a resent post after a slow probe).
//
// Each rendering of the printers page gives its add forms a fresh random
// token; the token and the posted fields make the key of one submission.
// The first request with a key claims it and adds the printer; a request
// with the same key waits while the first is in flight and then answers with
// the printer that the first one added. A failed add releases the key, so
// the form can be sent again.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/time.h"

namespace tarnwick::web::admin {

class addOnce {
 public:
  // Empty when the caller holds the key now and must call done or release;
  // else the id of the printer added under it, or 0 when the first request
  // is still in flight after wait.
  [[nodiscard]] std::optional<int64_t> claim(const std::string& key,
                                             base::Duration wait = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      keys_[key] = 0;
      return std::nullopt;
    }
    cv_.wait_for(lock, wait, [&] {
      auto i = keys_.find(key);
      return i == keys_.end() || i->second != 0;
    });
    it = keys_.find(key);
    if (it == keys_.end()) {  // the first one failed: this one tries again
      keys_[key] = 0;
      return std::nullopt;
    }
    return it->second;
  }
  void done(const std::string& key, int64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      keys_[key] = id;
      order_.push_back(key);
      while (order_.size() > kKeep) {
        keys_.erase(order_.front());
        order_.pop_front();
      }
    }
    cv_.notify_all();
  }
  void release(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      keys_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  static constexpr size_t kKeep = 512;  // finished submissions remembered

  std::mutex mu_;  // guards keys_ and order_
  std::condition_variable cv_;
  std::map<std::string, int64_t> keys_;  // key -> printer id, 0 while in flight
  std::deque<std::string> order_;        // finished keys, oldest first
};

}  // namespace tarnwick::web::admin
