// One outcome per submitted form: a form that creates something carries a
// fresh random token (the hidden field "once"). The first post of a token
// does the work and leaves its outcome here for a while; another post of the
// same token (a double click, a browser that sends the form again) waits
// for the first to finish and answers with that outcome instead of creating
// a second device, Odoo link or printer.
//
// Shared by every request thread; mu_ guards the map and is never held
// while a form's work runs.
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace tarnwick::web::admin {

class onceForms {
 public:
  // How long an outcome is kept, and how many at most.
  static constexpr base::Duration kKeep = std::chrono::minutes(15);
  static constexpr size_t kMax = 1024;
  // How long a repeated post waits for the first one.
  static constexpr std::chrono::seconds kWait{60};

  explicit onceForms(base::Clock now) : now_(std::move(now)) {}

  // A fresh token for a form; empty when the random source failed (the form
  // then works without the guard).
  [[nodiscard]] static std::string token();

  // The claim of one post. Empty owner key: the post is a repeat (see
  // outcome) or carries no token.
  class claim {
   public:
    claim() = default;
    claim(claim&& o) noexcept;
    claim& operator=(claim&&) = delete;
    ~claim();
    // Whether this post is the first of its token (or has none) and does the work.
    [[nodiscard]] bool first() const { return !repeat_; }
    // For a repeat: the outcome the first post left; empty when that post
    // still runs after kWait (a post that ended without one lets the repeat
    // do the work itself).
    [[nodiscard]] const std::any& outcome() const { return outcome_; }
    // The first post succeeded with this outcome.
    void done(std::any outcome);

   private:
    friend class onceForms;
    onceForms* owner_ = nullptr;
    std::string key_;
    bool repeat_ = false;
    std::any outcome_;
  };

  // Claims the token posted by the session whose CSRF token is sessionKey.
  // An empty token gives a claim that guards nothing.
  [[nodiscard]] claim begin(std::string_view sessionKey, std::string_view token);

  // The outcome the first post of this token left, for the page that the
  // post redirects to; empty when there is none (yet, or any more).
  [[nodiscard]] std::any outcome(std::string_view sessionKey, std::string_view token);

 private:
  struct entry {
    bool finished = false;
    bool failed = false;
    std::any outcome;
    base::Time at{};
  };
  void finish(const std::string& key, std::optional<std::any> outcome);
  void prune();  // REQUIRES: mu_ held

  const base::Clock now_;
  std::mutex mu_;  // guards m_
  std::condition_variable cv_;
  std::map<std::string, entry> m_;
};

}  // namespace tarnwick::web::admin
