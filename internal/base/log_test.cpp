/*
 * Checks single values through FormatValue, then whole lines through the process-wide logger with
 * a fixed clock and a writer in memory.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tarnwick::base::log {
namespace {

// Valid UTF-8 letters stay bare, while a lone 0xff byte forces quotes and is escaped.
TEST(LogTest, ValueQuoting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"plain", "plain"},
               {"", "\"\""},
               {"two words", "\"two words\""},
               {"a=b", "\"a=b\""},
               {"say \"hi\"", "\"say \\\"hi\\\"\""},
               {"tab\there", "\"tab\\there\""},
               {"line\n", "\"line\\n\""},
               {"ipps://10.0.0.5:631/ipp/print", "ipps://10.0.0.5:631/ipp/print"},
               {"T\xC3\xBCrk\xC3\xA7" "e", "T\xC3\xBCrk\xC3\xA7" "e"},
               {"bad\xff", "\"bad\\xff\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatValue(c.in), c.want);
  }
}

TEST(LogTest, LineFormatAndLevelFilter) {
  // Records print local time, so the zone is set to UTC to get the expected Z; tzset makes the C
  // library read the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  io::StringWriter w;
  Time t = FromUnix(1767225600) + std::chrono::milliseconds(42);
  auto logger = NewTextLogger(w, Level::kInfo, [t] { return t; });
  SetDefault(logger);
  Debug("hidden", {{"k", 1}});
  Info("queue: job failed", {{"job", 7}, {"err", NewError("raw 10.0.0.9:9100: refused")}, {"ok", true}});
  Warn("x", {{"wait", std::chrono::seconds(30)}});
  // The logger holds a reference to the local w, so it leaves the process-wide slot before w is
  // destroyed.
  SetDefault(nullptr);
  EXPECT_EQ(w.str(),
            "time=2026-01-01T00:00:00.042Z level=INFO msg=\"queue: job failed\" job=7 "
            "err=\"raw 10.0.0.9:9100: refused\" ok=true\n"
            "time=2026-01-01T00:00:00.042Z level=WARN msg=x wait=30s\n");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tarnwick::base::log
