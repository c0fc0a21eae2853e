/*
 * Decides under the lock whether a record is due, then writes it after the lock is released, so a
 * slow writer does not hold up threads whose records are only counted.
 */
#include "internal/base/log_limit.h"

#include <vector>

namespace tarnwick::base::log {

LogLimiter::LogLimiter(Duration interval, std::function<MonoTime()> now)
    : interval_(interval),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

void LogLimiter::Log(Level l, std::string_view msg, Attrs attrs) { LogOn(nullptr, l, msg, attrs); }

void LogLimiter::LogOn(const std::shared_ptr<Logger>& to, Level l, std::string_view msg,
                       Attrs attrs) {
  int64_t left = 0;
  {
    std::lock_guard lock(mu_);
    ++seen_;
    MonoTime t = now_();
    // With an interval of one minute, records at 0 s, 10 s and 61 s are logged, counted, and
    // logged with suppressed=1.
    if (logged_ && t - last_ < interval_) {
      ++suppressed_;
      return;
    }
    logged_ = true;
    last_ = t;
    left = suppressed_;
    suppressed_ = 0;
  }
  std::shared_ptr<Logger> logger = to ? to : Default();
  if (!logger || !logger->Enabled(l)) return;
  std::vector<Attr> all(attrs);
  if (left > 0) all.push_back({"suppressed", static_cast<long long>(left)});
  logger->Log(l, msg, all);
}

int64_t LogLimiter::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace tarnwick::base::log
