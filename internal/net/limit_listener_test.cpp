#include "internal/net/limit_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/net/addr.h"
#include "internal/net/tcp.h"
#include "internal/net/test_certs.h"
#include "internal/net/tls.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

// The host of the remote address: one client per loopback address.
std::string hostKey(const Conn& c) {
  auto hp = SplitHostPort(c.RemoteAddr());
  return hp ? hp->first : c.RemoteAddr();
}

using testutil::ConnectFrom;

int portOf(const Listener& ln) {
  auto hp = SplitHostPort(ln.Addr());
  return hp ? ParsePort(hp->second).value_or(0) : 0;
}

// Whether the peer closed fd (EOF or reset) within a few seconds.
bool closedByPeer(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  ssize_t n = ::recv(fd, &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(LimitPerClientTest, OverTheCapIsClosedAndOthersGoOn) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = portOf(**ln);
  std::shared_ptr<Listener> limited = LimitPerClient(std::move(*ln), 2, hostKey);
  int a1 = ConnectFrom("127.0.0.2", port);
  int a2 = ConnectFrom("127.0.0.2", port);
  int a3 = ConnectFrom("127.0.0.2", port);
  int b1 = ConnectFrom("127.0.0.3", port);
  ASSERT_TRUE(a1 >= 0 && a2 >= 0 && a3 >= 0 && b1 >= 0);

  auto s1 = limited->Accept();
  auto s2 = limited->Accept();
  ASSERT_TRUE(s1 && s2);
  // The third of 127.0.0.2 is closed on the way to the one of 127.0.0.3.
  auto s3 = limited->Accept();
  ASSERT_TRUE(s3);
  EXPECT_EQ(hostKey(**s3), "127.0.0.3");
  EXPECT_TRUE(closedByPeer(a3));

  // A closed or destroyed connection gives its client's place back.
  (void)(*s1)->Close();
  int a4 = ConnectFrom("127.0.0.2", port);
  auto s4 = limited->Accept();
  ASSERT_TRUE(s4);
  EXPECT_EQ(hostKey(**s4), "127.0.0.2");
  s2->reset();
  int a5 = ConnectFrom("127.0.0.2", port);
  auto s5 = limited->Accept();
  ASSERT_TRUE(s5);
  EXPECT_EQ(hostKey(**s5), "127.0.0.2");

  // Close ends a waiting Accept.
  std::thread t([&] { EXPECT_FALSE(limited->Accept()); });
  std::this_thread::sleep_for(50ms);
  (void)limited->Close();
  t.join();
  for (int fd : {a1, a2, a3, a4, a5, b1}) ::close(fd);
}

// One client holds a thousand idle connections to a TLS listener limited to
// 64 connections and 8 a client, as the public side is; another client's
// request is still answered, well before a single handshake time-out.
TEST(LimitPerClientTest, IdleFloodOfOneClientLeavesRoomForAnother) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1200)
    GTEST_SKIP() << "needs 1200 open files, the hard limit is " << rl.rlim_max;
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 4096 : rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  testing::PemPair ca = testing::MakeCert("Test Root", "", true);
  testing::PemPair leaf = testing::MakeCert("print.example", "IP:127.0.0.1", false, &ca);
  auto cert = Certificate::FromPEM(leaf.cert, leaf.key);
  ASSERT_TRUE(cert);
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(*cert);

  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = portOf(**ln);
  std::shared_ptr<Listener> served =
      TLSListener(LimitListener(LimitPerClient(std::move(*ln), 8, hostKey), 64), cfg);

  std::atomic<int> floodHeld{0}, floodMost{0};
  std::mutex mu;  // guards conns
  std::vector<std::thread> conns;
  std::thread acceptor([&] {
    for (;;) {
      auto c = served->Accept();
      if (!c) return;
      std::lock_guard lock(mu);
      conns.emplace_back([c = std::shared_ptr<Conn>(std::move(*c)), &floodHeld, &floodMost] {
        bool flood = hostKey(*c) == "127.0.0.2";
        if (flood) {
          int n = ++floodHeld;
          int most = floodMost.load();
          while (n > most && !floodMost.compare_exchange_weak(most, n)) {
          }
        }
        char buf[16];
        auto n = c->Read(buf);
        if (n) (void)c->Write("pong\n");
        (void)c->Close();
        if (flood) --floodHeld;
      });
    }
  });

  std::vector<int> flood;
  for (int i = 0; i < 1000; i++) {
    int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }

  int fd = ConnectFrom("127.0.0.3", port);
  ASSERT_GE(fd, 0);
  auto clientCfg = std::make_shared<TLSConfig>();
  clientCfg->insecureSkipVerify = true;
  auto tls = TLSClient(NewTCPConn(fd), clientCfg);
  // Without the per-client cap this waits for the flood's handshakes to time
  // out 64 at a time: minutes, not seconds.
  ASSERT_TRUE(tls->SetDeadline(std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(tls->Write("ping\n"));
  char buf[16];
  auto n = tls->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string_view(buf, *n), "pong\n");
  (void)tls->Close();

  EXPECT_LE(floodMost.load(), 8);
  for (int f : flood) ::close(f);
  (void)served->Close();
  acceptor.join();
  for (auto& t : conns) t.join();
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
}  // namespace tarnwick::net
