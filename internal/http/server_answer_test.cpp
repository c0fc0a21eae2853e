// Clients that do not take their answers: an answer must keep a pace, a
// holder stalled writing makes room for a waiting request, a whole answer
// is written without a place, and a request named as needing none is
// served while every place is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/test_server.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

// A connection from a loopback address with a receive buffer of 4 KiB, so
// that what it does not read stops the server's writes soon.
std::unique_ptr<net::Conn> SmallWindow(const std::string& addr, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int size = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(net::SplitHostPort(addr)->second)));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto c = net::NewTCPConn(fd);
  (void)c->SetDeadline(In(20s));
  return c;
}

constexpr size_t kBig = 8 << 20;

// A request after which the server closes the connection.
std::string LastGet(std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n", path);
}

// "/stream" writes kBig bytes in 64 KiB pieces without a length; "/whole"
// declares kBig and writes it at once; "/hold" stays until released; any
// other path is answered with itself.
class Site {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, ServerRequest& r) {
      if (r.url.path == "/stream") {
        std::string piece(64 << 10, 's');
        for (size_t sent = 0; sent < kBig; sent += piece.size())
          if (!w.Write(piece)) return;
        return;
      }
      if (r.url.path == "/whole") {
        w.Headers().Set("Content-Length", std::to_string(kBig));
        (void)w.Write(std::string(kBig, 'w'));
        return;
      }
      if (r.url.path == "/hold") {
        ++held_;
        while (!open_ && !r.Context().Done()) std::this_thread::sleep_for(5ms);
      }
      (void)w.Write(r.url.path);
    };
  }
  bool WaitHeld(int n) {
    return Eventually([&] { return held_ == n; });
  }
  void Release() { open_ = true; }
  ~Site() { Release(); }

 private:
  std::atomic<int> held_{0};
  std::atomic<bool> open_{false};
};

// Reads from c until EOF, an error or stop, at most rate bytes a second
// (0: as fast as it comes); the bytes read.
size_t ReadAt(net::Conn& c, size_t rate, const std::function<bool()>& stop = nullptr) {
  char buf[4096];
  size_t total = 0;
  while (!stop || !stop()) {
    auto n = c.Read(std::span<char>(buf, rate > 0 ? 1024 : sizeof buf));
    if (!n) break;
    total += *n;
    if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(*n * 1'000'000 / rate));
  }
  return total;
}

TEST(ServerAnswerTest, AnAnswerMustKeepItsPace) {
  struct Case {
    const char* name;
    bool reads;
    size_t rate;  // how fast the client reads; 0: at once
    bool cut;
  };
  const Case cases[] = {
      {"a client that never reads", false, 0, true},
      {"a client that reads below the rate", true, 10'000, true},
      {"a client that reads at once", true, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o = PaceOptions(0, 2s, 1s, 50'000);
    Site site;
    ServerFixture srv(site.handler(), o);
    auto c = SmallWindow(srv.addr(), "127.0.0.2");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write(LastGet("/stream")));
    // A client cut off reads no further than that: what the kernel still
    // holds for it does not matter.
    size_t got =
        tc.reads ? ReadAt(*c, tc.rate, [&] { return srv.WaitLog("taken too slowly", 0ms); }) : 0;
    if (tc.cut) {
      EXPECT_TRUE(srv.WaitLog("http: answer to 127.0.0.2:", 10s));
      EXPECT_LT(got, kBig);
      // Its thread is done: the connection is gone from the server.
      EXPECT_TRUE(Eventually([&] { return srv.server().OpenConns() == 0; }));
    } else {
      EXPECT_GT(got, kBig);  // the head and every byte of the body
      EXPECT_FALSE(srv.WaitLog("taken too slowly", 10ms));
    }
  }
}

TEST(ServerAnswerTest, AHolderStalledWritingMakesRoomForAWaitingRequest) {
  // Far beyond the test: only the shedding can free the place.
  ServerOptions o = PaceOptions(1, 1min, 1min, 500);
  o.placeWait = 5s;
  Site site;
  ServerFixture srv(site.handler(), o);
  auto stalled = SmallWindow(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Write(Get("/stream")));
  ASSERT_TRUE(Eventually([&] { return srv.server().PlacesInUse() == 1; }));
  RawClient phone(srv.addr(), "127.0.0.3");
  ASSERT_TRUE(phone.Send(Get("/phone")));
  auto r = phone.ReadResponse();
  ASSERT_TRUE(r) << phone.LastError().Text();
  EXPECT_EQ(r->body, "/phone");
  EXPECT_TRUE(srv.WaitLog("http: closed a request from 127.0.0.2 whose answer is not taken"));
  EXPECT_TRUE(Eventually([&] { return srv.server().OpenConns() == 1; }));
}

TEST(ServerAnswerTest, AWholeAnswerIsWrittenWithoutAPlace) {
  ServerOptions o = PaceOptions(1, 1min, 1min, 500);
  o.placeWait = 5s;
  Site site;
  ServerFixture srv(site.handler(), o);
  std::vector<std::unique_ptr<net::Conn>> readers;
  for (int i = 0; i < 3; ++i) {
    auto& c = readers.emplace_back(SmallWindow(srv.addr(), "127.0.0.2"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write(LastGet("/whole")));
  }
  // None of them takes its answer, and none holds the place.
  ASSERT_TRUE(Eventually([&] { return srv.server().OpenConns() == 3; }));
  RawClient phone(srv.addr(), "127.0.0.3");
  ASSERT_TRUE(phone.Send(Get("/hold")));
  ASSERT_TRUE(site.WaitHeld(1));
  EXPECT_EQ(srv.server().PlacesInUse(), 1);
  EXPECT_EQ(srv.server().OpenConns(), 4u);
  site.Release();
  auto r = phone.ReadResponse();
  ASSERT_TRUE(r) << phone.LastError().Text();
  EXPECT_EQ(r->body, "/hold");
  EXPECT_FALSE(srv.WaitLog("is not taken", 10ms));
  // The answers are whole still: a reader that begins now gets all of it.
  EXPECT_GT(ReadAt(*readers[0], 0), kBig);
}

TEST(ServerAnswerTest, ARequestThatNeedsNoPlaceIsServedWhileEveryPlaceIsTaken) {
  ServerOptions o;
  o.maxPlaces = 1;
  o.placeWait = 5s;
  o.needsNoPlace = [](const ServerRequest& r) { return r.url.path == "/healthz"; };
  Site site;
  ServerFixture srv(site.handler(), o);
  RawClient holder(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(holder.Send(Get("/hold")));
  ASSERT_TRUE(site.WaitHeld(1));
  RawClient other(srv.addr(), "127.0.0.3");
  ASSERT_TRUE(other.Send(Get("/other")));
  RawClient health(srv.addr(), "127.0.0.3");
  ASSERT_TRUE(health.Send(Get("/healthz")));
  auto r = health.ReadResponse();
  ASSERT_TRUE(r) << health.LastError().Text();
  EXPECT_EQ(r->body, "/healthz");
  // A kept connection asks again on its next request.
  ASSERT_TRUE(health.Send(Get("/healthz")));
  r = health.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/healthz");
  EXPECT_TRUE(other.Quiet(200ms));  // still waiting for the place
  EXPECT_EQ(srv.server().PlacesInUse(), 1);
  site.Release();
  r = other.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/other");
}

}  // namespace
}  // namespace tarnwick::http
