#include "internal/app/listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/net/tcp.h"
#include "internal/testutil/log_capture.h"

namespace tarnwick::app {
namespace {

TEST(NotifyListenerTest, ClosedFiresOnceAfterTheInnerClose) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::shared_ptr<net::Listener> inner = std::move(*ln);
  auto n = notifyOnClose(inner);
  EXPECT_EQ(n->Addr(), inner->Addr());
  EXPECT_FALSE(n->closed().Done());
  EXPECT_TRUE(n->Close());
  EXPECT_TRUE(n->closed().Done());
  (void)n->Close();  // a second close is harmless and fires nothing new
  EXPECT_TRUE(n->closed().Done());
  auto c = inner->Accept();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrClosed));
}

TEST(LimitConnsTest, ExtraConnectionWaitsForAFreeSlot) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::shared_ptr<net::Listener> inner = std::move(*ln);
  auto limited = limitConns(inner, 2);
  std::vector<std::unique_ptr<net::Conn>> clients;
  for (int i = 0; i < 3; i++) {
    auto c = net::Dial(base::Context::Background(), inner->Addr());
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  auto a = limited->Accept();
  auto b = limited->Accept();
  ASSERT_TRUE(a && b);
  std::atomic<bool> third{false};
  std::unique_ptr<net::Conn> c3;
  std::thread t([&] {
    auto c = limited->Accept();
    if (c) c3 = std::move(*c);
    third = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third.load()) << "a third connection was accepted past the limit";
  (void)(*a)->Close();
  t.join();
  EXPECT_TRUE(third.load());
  ASSERT_NE(c3, nullptr);
  // A connection destroyed without Close frees its slot as well.
  b->reset();
  auto c = net::Dial(base::Context::Background(), inner->Addr());
  ASSERT_TRUE(c);
  auto d = limited->Accept();
  EXPECT_TRUE(d);
}

TEST(LimitConnsTest, CloseEndsAnAcceptWaitingForASlot) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::shared_ptr<net::Listener> inner = std::move(*ln);
  auto limited = limitConns(inner, 1);
  auto c = net::Dial(base::Context::Background(), inner->Addr());
  ASSERT_TRUE(c);
  auto a = limited->Accept();
  ASSERT_TRUE(a);
  base::Error got;
  std::thread t([&] {
    auto r = limited->Accept();
    if (!r) got = r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)limited->Close();
  t.join();
  EXPECT_TRUE(base::Is(got, base::ErrClosed)) << got.Text();
}

TEST(SlogWriterTest, OneTrimmedRecordPerWrite) {
  testutil::LogCapture logs;
  slogWriter w(base::log::Level::kDebug);
  EXPECT_TRUE(w.Write("  TLS handshake error from 127.0.0.1:5: EOF\n"));
  EXPECT_TRUE(w.Write(""));
  auto recs = logs->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, base::log::Level::kDebug);
  EXPECT_EQ(recs[0].msg, "http: TLS handshake error from 127.0.0.1:5: EOF");
  EXPECT_TRUE(recs[0].attrs.empty());
  EXPECT_EQ(recs[1].msg, "http: ");
}

}  // namespace
}  // namespace tarnwick::app
