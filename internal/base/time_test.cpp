/*
 * Checks time and duration text in both directions and then the real timer thread. The text tests
 * compare fixed values, with times before 1970 and on a leap day among them. The timer test uses
 * short real delays and polls for the result, since callbacks run on another thread.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

namespace tarnwick::base {
namespace {

TEST(TimeTest, RFC3339RoundTrip) {
  Time t = FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(FormatRFC3339(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(951825600)), "2000-02-29T12:00:00Z");
  EXPECT_EQ(ParseRFC3339("2026-01-01T00:00:00Z").value(), t);
  EXPECT_EQ(ParseRFC3339("2026-01-01T03:00:00+03:00").value(), t);
  // 23:30 at half an hour behind UTC is midnight UTC on the next day.
  EXPECT_EQ(ParseRFC3339("2025-12-31T23:30:00.5-00:30").value(), t + 500ms);
  // Fractions are cut off in the stored form.
  EXPECT_EQ(FormatRFC3339(t + 999ms), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(-1)), "1969-12-31T23:59:59Z");
}

TEST(TimeTest, RFC3339Rejects) {
  // The last two are well formed but lie outside the years a 64-bit nanosecond count can hold.
  for (const char* s : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z",
                        "2026-01-01T00:00:00Zjunk", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00.Z",
                        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(ParseRFC3339(s));
  }
}

TEST(TimeTest, LocalMillisForm) {
  // TZ belongs to the whole process, so it is unset again at the end; tzset makes the C library
  // read each change.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339MilliLocal(FromUnix(1767225600) + 7ms), "2026-01-01T00:00:00.007Z");
  setenv("TZ", "Europe/Istanbul", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339MilliLocal(FromUnix(1767225600) + 250ms),
            "2026-01-01T03:00:00.250+03:00");
  unsetenv("TZ");
  tzset();
}

TEST(TimeTest, DurationMatchesGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{0ns, "0s"},          {1ns, "1ns"},           {1100ns, "1.1\xC2\xB5s"},
               {2200us, "2.2ms"},    {3300ms, "3.3s"},       {4min + 5s, "4m5s"},
               {4min + 5001ms, "4m5.001s"}, {5h + 6min + 7001ms, "5h6m7.001s"},
               {-1500ms, "-1.5s"},   {10min, "10m0s"},       {30s, "30s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Parsing the expected text back must give the same duration.
    EXPECT_EQ(ParseDuration(c.want).value(), c.d);
  }
  EXPECT_FALSE(ParseDuration("5"));
  EXPECT_FALSE(ParseDuration("1x"));
  EXPECT_FALSE(ParseDuration(""));
  EXPECT_EQ(ParseDuration("1h30m").value(), 90min);
}

TEST(TimerTest, FiresAndStops) {
  // Atomic because the timer thread writes it while this thread reads.
  std::atomic<int> fired{0};
  Timer t = AfterFunc(10ms, [&] { fired++; });
  // Adding 100 would make a wrong firing stand out from the first timer's 1.
  Timer never = AfterFunc(10s, [&] { fired += 100; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(never.Stop());
  // Waits for at most about 500 * 2 ms = 1 s and stops as soon as the timer fires.
  for (int i = 0; i < 500 && fired.load() == 0; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(t.Stop());
  Timer r = AfterFunc(10s, [&] { fired++; });
  // True because the 10 s timer is still pending; it now fires after 1 ms instead.
  EXPECT_TRUE(r.Reset(1ms));
  for (int i = 0; i < 500 && fired.load() == 1; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fired.load(), 2);
}

}  // namespace
}  // namespace tarnwick::base
