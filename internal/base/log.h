// The process-wide structured logger.
//
//   log::Info("queue: job failed", {{"job", id}, {"err", err}});
//
// The text form is one line per record:
//   time=2026-01-02T15:04:05.000+01:00 level=INFO msg="queue: job failed" job=7 err="..."
// A value that is empty or holds a space, '=', '"' or a non-printing
// character is written quoted with backslash escapes.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace tarnwick::base::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view LevelName(Level l);

// A value already put into its text form.
class Value {
 public:
  Value(std::string_view s) : text_(s) {}
  Value(const std::string& s) : text_(s) {}
  Value(const char* s) : text_(s ? s : "") {}
  Value(bool b) : text_(b ? "true" : "false") {}
  Value(int v) : text_(std::to_string(v)) {}
  Value(long v) : text_(std::to_string(v)) {}
  Value(long long v) : text_(std::to_string(v)) {}
  Value(unsigned v) : text_(std::to_string(v)) {}
  Value(unsigned long v) : text_(std::to_string(v)) {}
  Value(unsigned long long v) : text_(std::to_string(v)) {}
  Value(double v);
  Value(const Error& e) : text_(e ? e.Text() : "<nil>") {}
  Value(Duration d);
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : Value(std::chrono::duration_cast<Duration>(d)) {}
  Value(Time t);
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  virtual ~Logger() = default;
  [[nodiscard]] virtual bool Enabled(Level l) const = 0;
  virtual void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) = 0;
};

// The text logger of the line format above, writing each record with one
// Write call under its own lock. The writer must outlive the logger.
// clock defaults to the wall clock.
[[nodiscard]] std::shared_ptr<Logger> NewTextLogger(io::Writer& w, Level min,
                                                    Clock clock = nullptr);
// Formats one record's line (with its trailing line feed).
[[nodiscard]] std::string FormatRecord(Time t, Level l, std::string_view msg,
                                       const std::vector<Attr>& attrs);
// Writes v as a text-handler value: bare, or quoted when it must be.
[[nodiscard]] std::string FormatValue(std::string_view v);

// Replaces the process-wide logger (nullptr restores the default, which
// writes INFO and above to standard error).
void SetDefault(std::shared_ptr<Logger> l);
[[nodiscard]] std::shared_ptr<Logger> Default();

void Log(Level l, std::string_view msg, Attrs attrs = {});
inline void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::kError, msg, attrs); }

// Writer for standard error (unbuffered).
[[nodiscard]] io::Writer& Stderr();
[[nodiscard]] io::Writer& Stdout();

}  // namespace tarnwick::base::log
