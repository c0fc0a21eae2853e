// LogLimiter: one kind of warning that can come in bursts (a refused thread
// for every connection of a flood, a connection closed at a cap) logged at
// most once an interval, so that a flood cannot flood the log as well.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/time.h"

namespace tarnwick::base::log {

class LogLimiter {
 public:
  // now defaults to the steady clock.
  explicit LogLimiter(Duration interval = std::chrono::minutes(1),
                      std::function<MonoTime()> now = nullptr);

  // Logs the record on the process logger when it is the first or the
  // interval has passed since the last one logged; each such line carries
  // "suppressed" with the number left out since the one before, when there
  // were any. Otherwise only counts it. Any thread.
  void Log(Level l, std::string_view msg, Attrs attrs = {});
  // The same on the given logger (the process logger when null).
  void LogOn(const std::shared_ptr<Logger>& to, Level l, std::string_view msg, Attrs attrs = {});
  void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::kWarn, msg, attrs); }

  // Records seen so far, logged or not.
  [[nodiscard]] int64_t Seen();

 private:
  const Duration interval_;
  const std::function<MonoTime()> now_;
  std::mutex mu_;  // guards the three below
  bool logged_ = false;
  MonoTime last_{};
  int64_t suppressed_ = 0;
  int64_t seen_ = 0;
};

}  // namespace tarnwick::base::log
