/*
 * Drives Watcher with scripted scan functions, so that a test decides what each scan returns and,
 * where needed, when it ends. Rescan waits for the scan's thread, and OnNew runs before that wait
 * is over, so most tests keep plain counters and lists without locks; the two with their own
 * threads use atomics. Identification runs against real loopback connections: a peer that answers
 * the host query, or a port where nothing listens. One test leaves the scan function out and so
 * runs the default scan.
 */
#include "internal/discovery/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/discovery/test_peers.h"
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
  // No lock is needed: each Rescan returns only after its scan has ended, so the scans read and
  // advance this one after another.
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
  // The second scan finds nothing new and makes no call at all, not a call with an empty list. The
  // third reports d alone, since a was seen before.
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
  // The error comes together with the list kept from the first scan, not with an empty one.
  EXPECT_EQ(fs, std::vector<Found>{printer("a")});
  EXPECT_EQ(w.Latest(), std::vector<Found>{printer("a")});
  EXPECT_EQ(w.Scanned(), base::FromUnix(2000));
}

TEST(WatcherTest, ConcurrentRescansShareOneScan) {
  std::atomic<int> scans{0};
  std::mutex mu;
  std::condition_variable cv;
  // Holds the scan open until the test sets it under mu. While it is false the run cannot finish,
  // so a Rescan that arrives in that time must join it.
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
  // The loop above proves only that one thread has started the scan. The pause gives the other
  // time to reach Rescan; if it came after the release, it could start a second scan and the count
  // would be 2.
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
  // With a period of one hour, a second tick cannot come during the test. Run therefore returns
  // only because cancel ends its wait, and join would hang if it did not.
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
  // A scan that succeeds without finding a printer still records its time.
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
  // The quote inside the key shows that the error text escapes it.
  auto [f1, ok1, e1] = w.Identify(ctx, "nope\"x");
  EXPECT_FALSE(ok1);
  EXPECT_TRUE(base::Is(e1, ErrNoSuchPrinter));
  EXPECT_EQ(e1.Text(), "discovery: no such printer was found: \"nope\\\"x\"");
  auto [f2, ok2, e2] = w.Identify(ctx, "i");
  EXPECT_TRUE(base::Is(e2, ErrNotRaw));
  EXPECT_EQ(e2.Text(), "discovery: not a raw (port 9100) printer: P i");
  // The refusal still hands back the entry that was found, unchanged.
  EXPECT_EQ(f2, printer("i"));
  auto [f3, ok3, e3] = w.Identify(ctx, "r");
  EXPECT_FALSE(ok3);
  // A printer that cannot be reached is no error: the flag stays false and the entry keeps its old
  // fields.
  EXPECT_FALSE(e3);
  EXPECT_EQ(f3, raw);
}

// A ZPL printer on loopback that answers the host query.
std::unique_ptr<testpeers::TCPServer> zplPrinter() {
  // The read only waits for the first bytes of the query before answering; drain takes the rest.
  // It also keeps the handler from returning, which would close the connection, until the client
  // has closed its end.
  return std::make_unique<testpeers::TCPServer>([](net::Conn& c) {
    char buf[8];
    if (c.Read(std::span<char>(buf, sizeof buf)))
      (void)c.Write("\x02ZD420-203dpi,V84.20.18Z,8,8192KB\x03");
    testpeers::drain(c);
  });
}

Found rawAt(std::string key, int port) {
  Found f = printer(key, "raw9100");
  f.Host = "127.0.0.1";
  // Identify replaces a name only when it is empty or equal to the host, so this one makes the
  // renaming visible. Likewise the language "pdf" shows whether "zpl" was applied.
  f.Name = f.Host;
  f.Port = port;
  f.Lang = "pdf";
  return f;
}

TEST(WatcherTest, IdentifyRemembersTheZPLAnswerAcrossScans) {
  TW_PRIVATE_NETWORK();
  auto zpl = zplPrinter();
  ASSERT_TRUE(zpl->ok());
  std::vector<Found> result = {rawAt("r", zpl->port()), printer("i")};
  std::vector<Found> empty = {printer("i")};
  // Every scan here succeeds, so n runs level with the watcher's own count of productive scans.
  int n = 0;
  Watcher w(Options{}, [&](const base::Context&, const Options&) {
    n++;
    // Present in scan 1 and 2, missing from scans 3 to 8, back in scan 9.
    return base::Result<std::vector<Found>>(n <= 2 || n >= 9 ? result : empty);
  });
  std::vector<std::string> fresh;
  w.OnNew = [&](const std::vector<Found>& fs) {
    for (const auto& f : fs) fresh.push_back(f.Key);
  };
  (void)w.Rescan(base::Context::Background());
  auto [f, ok, err] = w.Identify(base::Context::Background(), "r");
  EXPECT_FALSE(err);
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.Name, "Zebra ZD420-203dpi");
  EXPECT_EQ(f.Make, "Zebra");
  EXPECT_EQ(f.Model, "ZD420-203dpi");
  EXPECT_EQ(f.Lang, "zpl");
  // Identify changed the stored list in place; no new scan was needed.
  EXPECT_EQ(w.Latest()[0], f);

  auto [fs2, err2] = w.Rescan(base::Context::Background());  // scan 2: applied again
  ASSERT_EQ(fs2.size(), 2u);
  EXPECT_EQ(fs2[0].Name, "Zebra ZD420-203dpi");
  EXPECT_EQ(fs2[0].Lang, "zpl");

  for (int i = 3; i <= 9; i++) (void)w.Rescan(base::Context::Background());
  // Missing from six productive scans: forgotten, reported again, named by
  // its host again until identified anew.
  EXPECT_EQ(fresh, (std::vector<std::string>{"r", "i", "r"}));
  // The scan function hands out the same raw entry each time, so the old name shows that the
  // remembered answer is gone.
  EXPECT_EQ(w.Latest()[0].Name, "127.0.0.1");
  EXPECT_EQ(w.Latest()[0].Lang, "pdf");
}

TEST(WatcherTest, IdentifyKeepsAtMost256Answers) {
  TW_PRIVATE_NETWORK();
  auto zpl = zplPrinter();
  ASSERT_TRUE(zpl->ok());
  std::vector<Found> result;
  // Keys k1000 to k1255 fill the 256 places, and k1256 finds the map full. All of them point at
  // the same peer, which answers each connection separately.
  for (int i = 0; i < 257; i++)
    result.push_back(rawAt("k" + std::to_string(1000 + i), zpl->port()));
  Watcher w(Options{}, [&](const base::Context&, const Options&) {
    return base::Result<std::vector<Found>>(result);
  });
  (void)w.Rescan(base::Context::Background());
  for (int i = 0; i < 257; i++) {
    auto [f, ok, err] = w.Identify(base::Context::Background(), result[i].Key);
    ASSERT_TRUE(ok) << i;
  }
  auto latest = w.Latest();
  EXPECT_EQ(latest[256].Lang, "zpl");  // the 257th still updated the list
  // The new scan brings every entry back as "pdf"; only remembered keys are turned into "zpl"
  // again.
  auto [fs, err] = w.Rescan(base::Context::Background());
  EXPECT_EQ(fs[255].Lang, "zpl");
  EXPECT_EQ(fs[256].Lang, "pdf");  // but was not remembered
  // A remembered key is always updated.
  auto [f, ok, e] = w.Identify(base::Context::Background(), result[0].Key);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace tarnwick::discovery
