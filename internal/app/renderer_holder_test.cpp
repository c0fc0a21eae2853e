/*
 * Drives the holder through failed, slow and late starts with a scripted start function that can
 * fail its first calls or block until released, and otherwise starts a real renderer. The call
 * count shows how many starts took place, and EnginePid tells a running renderer from a closed
 * one. Captured log records show which outcome the background start reported.
 */
#include "internal/app/renderer_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/testutil/log_capture.h"

namespace tarnwick::app {
namespace {

using StartResult = base::Result<std::shared_ptr<render::Renderer>>;

// A start function that fails its first `failures` calls, may hold each call
// until released, and counts every call.
struct Starter {
  int failures = 0;
  bool hold = false;
  // Atomic because the background thread and threads inside get add to it while the test thread
  // reads it.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  base::Error boom = base::NewError("engine would not start");

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  // The returned function keeps a pointer to this Starter, so each test declares the Starter
  // before the holder: the holder is then destroyed first and joins its thread while the Starter
  // still exists.
  rendererHolder::StartFunc Func() {
    return [this](const base::Context& ctx) -> StartResult {
      // n is the count before this call: with failures = 1, call 0 fails and call 1 starts a
      // renderer.
      int n = calls++;
      if (hold) {
        std::unique_lock<std::mutex> lock(mu);
        // The flag stays set, so a Release that comes before the wait is not lost and later calls
        // pass straight through.
        cv.wait(lock, [&] { return released; });
      }
      if (n < failures) return base::Fail(boom);
      return render::Renderer::New(ctx);
    };
  }
};

TEST(RendererHolderTest, FailedBootStartIsRetriedByTheFirstGet) {
  testutil::LogCapture logs;
  Starter s;
  s.failures = 1;
  auto h = rendererHolder::startRenderer(base::Context::Background(), s.Func());
  auto r = h->get(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GT((*r)->EnginePid(), 0);
  // One failed call on the background thread and one from get.
  EXPECT_EQ(s.calls.load(), 2);
  auto failed = logs->With("app: PDF renderer failed to start; retrying on the next job");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::kError);
  EXPECT_EQ(failed[0].Get("err"), "engine would not start");
  // The renderer started by get stays: a second get starts nothing.
  auto again = h->get(base::Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(s.calls.load(), 2);
  EXPECT_EQ(logs->Records().size(), 1u) << "nothing more is logged at the first job";
}

TEST(RendererHolderTest, ConcurrentGetsAfterFailedStartShareOneNewRenderer) {
  Starter s;
  s.failures = 1;
  auto h = rendererHolder::startRenderer(base::Context::Background(), s.Func());
  std::shared_ptr<render::Renderer> a, b;
  std::thread t1([&] { a = h->get(base::Context::Background()).value_or(nullptr); });
  std::thread t2([&] { b = h->get(base::Context::Background()).value_or(nullptr); });
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // The failed background start plus a single retry: whichever get takes the lock second finds the
  // renderer already stored.
  EXPECT_EQ(s.calls.load(), 2);
}

TEST(RendererHolderTest, RetriedStartFailureIsWrappedAndRetriedAgain) {
  Starter s;
  // Calls 0 (background) and 1 (first get) fail; call 2, from the second get, succeeds.
  s.failures = 2;
  auto h = rendererHolder::startRenderer(base::Context::Background(), s.Func());
  auto r = h->get(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "app: start PDF renderer: engine would not start");
  // The added prefix changes the text, but the original error can still be found in the chain.
  EXPECT_TRUE(base::Is(r.error(), s.boom));
  auto next = h->get(base::Context::Background());
  EXPECT_TRUE(next) << next.error().Text();
  EXPECT_EQ(s.calls.load(), 3);
}

TEST(RendererHolderTest, GetWaitsForTheBackgroundStartOrItsContext) {
  Starter s;
  s.hold = true;
  auto h = rendererHolder::startRenderer(base::Context::Background(), s.Func());
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The start is still held, so only the 50 ms deadline can end this wait; the start itself goes
  // on.
  auto r = h->get(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  std::shared_ptr<render::Renderer> got;
  std::thread t([&] { got = h->get(base::Context::Background()).value_or(nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The thread cannot have written got yet, since its get returns only after Release lets the
  // start finish.
  EXPECT_EQ(got, nullptr);
  s.Release();
  t.join();
  ASSERT_NE(got, nullptr);
  // The get that timed out did not start a renderer of its own.
  EXPECT_EQ(s.calls.load(), 1);
}

TEST(RendererHolderTest, CloseDuringTheStartClosesItsRenderer) {
  testutil::LogCapture logs;
  Starter s;
  s.hold = true;
  // Declared before the holder because the background thread writes to it; the test reads it only
  // after get has returned, which follows the end of that start.
  std::shared_ptr<render::Renderer> made;
  auto inner = s.Func();
  auto h = rendererHolder::startRenderer(base::Context::Background(),
                                         [&](const base::Context& ctx) -> StartResult {
                                           auto r = inner(ctx);
                                           if (r) made = *r;
                                           return r;
                                         });
  // Returns while the start is still held, so closed_ is already set when the renderer arrives.
  h->close();
  s.Release();
  auto r = h->get(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "app: renderer closed");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->EnginePid(), 0) << "the late renderer was closed";
  EXPECT_TRUE(logs->With("app: PDF renderer ready").empty());
}

TEST(RendererHolderTest, CloseStopsTheRunningRenderer) {
  testutil::LogCapture logs;
  auto h = rendererHolder::startRenderer(base::Context::Background());
  auto r = h->get(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  auto ready = logs->With("app: PDF renderer ready");
  // The ready line is logged before waiting callers are woken, so it is there as soon as get
  // returns.
  ASSERT_EQ(ready.size(), 1u);
  // A duration in its text form; a loaded machine may take seconds.
  EXPECT_TRUE(base::ParseDuration(ready[0].Get("took"))) << ready[0].Get("took");
  h->close();
  // The holder has dropped its pointer, but r still keeps the closed object alive to be asked.
  EXPECT_EQ((*r)->EnginePid(), 0);
  auto after = h->get(base::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "app: renderer closed");
}

}  // namespace
}  // namespace tarnwick::app
