// Wall-clock times, durations, injected clocks and timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// A monotonic instant, for deadlines and waits.
using MonoTime = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

// An injected clock; the real one is Now.
using Clock = std::function<Time()>;
[[nodiscard]] Time Now();
[[nodiscard]] inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }
[[nodiscard]] Time FromUnix(int64_t seconds);
[[nodiscard]] int64_t ToUnix(Time t);
// Cuts t down to whole seconds (towards the past).
[[nodiscard]] Time TruncateSeconds(Time t);

// "2006-01-02T15:04:05Z": UTC, whole seconds (the store's form).
[[nodiscard]] std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.000+03:00" in the local zone ("Z" for UTC): the log's form.
[[nodiscard]] std::string FormatRFC3339MilliLocal(Time t);
// Parses RFC 3339 with an optional fraction and a "Z" or +hh:mm offset.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view s);

// Go's time.Duration.String(): "1h2m3.5s", "1.5ms", "0s".
[[nodiscard]] std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "1h30m", "300ms", "-1.5s".
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// A one-shot timer that runs fn on the process's timer thread after a delay.
// fn must not block for long: it runs on the shared timer thread.
class Timer {
 public:
  Timer() = default;
  // Stops the timer; true when this call stopped it before it fired.
  bool Stop();
  // Stops the timer and schedules it again after d; true when it had been active.
  bool Reset(Duration d);

  struct State;  // shared with the timer thread

 private:
  friend Timer AfterFunc(Duration d, std::function<void()> fn);
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs fn once, after d, on the timer thread.
[[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> fn);

// An injected timer factory (tests hand in one of their own).
using TimerFactory = std::function<Timer(Duration, std::function<void()>)>;

}  // namespace tarnwick::base
