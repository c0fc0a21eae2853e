// The real executable under cheap connection floods, inside a private
// network namespace: clients that open connections and stay silent, or send
// half a request, must not keep a phone or the health check waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/tarnwick/test_flood.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

// serve with its admin side on a free port and its public side on 8443.
struct Served {
  explicit Served(const std::string& dir)
      : admin(testutil::FreePort()),
        srv(dir, {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"}) {}
  bool Up() { return servedUp(srv, kPublicPort, kName, kAsset); }
  int admin;
  ServeProcess srv;
};

TEST(ServeFloodTest, PhoneIsAnsweredWhileFortyAddressesHoldSilentConnections) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-flood");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();

  SilentFlood flood(kPublicPort, 40, 8);
  waitTakenIn(s.srv.proc().pid());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto began = std::chrono::steady_clock::now();
    Phone phone("127.0.0.2", kPublicPort, kName, 2s);
    ASSERT_EQ(phone.Err(), "") << "the phone's connection was not taken in";
    std::string head = phone.Get(kAsset, 2s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << phone.Err() << head;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    std::this_thread::sleep_for(100ms);
  }
}

// A burst of silent connections, more than serve keeps open, from forty
// addresses: a phone that asks from the first moment of it on, on a fresh
// connection each time, is answered every time, not only once the burst is
// taken in.
TEST(ServeFloodTest, PhoneIsAnsweredFromTheStartOfABurstOverTheConnectionCap) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-flood");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();

  // Under AddressSanitizer the server takes in the burst several times
  // slower, with CI's other tests beside it: the bound shows only that the
  // phone is answered at all; the release build holds it to 5 s.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kLimit = 20s;
#else
  constexpr auto kLimit = 5s;
#endif
  SilentFlood flood(kPublicPort, 40, 24);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Phone phone("127.0.0.2", kPublicPort, kName, kLimit);
    ASSERT_EQ(phone.Err(), "") << "the phone's connection was not taken in";
    std::string head = phone.Get(kAsset, kLimit);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << phone.Err() << head;
    std::this_thread::sleep_for(200ms);
  }
}

TEST(ServeFloodTest, KeptConnectionsOfOneAddressLeaveRoomForItsNextOne) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-flood");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();

  // Phones behind one address, each connection kept alive after its answer.
  std::vector<std::unique_ptr<Phone>> kept;
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    auto& p = kept.emplace_back(std::make_unique<Phone>("127.0.0.3", kPublicPort, kName, 2s));
    ASSERT_EQ(p->Err(), "");
    std::string head = p->Get(kAsset, 2s);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << p->Err() << head;
  }
  // Every one of them is still open and served again.
  for (auto& p : kept) EXPECT_TRUE(p->Get(kAsset, 2s).starts_with("HTTP/1.1 200 ")) << p->Err();
}

TEST(ServeFloodTest, HealthIsAnsweredWhileTheAdminSideHoldsHalfSentRequests) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-flood");
  Served s(dir.path());
  ASSERT_TRUE(s.srv.WaitFor("msg=\"tarnwick: serving\"")) << s.srv.Log();

  // One LAN host: half of its requests stop inside the head, the other half
  // inside a form body that the handler waits for.
  std::vector<int> half;
  for (int i = 0; i < 200; ++i) {
    int fd = testutil::ConnectFrom("127.0.0.4", s.admin);
    ASSERT_GE(fd, 0);
    half.push_back(fd);
    std::string part = i % 2 == 0 ? "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: half"
                                  : "POST /setup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Cookie: tw_pre=0123456789abcdef0123456789abcdef\r\n"
                                    "Content-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: 1000\r\n\r\npassword=";
    ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  waitTakenIn(s.srv.proc().pid());  // the server has read what was sent

  // Answered at all is the point (the holders would stand for minutes); a
  // loaded sanitizer build may take more than a second.
  auto curl = testutil::RunProcess({"curl", "-s", "--max-time", "5", "-o", "/dev/null", "-w",
                                    "%{http_code}", "http://" + adminArg(s.admin) + "/healthz"});
  EXPECT_EQ(curl.out, "200") << "no answer within 5 s" << s.srv.Log();
  auto hc = testutil::RunProcess({TW_TARNWICK_EXE, "healthcheck", "--addr", adminArg(s.admin)});
  EXPECT_EQ(hc.exitCode, 0) << hc.out;
  EXPECT_EQ(hc.out, "ok 2.2.0\n");
  for (int fd : half) ::close(fd);
}

TEST(ServeFloodTest, MemoryComesBackAfterFloodsOfLargeHeads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not measured under AddressSanitizer, whose quarantine "
                  "keeps what is freed";
#endif
  TW_PRIVATE_NETWORK();
  // A head of 6,000 header lines, about 170 KB.
  std::string head = std::string("GET ") + kAsset + " HTTP/1.1\r\nHost: " + kName + "\r\n";
  for (int i = 0; i < 6000; ++i) head += "X-Filler-" + std::to_string(i) + ": abcdefghijkl\r\n";
  head += "\r\n";
  struct Case {
    const char* name;
    bool keep;  // the last flood's connections stay open, idle, after their answers
  };
  const Case cases[] = {{"floods that hang up after their answers", false},
                        {"floods whose connections stay open", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir dir("tw-flood");
    Served s(dir.path());
    ASSERT_TRUE(s.Up()) << s.srv.Log();
    const int pid = s.srv.proc().pid();
    waitTakenIn(pid);
    const int64_t before = rssKiBOf(pid);
    ASSERT_GT(before, 0);
    std::mutex mu;  // guards peak and open
    int64_t peak = before;
    std::vector<std::unique_ptr<net::TLSConn>> open;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      open.clear();  // the last flood's connections hang up
      // 240 connections, 8 from each of 30 addresses (a client's share of
      // places): each sends its head at once and reads the start of its
      // answer.
      std::vector<std::thread> clients;
      std::atomic<int> answered{0};
      for (int a = 0; a < 30; ++a)
        clients.emplace_back([&, from = "127.0.0." + std::to_string(50 + a)] {
          std::vector<std::unique_ptr<net::TLSConn>> conns;
          for (int i = 0; i < 8; ++i)
            if (auto c = dialTLS(from, kPublicPort, kName, 10s)) conns.push_back(std::move(c));
          for (auto& c : conns) {
            (void)c->SetDeadline(std::chrono::steady_clock::now() + 20s);
            (void)c->Write(head);
          }
          char b[64];
          for (auto& c : conns)
            if (c->Read(b)) ++answered;
          int64_t rss = rssKiBOf(pid);
          std::lock_guard lock(mu);
          peak = std::max(peak, rss);
          if (tc.keep)
            for (auto& c : conns) open.push_back(std::move(c));
        });
      for (auto& t : clients) t.join();
      EXPECT_GE(answered.load(), 200);
    }
    // Within 30 s of the last flood its memory is given back.
    int64_t after = rssKiBOf(pid);
    for (auto end = std::chrono::steady_clock::now() + 30s;
         after - before > 25 * 1024 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(200ms);
      after = rssKiBOf(pid);
    }
    EXPECT_LE(after - before, 25 * 1024)
        << "KiB before " << before << ", at the peak " << peak << ", 30 s after " << after;
    open.clear();
  }
}

}  // namespace
}  // namespace tarnwick::cmd
