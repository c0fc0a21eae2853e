/*
 * Drives real loopback sockets and socketpairs to check what the connections and listeners
 * deliver: bytes, end of stream, deadlines and the identity of errors. Where a blocked call has to
 * be woken, the main thread blocks in it while a helper thread sleeps 50 ms and then closes the
 * object or moves its deadline, so these tests lean on timing. The two tests of a Dial that hangs
 * build a raw listener that accepts nothing and dial it until a connect stalls.
 */
#include "internal/net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/net/addr.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

// Deadlines are absolute points on the steady clock, so a negative d gives one that has already
// passed.
base::MonoTime In(base::Duration d) { return std::chrono::steady_clock::now() + d; }

// Reads the port back from the bound address, which is how a test that listened on port 0 learns
// what the system picked.
std::string PortOf(const Listener& ln) { return SplitHostPort(ln.Addr()).value().second; }

TEST(TCPTest, EchoOverLoopback) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::thread server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    char buf[64];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE((*c)->Write(std::string_view(buf, *n)));
  });
  auto c = Dial(base::Context::Background(), (*ln)->Addr());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), (*ln)->Addr());
  ASSERT_TRUE((*c)->Write("hello"));
  char buf[64];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "hello");
  // The server's connection is destroyed when its lambda returns, which ends the stream; the Read
  // below therefore gets ErrEOF instead of waiting for more.
  server.join();
  auto eof = (*c)->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF));
}

TEST(TCPTest, WildcardListensOnBothFamilies) {
  auto ln = Listen(":0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::string port = PortOf(**ln);
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    std::thread server([&] {
      auto c = (*ln)->Accept();
      ASSERT_TRUE(c);
      auto remote = SplitHostPort((*c)->RemoteAddr());
      ASSERT_TRUE(remote);
      // An IPv4 client of the dual-stack socket shows as IPv4.
      EXPECT_EQ(remote->first, host);
    });
    auto c = Dial(base::Context::Background(), JoinHostPort(host, port));
    ASSERT_TRUE(c) << c.error().Text();
    // Joined within the round because the lambda refers to host, which is gone when the round
    // ends.
    server.join();
  }
}

TEST(TCPTest, ListenOnTakenPortFails) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The first listener is still open here. SO_REUSEADDR lets a port be taken over from lingering
  // connections, not from a live listener.
  auto again = Listen((*ln)->Addr());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("address already in use"), std::string::npos)
      << again.error().Text();
}

TEST(TCPTest, DialRefused) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Copied out before the listener is destroyed. Listening and closing again yields a port that
  // very likely has nobody on it, so the connect is refused at once.
  std::string addr = (*ln)->Addr();
  EXPECT_TRUE((*ln)->Close());
  ln->reset();
  auto c = Dial(base::Context::Background(), addr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrConnRefused)) << c.error().Text();
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(TCPTest, ReadDeadlineExpires) {
  auto p = Pipe();
  ASSERT_TRUE(p);
  auto& [a, b] = *p;
  ASSERT_TRUE(a->SetReadDeadline(In(50ms)));
  char buf[8];
  auto n = a->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error())) << n.error().Text();
  // Stays expired until moved; then reads again.
  EXPECT_FALSE(a->Read(buf));
  ASSERT_TRUE(a->SetReadDeadline(kNoDeadline));
  // Written before the last Read, which has no deadline any more and would otherwise block for
  // good.
  ASSERT_TRUE(b->Write("x"));
  EXPECT_TRUE(a->Read(buf));
}

// The Read starts with no deadline and is already waiting when one second in the past is set. It
// must notice the change while blocked, not just look at the deadline on entry.
TEST(TCPTest, DeadlineMovedFromAnotherThreadWakesRead) {
  auto p = Pipe();
  ASSERT_TRUE(p);
  auto& [a, b] = *p;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    (void)a->SetReadDeadline(In(-1s));
  });
  char buf[8];
  auto n = a->Read(buf);  // no deadline when it started
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error()));
}

TEST(TCPTest, CloseFromAnotherThreadUnblocksReadAndAccept) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Close ends the listening but not the object: l->Addr() is still read afterwards to listen on
  // the same port again.
  std::shared_ptr<Listener> l = std::move(*ln);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(l->Close());
  });
  auto c = l->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrClosed)) << c.error().Text();
  // The port is free again at once.
  auto again = Listen(l->Addr());
  EXPECT_TRUE(again) << again.error().Text();

  auto p = Pipe();
  ASSERT_TRUE(p);
  auto& [a, b] = *p;
  std::thread closer2([&] {
    std::this_thread::sleep_for(50ms);
    (void)a->Close();
  });
  char buf[8];
  auto n = a->Read(buf);
  closer2.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrClosed)) << n.error().Text();
  // The two ends see the same close differently: the side that closed gets ErrClosed, its peer an
  // ordinary ErrEOF.
  auto peer = b->Read(buf);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(base::Is(peer.error(), base::ErrEOF));
}

TEST(TCPTest, WriteDeadlineWhenPeerDoesNotRead) {
  auto p = Pipe();
  ASSERT_TRUE(p);
  auto& [a, b] = *p;
  ASSERT_TRUE(a->SetWriteDeadline(In(100ms)));
  // 8 << 20 is 8,388,608 bytes, meant to be far more than the socket buffers hold. Nobody reads
  // from b, so Write stalls part way until the 100 ms run out.
  std::string big(8 << 20, 'x');
  auto st = a->Write(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTimeout(st.error())) << st.error().Text();
}

TEST(TCPTest, DialHonoursContextDeadline) {
  // A listener whose backlog is full leaves further SYNs unanswered, so a
  // connect to it hangs until the context ends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  // The bind left the port at 0, so the number the system chose has to be read back before it can
  // be dialled.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<std::unique_ptr<Conn>> fillers;
  base::Error last;
  // How many connections fit a backlog of 0 is up to the system, so this dials up to 8 times,
  // keeps those that succeed and stops at the first failure.
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto c = Dial(ctx, addr);
    cancel();
    if (!c) {
      last = c.error();
      break;
    }
    fillers.push_back(std::move(*c));
  }
  ::close(fd);
  ASSERT_TRUE(last) << "the backlog never filled";
  // One error must answer to both identities, so callers may test for a timeout in general or for
  // the context's deadline.
  EXPECT_TRUE(base::Is(last, base::ErrTimeout)) << last.Text();
  EXPECT_TRUE(base::Is(last, base::ErrDeadlineExceeded)) << last.Text();
}

// The context's end reaches a pending Dial through a callback that touches
// the socket; Dial must not free the socket while that callback may still
// run. Another callback on the same context, registered first, holds the
// ending thread long enough for Dial to notice the deadline and return.
TEST(TCPTest, DialReturningAtItsDeadlineLeavesNoCallbackBehind) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<std::unique_ptr<Conn>> fillers;
  bool hung = false;
  for (int i = 0; i < 8 && !hung; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    // Shared with the callback by value, so the flag stays valid however late the callback runs.
    auto slowDone = std::make_shared<std::atomic<bool>>(false);
    // Registered before Dial adds its own callback. In the round that hangs, the context ends at
    // 200 ms and this one finishes at about 500 ms, holding back what comes after it.
    auto stopSlow = base::AfterFunc(ctx, [slowDone] {
      std::this_thread::sleep_for(300ms);
      *slowDone = true;
    });
    auto c = Dial(ctx, addr);
    if (!c) {
      hung = true;
      EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Text();
    } else {
      fillers.push_back(std::move(*c));
    }
    // Give the ending thread time to run every callback of this round.
    if (hung)
      while (!*slowDone) std::this_thread::sleep_for(5ms);
    // After a hang, this leaves time for callbacks queued behind the slow one. After a successful
    // dial, the slow callback is withdrawn well before 200 ms, and ahead of cancel(), which would
    // otherwise set it off.
    std::this_thread::sleep_for(50ms);
    (void)stopSlow();
    cancel();
  }
  ::close(fd);
  EXPECT_TRUE(hung) << "the backlog never filled";
}

TEST(TCPTest, DialCanceled) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Canceled before Dial is called, so the answer must be ErrCanceled whatever port 1 would have
  // replied.
  cancel();
  auto c = Dial(ctx, "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Text();
}

}  // namespace
}  // namespace tarnwick::net
