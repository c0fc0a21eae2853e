// A logger for tests that keeps every record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace tarnwick::app::testing {

// Collects log records in memory so a test can inspect them afterwards. Each logged call is copied
// into a list under a mutex, and readers get copies of that list, so logging may continue while a
// test examines them.
struct Record {
  base::log::Level level;
  std::string msg;
  std::vector<base::log::Attr> attrs;
  // The first match wins if a key repeats; a missing key and an empty value both give "".
  [[nodiscard]] std::string Get(std::string_view key) const {
    for (const auto& a : attrs)
      if (a.key == key) return a.value.text();
    return "";
  }
};

class CaptureLogger : public base::log::Logger {
 public:
  bool Enabled(base::log::Level) const override { return true; }
  void Log(base::log::Level l, std::string_view msg,
           const std::vector<base::log::Attr>& attrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back({l, std::string(msg), attrs});
  }
  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<Record> With(std::string_view msg) {
    std::vector<Record> out;
    // Takes no lock here because Records() locks mu_ itself, and std::mutex is not recursive.
    for (auto& r : Records())
      if (r.msg == msg) out.push_back(r);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a CaptureLogger as the default for the life of the object.
class LogCapture {
 public:
  LogCapture() : logger_(std::make_shared<CaptureLogger>()) { base::log::SetDefault(logger_); }
  // Passes nullptr, not the previously set logger, so ending an inner capture does not reinstate
  // an outer one.
  ~LogCapture() { base::log::SetDefault(nullptr); }
  CaptureLogger& operator*() { return *logger_; }
  CaptureLogger* operator->() { return logger_.get(); }

 private:
  std::shared_ptr<CaptureLogger> logger_;
};

}  // namespace tarnwick::app::testing
