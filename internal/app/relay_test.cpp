// The relay runner's back-off and session listener, and relay mode's start
// when its certificate manager cannot be made.
#include "internal/app/relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/app/server.h"
#include "internal/net/tcp.h"
#include "internal/store/store.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

// Covers each step of the table, the first attempt past it and one far beyond, which must both
// stay at 60 s.
TEST(RelayBackoffTest, WaitsGrowToAMinuteWithAQuarterOfJitter) {
  struct Case {
    int attempt;
    base::Duration base;
  };
  for (Case c : {Case{0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 32s}, {6, 60s}, {40, 60s}}) {
    SCOPED_TRACE(c.attempt);
    // lo starts at the top of the range and hi at the bottom, so the draws pull them apart. For
    // the 1 s step the 200 draws lie within 1 to 1.25 s and must spread over more than 125 ms.
    base::Duration lo = c.base + c.base / 4, hi = c.base;
    for (int i = 0; i < 200; i++) {
      base::Duration d = relayBackoff(c.attempt);
      EXPECT_GE(d, c.base);
      EXPECT_LE(d, c.base + c.base / 4);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    // The jitter is spread, not a constant.
    EXPECT_GT(hi - lo, c.base / 8);
  }
}

// A listener over a queue the test fills.
class queueListener final : public net::Listener {
 public:
  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    // A close wins over connections still queued.
    if (closed_) return base::Fail(base::ErrClosed);
    auto c = std::move(q_.front());
    q_.erase(q_.begin());
    return c;
  }
  base::Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  std::string Addr() const override { return "tunnel:1"; }
  void Push(std::unique_ptr<net::Conn> c) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Lets a test see whether closing the session listener reached the tunnel's side.
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<net::Conn>> q_;
  bool closed_ = false;
};

// Goes through three moments: a stream handed over, a Close while Accept waits, and a stream that
// arrives after the Close.
TEST(SessionListenerTest, ClosingStopsTheHandOverButNotTheTunnel) {
  auto inner = std::make_shared<queueListener>();
  base::ThreadGroup tasks;
  auto made = newSessionListener(inner, tasks);
  ASSERT_TRUE(made) << made.error().Text();
  auto sl = *made;
  EXPECT_EQ(sl->Addr(), "tunnel:1");
  auto p = net::Pipe();
  ASSERT_TRUE(p);
  inner->Push(std::move(p->first));
  auto c = sl->Accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("x"));
  // The pause makes it likely that Accept is already blocked when Close comes. If Close is first,
  // Accept fails just the same, so the test does not depend on the timing.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)sl->Close();
  });
  auto after = sl->Accept();
  closer.join();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::ErrClosed)) << after.error().Text();
  EXPECT_FALSE(inner->closed()) << "the tunnel's listener was closed with the HTTP server's";
  // A connection the pump holds when the hand-over stops is closed.
  auto q = net::Pipe();
  ASSERT_TRUE(q);
  // The pump still waits in the inner Accept after the Close. It takes this connection, finds the
  // hand-over stopped, and closes it.
  inner->Push(std::move(q->first));
  char b;
  (void)q->second->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  // End of file at the other end proves the close; the read deadline keeps a connection left open
  // from hanging the test.
  auto r = q->second->Read(std::span<char>(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Text();
  (void)inner->Close();
  // Returns only if the pump has ended, so a pump that is stuck shows up here.
  tasks.Wait();
}

// The counterpart to the test above: here the inner listener ends and the session listener is
// never closed, so only the pump's last notification can wake Accept.
TEST(SessionListenerTest, TheEndOfTheTunnelEndsAccept) {
  auto inner = std::make_shared<queueListener>();
  base::ThreadGroup tasks;
  auto made = newSessionListener(inner, tasks);
  ASSERT_TRUE(made) << made.error().Text();
  auto sl = *made;
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    (void)inner->Close();
  });
  auto c = sl->Accept();
  ender.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrClosed));
  tasks.Wait();
}

TEST(RelayModeTest, AFailedCertificateSetUpIsRetriedWithTheBackoffAndShownOnTheCard) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-app-relay");
  std::filesystem::create_directories(dir.Join("data"));
  {
    // The inner scope releases this store before the server opens the same data folder.
    auto st = store::Open(dir.Join("data/tarnwick.db"));
    ASSERT_TRUE(st) << st.error().Text();
    // A relay host that no certificate can be made for.
    ASSERT_TRUE((*st)->SetSetting("access_mode", "relay"));
    // The port makes this an invalid domain for the certificate manager, so each set-up fails the
    // same way.
    ASSERT_TRUE((*st)->SetSetting("relay_host", "shop.relay.test:443"));
    ASSERT_TRUE((*st)->SetSetting("relay_token", "tok"));
  }
  testutil::LogCapture logs;
  Options opts;
  opts.AdminAddr = "127.0.0.1:0";
  opts.HTTPAddr = "127.0.0.1:0";
  // A local port picked as free, in place of the default relay address.
  opts.RelayAddr = "127.0.0.1:" + std::to_string(testutil::FreePort());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  server s(dir.Join("data"), opts, ctx);
  // Written by the run thread and read only after join.
  base::Status result;
  std::thread run([&] { result = s.run(); });
  // Polls for n records of msg for about 10 s. The third record is due after the first two waits,
  // 3 to 3.75 s together, plus the time the set-ups take.
  auto waitFor = [&](const std::string& msg, size_t n) {
    for (int i = 0; i < 1000; i++) {
      if (logs->With(msg).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(waitFor("app: TLS setup for relay mode failed; retrying", 3));
  auto recs = logs->With("app: TLS setup for relay mode failed; retrying");
  EXPECT_EQ(recs[0].Get("host"), "shop.relay.test:443");
  auto status = s.tlsStatus();
  // With no relay certificate, the status names the self-signed one, and the set-up error stands
  // beside it.
  EXPECT_EQ(status.issuer, "self-signed");
  ASSERT_TRUE(status.err);
  EXPECT_TRUE(status.err.Text().starts_with("relay mode TLS setup failed (retrying in "))
      << status.err.Text();
  EXPECT_NE(status.err.Text().find("): tlsmgr: invalid domain"), std::string::npos)
      << status.err.Text();
  // The waits grow 1 s, 2 s, 4 s (each plus up to a quarter): the third
  // restart comes at least three seconds after the first.
  auto t1 = base::ParseDuration(recs[0].Get("in")), t2 = base::ParseDuration(recs[1].Get("in"));
  // The first wait must lie within 1 to 1.25 s and the second within 2 to 2.5 s, which shows that
  // the attempt count carries over between set-ups.
  ASSERT_TRUE(t1 && t2);
  EXPECT_GE(*t1, 1s);
  EXPECT_LE(*t1, 1250ms);
  EXPECT_GE(*t2, 2s);
  EXPECT_LE(*t2, 2500ms);
  EXPECT_TRUE(logs->With("app: relay mode").empty());
  // Ends run, which must return without an error although relay mode never came up.
  cancel();
  run.join();
  EXPECT_TRUE(result) << result.error().Text();
}

}  // namespace
}  // namespace tarnwick::app
