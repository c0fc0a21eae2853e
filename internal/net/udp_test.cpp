/*
 * Runs ListenUDP against real loopback sockets bound to port 0, so tests do not compete for fixed
 * ports. Addresses are taken from LocalAddr and from ReadFrom and fed back into WriteTo, which
 * checks that both directions of the address conversion agree. Read deadlines keep a lost datagram
 * from hanging the exchanges.
 */
#include "internal/net/udp.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/net/addr.h"
#include "internal/net/conn.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

TEST(UDPTest, DatagramsBothWaysOnLoopback) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto a = ListenUDP(JoinHostPort(host, "0"));
    auto b = ListenUDP(JoinHostPort(host, "0"));
    // If a is good, the failure can only be b's, so the message takes the error from whichever
    // listen failed.
    ASSERT_TRUE(a && b) << (a ? b.error().Text() : a.error().Text());
    ASSERT_TRUE((*a)->WriteTo("ping", (*b)->LocalAddr()));
    char buf[64];
    (void)(*b)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto got = (*b)->ReadFrom(buf);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(std::string_view(buf, got->first), "ping");
    EXPECT_EQ(got->second, (*a)->LocalAddr());
    ASSERT_TRUE((*b)->WriteTo("pong", got->second));
    (void)(*a)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto back = (*a)->ReadFrom(buf);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string_view(buf, back->first), "pong");
  }
}

TEST(UDPTest, WildcardSocketAnswersIPv4Senders) {
  auto srv = ListenUDP(":0");
  ASSERT_TRUE(srv) << srv.error().Text();
  std::string port = SplitHostPort((*srv)->LocalAddr()).value().second;
  auto cli = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(cli);
  ASSERT_TRUE((*cli)->WriteTo("q", "127.0.0.1:" + port));
  char buf[16];
  (void)(*srv)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto got = (*srv)->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, (*cli)->LocalAddr());
  EXPECT_TRUE((*srv)->WriteTo("a", got->second));
}

TEST(UDPTest, DeadlineAndClose) {
  auto c = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(c);
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char buf[8];
  auto r = (*c)->ReadFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
  (void)(*c)->SetReadDeadline(kNoDeadline);
  // The main thread has no deadline left by now, so only this Close can end its read.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*c)->Close();
  });
  auto r2 = (*c)->ReadFrom(buf);
  // Joined before the assertion, because a fatal failure returns early and destroying a joinable
  // thread terminates the program.
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), base::ErrClosed));
}

}  // namespace
}  // namespace tarnwick::net
