/*
 * Checks key derivation and the lockout rules at their exact limits. Each guard reads a clock that
 * is a plain variable in the test, so days pass by adding to it and no test sleeps.
 */
#include "internal/devices/guard.h"

#include <gtest/gtest.h>

namespace tarnwick::devices {
namespace {

using namespace std::chrono_literals;

TEST(ClientKeyTest, Keys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.7:51000", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:443", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:DB8:0:0:ffff::1]:443", "2001:db8::/64"},
      {"[fe80::1%eth0]:80", "fe80::/64"},
      {"[::1]:8443", "::/64"},
      {"printer.local:80", "printer.local"},
      {"192.0.2.7", "192.0.2.7"},
      {":80", ":80"},
      {"", ""},
      {"192.0.2.7:99999", "192.0.2.7"},
      {"[Host.Name]:1", "Host.Name"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClientKey(c.in), c.want);
  }
}

class GuardTest : public ::testing::Test {
 protected:
  base::Time t = base::FromUnix(1767225600);
  // The guard's clock reads t through this, so changing t moves the guard's time at once.
  Guard g{[this] { return t; }, 100000};
  // The clock also moves after the last failure, leaving t one step past it; a step of 0s puts all
  // failures at one instant.
  void failN(const std::string& key, int n, base::Duration step = 1s) {
    for (int i = 0; i < n; i++) {
      g.Fail(key);
      t += step;
    }
  }
};

TEST_F(GuardTest, TenthFailureBlocksForFifteenMinutes) {
  failN("a", 9);
  EXPECT_TRUE(g.Allowed("a"));
  t -= 1s;
  g.Fail("a");  // the tenth, at the time of the ninth
  EXPECT_FALSE(g.Allowed("a"));
  t += 15min - 1ns;
  EXPECT_FALSE(g.Allowed("a"));
  t += 1ns;
  EXPECT_TRUE(g.Allowed("a"));
  EXPECT_TRUE(g.Allowed("other"));
}

TEST_F(GuardTest, FailureTenMinutesOldNoLongerCounts) {
  g.Fail("a");
  t += 10min;
  failN("a", 9, 0s);
  EXPECT_TRUE(g.Allowed("a"));  // the first one has aged out exactly now
  g.Fail("a");
  EXPECT_FALSE(g.Allowed("a"));
}

TEST_F(GuardTest, BlocksDoubleUpToADay) {
  base::Duration want[] = {15min, 30min, 1h, 2h, 4h, 8h, 16h, 24h, 24h};
  for (base::Duration d : want) {
    SCOPED_TRACE(base::FormatDuration(d));
    // Ten new failures are needed each round, because starting a block clears the list while the
    // block count stays.
    failN("a", 10, 0s);
    EXPECT_FALSE(g.Allowed("a"));
    // Failures while blocked change nothing.
    failN("a", 20, 0s);
    t += d - 1s;
    EXPECT_FALSE(g.Allowed("a"));
    t += 1s;
    EXPECT_TRUE(g.Allowed("a"));
  }
}

TEST_F(GuardTest, SuccessAndIdlenessReset) {
  failN("a", 10, 0s);
  t += 15min;
  // The second block lasts 30 minutes, so without Success the third would last an hour and the
  // check after 15 minutes would fail.
  failN("a", 10, 0s);
  t += 30min;
  g.Success("a");
  failN("a", 10, 0s);
  t += 15min;
  EXPECT_TRUE(g.Allowed("a"));  // back to the first block's length
  // Idle for a day after the block: starts afresh.
  t += 24h;
  failN("a", 10, 0s);
  t += 15min;
  EXPECT_TRUE(g.Allowed("a"));
}

TEST(GuardEvictionTest, FullTableDropsUnblockedFirst) {
  base::Time t = base::FromUnix(1767225600);
  Guard g([&] { return t; }, 2000);
  for (int i = 0; i < 10; i++) g.Fail("blocked");
  // Fills the table with the blocked key and 1999 unblocked ones. The next new key evicts a batch
  // of 1000 unblocked entries, leaving 1000, and is then added itself: 1001.
  for (int i = 0; g.Size() < 2000; i++) g.Fail("k" + std::to_string(i));
  EXPECT_EQ(g.Size(), 2000u);
  g.Fail("new");
  EXPECT_EQ(g.Size(), 1001u);
  EXPECT_FALSE(g.Allowed("blocked"));
}

TEST(GuardEvictionTest, SweepForgetsIdleEntries) {
  base::Time t = base::FromUnix(1767225600);
  Guard g([&] { return t; });
  g.Fail("a");
  g.Fail("b");
  // Exactly 24 hours counts as idle, so the sweep at the start of the next Fail removes both
  // entries before "c" is added.
  t += 24h;
  g.Fail("c");
  EXPECT_EQ(g.Size(), 1u);
  EXPECT_EQ(g.Sweeps(), 2);  // the first ran when "b" failed
  t += 30s;
  g.Fail("d");
  EXPECT_EQ(g.Sweeps(), 2);  // at most once a minute
}

}  // namespace
}  // namespace tarnwick::devices
