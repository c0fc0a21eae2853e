#include "internal/discovery/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/testutil/testutil.h"

namespace tarnwick::discovery {
namespace {

Found printer(std::string key, std::string conn = "ipp") {
  Found f;
  f.Key = key;
  f.Name = "P " + key;
  f.Conn = std::move(conn);
  return f;
}

TEST(WatcherTest, OnNewGetsOnlyFirstSightings) {
  std::vector<std::vector<Found>> results = {
      {printer("a"), printer("b"), printer("c")},
      {printer("a"), printer("b"), printer("c")},
      {printer("a"), printer("d")},
  };
  size_t next = 0;
  Watcher w(Options{}, [&](const base::Context&, const Options&) {
    return base::Result<std::vector<Found>>(results[next++]);
  });
  std::vector<std::vector<std::string>> calls;
  w.OnNew = [&](const std::vector<Found>& fs) {
    std::vector<std::string> keys;
    for (const auto& f : fs) keys.push_back(f.Key);
    calls.push_back(keys);
  };
  for (size_t i = 0; i < results.size(); i++) {
    auto [fs, err] = w.Rescan(base::Context::Background());
    EXPECT_FALSE(err);
    EXPECT_EQ(fs, results[i]);
  }
  std::vector<std::vector<std::string>> want = {{"a", "b", "c"}, {"d"}};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(w.Latest(), results[2]);
}

TEST(WatcherTest, FailedEmptyScanKeepsLatestButMovesScanned) {
  int n = 0;
  base::Time now = base::FromUnix(1000);
  Watcher w(
      Options{},
      [&](const base::Context&, const Options&) -> base::Result<std::vector<Found>> {
        if (n++ == 0) return std::vector<Found>{printer("a")};
        return base::Fail(base::NewError("scan broke"));
      },
      [&] { return now; });
  (void)w.Rescan(base::Context::Background());
  now = base::FromUnix(2000);
  auto [fs, err] = w.Rescan(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "scan broke");
  EXPECT_EQ(fs, std::vector<Found>{printer("a")});
  EXPECT_EQ(w.Latest(), std::vector<Found>{printer("a")});
  EXPECT_EQ(w.Scanned(), base::FromUnix(2000));
}

TEST(WatcherTest, ConcurrentRescansShareOneScan) {
  std::atomic<int> scans{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Watcher w(Options{}, [&](const base::Context&, const Options&) {
    scans++;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return base::Result<std::vector<Found>>(std::vector<Found>{printer("x")});
  });
  std::vector<Found> a, b;
  std::thread t1([&] { a = w.Rescan(base::Context::Background()).first; });
  std::thread t2([&] { b = w.Rescan(base::Context::Background()).first; });
  while (scans.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(scans.load(), 1);
  EXPECT_EQ(a, std::vector<Found>{printer("x")});
  EXPECT_EQ(b, a);
}

TEST(WatcherTest, RunScansAtOnceAndEndsWithItsContext) {
  std::atomic<int> scans{0};
  Watcher w(Options{}, [&](const base::Context&, const Options&) {
    scans++;
    return base::Result<std::vector<Found>>(std::vector<Found>{});
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx] { w.Run(c, std::chrono::hours(1)); });
  while (scans.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  t.join();
  EXPECT_EQ(scans.load(), 1);
}

TEST(WatcherTest, DefaultScanFindsNothingWithOnlyLoopbackAndNoDaemon) {
  TW_PRIVATE_NETWORK();
  Watcher w(Options{});
  auto [fs, err] = w.Rescan(base::Context::Background());
  EXPECT_FALSE(err);
  EXPECT_TRUE(fs.empty());
  EXPECT_FALSE(base::IsZero(w.Scanned()));
}

TEST(WatcherTest, IdentifyRefusals) {
  TW_PRIVATE_NETWORK();
  Found raw = printer("r", "raw9100");
  raw.Host = "127.0.0.1";
  raw.Port = testutil::FreePort();  // nothing listens: no answer
  Watcher w(Options{}, [&](const base::Context&, const Options&) {
    return base::Result<std::vector<Found>>(std::vector<Found>{printer("i"), raw});
  });
  (void)w.Rescan(base::Context::Background());
  auto ctx = base::Context::Background();
  auto [f1, ok1, e1] = w.Identify(ctx, "nope\"x");
  EXPECT_FALSE(ok1);
  EXPECT_TRUE(base::Is(e1, ErrNoSuchPrinter));
  EXPECT_EQ(e1.Text(), "discovery: no such printer was found: \"nope\\\"x\"");
  auto [f2, ok2, e2] = w.Identify(ctx, "i");
  EXPECT_TRUE(base::Is(e2, ErrNotRaw));
  EXPECT_EQ(e2.Text(), "discovery: not a raw (port 9100) printer: P i");
  EXPECT_EQ(f2, printer("i"));
  auto [f3, ok3, e3] = w.Identify(ctx, "r");
  EXPECT_FALSE(ok3);
  EXPECT_FALSE(e3);
  EXPECT_EQ(f3, raw);
}

}  // namespace
}  // namespace tarnwick::discovery
