/*
 * Drives the limiter with a clock moved by hand and a logger that stores its lines, then compares
 * those lines and the total. The storing logger is installed process-wide because Warn writes
 * there.
 */
#include "internal/base/log_limit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace tarnwick::base::log {
namespace {

using namespace std::chrono_literals;

// Keeps the records it is given, as lines of message and attributes.
class Keep final : public Logger {
 public:
  [[nodiscard]] bool Enabled(Level) const override { return true; }
  void Log(Level, std::string_view msg, const std::vector<Attr>& attrs) override {
    std::string line(msg);
    for (const auto& a : attrs) line += " " + a.key + "=" + a.value.text();
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
};

TEST(LogLimiterTest, LogsOnceAnIntervalWithTheCountLeftOut) {
  auto keep = std::make_shared<Keep>();
  SetDefault(keep);
  MonoTime now{};
  // The clock reads now by reference, so the additions below move the limiter's time.
  LogLimiter lim(1min, [&] { return now; });
  for (int i = 0; i < 5; ++i) lim.Warn("http: no thread", {{"remote", std::to_string(i)}});
  // Still inside the interval: this is the fifth record left out, after remote=1 to remote=4.
  now += 59s;
  lim.Warn("http: no thread", {{"remote", "5"}});
  now += 2s;  // a minute after the first line
  lim.Warn("http: no thread", {{"remote", "6"}});
  // Exactly one interval after the last line is enough, and the count was reset by that line, so
  // no "suppressed" follows.
  now += 1min;
  lim.Warn("http: no thread", {{"remote", "7"}});
  SetDefault(nullptr);
  EXPECT_EQ(keep->lines, (std::vector<std::string>{"http: no thread remote=0",
                                                   "http: no thread remote=6 suppressed=5",
                                                   "http: no thread remote=7"}));
  EXPECT_EQ(lim.Seen(), 8);
}

}  // namespace
}  // namespace tarnwick::base::log
