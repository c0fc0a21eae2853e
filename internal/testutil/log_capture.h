// A logger for tests that keeps every record, and a guard that installs one
// as the default logger. For tests only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace tarnwick::testutil {

// Keeps every record it is given. Thread-safe.
class CaptureLogger : public base::log::Logger {
 public:
  struct Record {
    base::log::Level level;
    std::string msg;
    std::vector<base::log::Attr> attrs;
    // The text of the attribute named key, or "" when there is none.
    [[nodiscard]] std::string Get(std::string_view key) const {
      for (const auto& a : attrs)
        if (a.key == key) return a.value.text();
      return "";
    }
    // The whole record as one text ("msg key=value ..."), for searching.
    [[nodiscard]] std::string Line() const {
      std::string s = msg;
      for (const auto& a : attrs) s += " " + a.key + "=" + a.value.text();
      return s;
    }
  };

  bool Enabled(base::log::Level) const override { return true; }
  void Log(base::log::Level l, std::string_view msg,
           const std::vector<base::log::Attr>& attrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back({l, std::string(msg), attrs});
  }
  // Every record so far, oldest first.
  [[nodiscard]] std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // The records whose message is msg, oldest first.
  [[nodiscard]] std::vector<Record> With(std::string_view msg) {
    std::vector<Record> out;
    for (auto& r : Records())
      if (r.msg == msg) out.push_back(r);
    return out;
  }
  // Whether any record holds the text anywhere (message, key or value).
  [[nodiscard]] bool Mentions(std::string_view text) {
    for (const auto& r : Records())
      if (r.Line().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<Record> records_;
};

// Installs a CaptureLogger as the default logger for the life of the object.
class LogCapture {
 public:
  LogCapture() : logger_(std::make_shared<CaptureLogger>()) { base::log::SetDefault(logger_); }
  ~LogCapture() { base::log::SetDefault(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  CaptureLogger& operator*() { return *logger_; }
  CaptureLogger* operator->() { return logger_.get(); }

 private:
  std::shared_ptr<CaptureLogger> logger_;
};

}  // namespace tarnwick::testutil
