/*
 * Drives the one-time form tokens through repeats, abandoned posts and two threads posting the
 * same form. A claim from begin either reports first and has the work to do, or carries the
 * outcome that the first claim handed to done. The clock is the fixture's own number, so a test
 * can let outcomes expire without sleeping.
 */
#include "internal/web/admin/once.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/testutil/latch.h"

namespace tarnwick::web::admin {
namespace {

struct OnceTest : ::testing::Test {
  std::atomic<int64_t> now{1'000'000'000'000'000'000};
  onceForms forms{[this] { return base::Time(std::chrono::nanoseconds(now.load())); }};
};

TEST_F(OnceTest, ARepeatGetsTheFirstOutcome) {
  std::string t = onceForms::token();
  ASSERT_EQ(t.size(), 32u);
  EXPECT_NE(t, onceForms::token());
  {
    auto c = forms.begin("s1", t);
    ASSERT_TRUE(c.first());
    c.done(std::string("link-1"));
  }
  auto again = forms.begin("s1", t);
  EXPECT_FALSE(again.first());
  EXPECT_EQ(std::any_cast<std::string>(again.outcome()), "link-1");
  // Another session, or no token at all: nothing is shared.
  EXPECT_TRUE(forms.begin("s2", t).first());
  EXPECT_TRUE(forms.begin("s1", "").first());
  EXPECT_TRUE(forms.begin("s1", "").first());
  // Outcomes are forgotten after a while.
  now += std::chrono::duration_cast<std::chrono::nanoseconds>(onceForms::kKeep).count() + 1;
  // The clock now stands one nanosecond past kKeep, so the same token counts as new again.
  EXPECT_TRUE(forms.begin("s1", t).first());
}

TEST_F(OnceTest, APostWithoutOutcomeLetsTheNextOneDoTheWork) {
  std::string t = onceForms::token();
  { auto c = forms.begin("s", t); }  // refused form: no done()
  auto c = forms.begin("s", t);
  EXPECT_TRUE(c.first());
}

TEST_F(OnceTest, ARepeatWaitsForTheFirst) {
  std::string t = onceForms::token();
  auto first = forms.begin("s", t);
  ASSERT_TRUE(first.first());
  testutil::Latch started;
  std::string seen;
  std::thread repeat([&] {
    // Opened before begin, so done may run before the repeat asks or while it waits there; both
    // orders have to end in "made".
    started.Open();
    auto c = forms.begin("s", t);
    seen = c.first() ? "first" : std::any_cast<std::string>(c.outcome());
  });
  (void)started.Wait();
  first.done(std::string("made"));
  repeat.join();
  EXPECT_EQ(seen, "made");
}

}  // namespace
}  // namespace tarnwick::web::admin
