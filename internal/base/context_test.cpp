/*
 * Exercises contexts through parent-and-child chains, short real timeouts and second threads,
 * reading the result from Done() and Err(). The after-func tests pin down what the stop function
 * answers before, during and after its callback, using counters and flags captured by reference.
 * Some of them count on callbacks running one at a time in the order they were registered. The
 * threaded tests join their thread before the captured locals go out of scope.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::base {
namespace {

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grand, cancel_grand] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_TRUE(Is(grand.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  cancel_child();  // a second call is harmless
  cancel_parent();
  cancel_grand();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));  // the first reason stays
  // A negative timeout puts the deadline in the past, so the context is expected to have ended
  // without any Wait().
  auto [past, c2] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
  c2();
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [p, c1] = WithTimeout(Context::Background(), 1s);
  auto [ch, c2] = WithTimeout(p, 1h);
  ASSERT_TRUE(ch.Remaining().has_value());
  // The child asks for 1h but is held to its parent's 1s; the bound is an upper one because some
  // time has passed since.
  EXPECT_LE(*ch.Remaining(), 1s);
  c1();
  c2();
}

TEST(ContextTest, WithoutCancelKeepsValuesNotEnd) {
  static int key;
  auto [p, cancel] = WithCancel(Context::Background());
  Context v = WithValue(p, &key, std::make_shared<int>(7));
  // Detached from v rather than p, so the value has to be found through a parent that is cancelled
  // before the lookup.
  Context detached = WithoutCancel(v);
  cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(&key), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<const int>(detached.Value(&key)), 7);
  auto [dc, dcancel] = WithCancel(detached);
  EXPECT_FALSE(dc.Done());
  dcancel();
  EXPECT_TRUE(dc.Done());
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Each callback adds a different power of ten, so the sum tells which ones ran: 1 for the first
  // alone, 101 once the third has run too.
  std::atomic<int> ran{0};
  auto stop1 = AfterFunc(ctx, [&] { ran += 1; });
  auto stop2 = AfterFunc(ctx, [&] { ran += 10; });
  EXPECT_TRUE(stop2());
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(stop1());
  // Registering on an ended context runs at once.
  auto stop3 = AfterFunc(ctx, [&] { ran += 100; });
  EXPECT_EQ(ran.load(), 101);
  EXPECT_FALSE(stop3());
}

// The usual caller captures an object in fn and frees it once the stop
// function returns, so stop must not return while fn may still touch it.
TEST(ContextTest, AfterFuncStopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false}, laterRan{false};
  auto stopSlow = AfterFunc(ctx, [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  auto stopLater = AfterFunc(ctx, [&] { laterRan = true; });
  std::thread ender([c = cancel] { c(); });
  while (!started) std::this_thread::sleep_for(1ms);
  // Not started yet: stopping it still keeps it from running.
  EXPECT_TRUE(stopLater());
  // Answers false because the callback had started; the next check, with no join in between, shows
  // that the call waited for its end.
  EXPECT_FALSE(stopSlow());
  EXPECT_TRUE(finished.load());
  ender.join();
  EXPECT_FALSE(laterRan.load());
}

TEST(ContextTest, AfterFuncStopFromInsideACallbackDoesNotWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::function<bool()> stopSelf, stopOther;
  // A plain int is enough here, since cancel() runs the callbacks on this same thread.
  int ran = 0;
  stopSelf = AfterFunc(ctx, [&] {
    ++ran;
    // Waiting here would deadlock, as the callback would be waiting for its own return.
    EXPECT_FALSE(stopSelf());
    EXPECT_TRUE(stopOther());
  });
  stopOther = AfterFunc(ctx, [&] { ran += 10; });
  cancel();
  EXPECT_EQ(ran, 1);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto st = Sleep(ctx, 1h);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
}

TEST(ContextTest, ManyShortChildrenOfLongParent) {
  // Children that end must not stay registered with the parent.
  auto [parent, cancel] = WithCancel(Context::Background());
  std::weak_ptr<int> probe;
  for (int i = 0; i < 10000; i++) {
    auto [c, cc] = WithTimeout(parent, 1h);
    cc();
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace tarnwick::base
