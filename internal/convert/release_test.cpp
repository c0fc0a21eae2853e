/*
 * Runs Releaser against the real clock, counting releases in an atomic because they happen on the
 * releaser's own thread.
 */
#include "internal/convert/release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tarnwick::convert {
namespace {

using namespace std::chrono_literals;

// Waits up to limit for pred.
template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Releaser, ReleasesOnceAfterTheLastConversionAndTheQuietPeriod) {
  std::atomic<int> released{0};
  Releaser r([&] { ++released; }, 100ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(released, 0);  // nothing ran yet: nothing to give back

  {
    auto a = r.Begin();
    // The optional lets this hold end early: reset() takes the count from 2 to 1, which must not
    // start the quiet period.
    std::optional<Releaser::Hold> b(r.Begin());
    b.reset();  // one still runs
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(released, 0);
  }
  EXPECT_TRUE(within(10s, [&] { return released == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(released, 1);  // once per fall to idle
}

TEST(Releaser, AConversionWithinTheQuietPeriodPostponesTheRelease) {
  std::atomic<int> released{0};
  std::atomic<bool> holding{false};
  Releaser r(
      [&] {
        EXPECT_FALSE(holding);
        ++released;
      },
      400ms);
  { auto a = r.Begin(); }
  std::this_thread::sleep_for(200ms);
  {
    holding = true;
    auto b = r.Begin();
    // The first hold's release falls due at about 400 ms, inside this hold of about 200 to 800 ms,
    // so the thread wakes to find busy_ above 0.
    std::this_thread::sleep_for(600ms);  // longer than the quiet period, while held
    holding = false;
  }
  EXPECT_EQ(released, 0);
  EXPECT_TRUE(within(10s, [&] { return released == 1; }));
}

TEST(Releaser, StopsWithAReleaseStillDue) {
  std::atomic<int> released{0};
  {
    Releaser r([&] { ++released; }, std::chrono::hours(1));
    // Destroyed before r, so a release is due an hour on and the destructor has to wake the thread
    // out of that wait.
    auto a = r.Begin();
  }
  EXPECT_EQ(released, 0);
}

}  // namespace
}  // namespace tarnwick::convert
