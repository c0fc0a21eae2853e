/*
 * Checks the close signal over a real loopback listener, and the log writer through captured
 * records.
 */
#include "internal/app/listeners.h"

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "internal/testutil/log_capture.h"

namespace tarnwick::app {
namespace {

TEST(NotifyListenerTest, ClosedFiresOnceAfterTheInnerClose) {
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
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
  // Asks the wrapped listener directly, which shows that Close reached it and did not merely fire
  // the signal.
  auto c = inner->Accept();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrClosed));
}

TEST(SlogWriterTest, OneTrimmedRecordPerWrite) {
  testutil::LogCapture logs;
  slogWriter w(base::log::Level::kDebug);
  EXPECT_TRUE(w.Write("  TLS handshake error from 127.0.0.1:5: EOF\n"));
  // An empty write still makes a record, holding just the prefix.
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
