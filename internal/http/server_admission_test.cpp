// Who gets a place: connections that wait hold none, a request over its
// client's share or over the server's places waits for one, and the
// connection limits close the longest waiting connection first.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/io.h"
#include "internal/http/server.h"
#include "internal/http/test_server.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

// "/hold" stays in the handler until Release (or its request ends), "/slow"
// until its body has come; any other path is answered at once. Each answer
// is the path.
class Gate {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, ServerRequest& r) {
      if (r.url.path == "/hold") {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        // The request's end is not signalled here: look at it now and then.
        while (!open_ && !r.Context().Done()) cv_.wait_for(lock, 10ms);
        --held_;
      }
      if (r.url.path == "/slow") (void)base::io::ReadAll(*r.body);
      (void)w.Write(r.url.path);
    };
  }
  // Waits until n requests are held; false when that does not happen soon.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return held_ == n; });
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { Release(); }

 private:
  std::mutex mu_;  // guards held_, open_
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

// The server gives a place back just after the answer has gone out.
bool PlacesComeTo(Server& s, int n) {
  for (int i = 0; i < 200; ++i) {
    if (s.PlacesInUse() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void ExpectAnswered(RawClient& c, std::string_view path) {
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << path << ": no answer (" << c.LastError().Text() << ")";
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, path);
}

TEST(ServerAdmissionTest, WaitingConnectionsHoldNoPlace) {
  ServerOptions o;
  o.maxPlaces = 2;
  o.maxPlacesPerClient = 2;
  Gate gate;
  ServerFixture srv(gate.handler(), o);

  // Silent connections, one with half a head, and two kept alive after an
  // answer: five connections on a server of two places.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(std::make_unique<RawClient>(srv.addr()));
  waiting.push_back(std::make_unique<RawClient>(srv.addr()));
  ASSERT_TRUE(waiting.back()->Send("GET /half HTTP/1.1\r\nHost: te"));
  for (int i = 0; i < 2; ++i) {
    auto& c = waiting.emplace_back(std::make_unique<RawClient>(srv.addr()));
    ASSERT_TRUE(c->Send(Get("/kept")));
    ExpectAnswered(*c, "/kept");
  }
  EXPECT_TRUE(PlacesComeTo(srv.server(), 0));

  RawClient fresh(srv.addr());
  ASSERT_TRUE(fresh.Send(Get("/fresh")));
  ExpectAnswered(fresh, "/fresh");
  // And a kept connection is served again as well.
  ASSERT_TRUE(waiting.back()->Send(Get("/again")));
  ExpectAnswered(*waiting.back(), "/again");
  EXPECT_EQ(srv.server().OpenConns(), 6u);
}

TEST(ServerAdmissionTest, RequestBeyondThePlacesWaitsForOne) {
  struct Case {
    const char* name;
    int places, perClient;
    const char* blocked;  // the client of the request that must wait
    const char* free;     // a client whose request goes through meanwhile, or none
  };
  const Case cases[] = {
      // The client holds its share: its next request waits, others go on.
      {"over the client's share", 8, 2, "127.0.0.2", "127.0.0.3"},
      // Every place is taken: any client's request waits.
      {"over the server's places", 2, 0, "127.0.0.3", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.maxPlaces = tc.places;
    o.maxPlacesPerClient = tc.perClient;
    Gate gate;
    ServerFixture srv(gate.handler(), o);

    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < 2; ++i) {
      auto& c = holders.emplace_back(std::make_unique<RawClient>(srv.addr(), "127.0.0.2"));
      ASSERT_TRUE(c->Send(Get("/hold")));
    }
    ASSERT_TRUE(gate.WaitHeld(2));
    EXPECT_EQ(srv.server().PlacesInUse(), 2);

    RawClient waits(srv.addr(), tc.blocked);
    ASSERT_TRUE(waits.Send(Get("/hold")));
    EXPECT_TRUE(waits.Quiet(300ms)) << "the request was neither held back nor kept open";
    EXPECT_EQ(gate.Held(), 2);
    if (tc.free != nullptr) {
      RawClient other(srv.addr(), tc.free);
      ASSERT_TRUE(other.Send(Get("/other")));
      ExpectAnswered(other, "/other");
    }

    gate.Release();
    for (auto& c : holders) ExpectAnswered(*c, "/hold");
    ExpectAnswered(waits, "/hold");
    EXPECT_TRUE(PlacesComeTo(srv.server(), 0));
  }
}

TEST(ServerAdmissionTest, WaitersAreServedInTurnWithinTheirShares) {
  // Two places, one a client: a flood client holds one and queues three
  // requests ahead of another client's one; the place given back next goes
  // to the other client, not to the flood.
  ServerOptions o;
  o.maxPlaces = 2;
  o.maxPlacesPerClient = 1;
  Gate gate;
  ServerFixture srv(gate.handler(), o);
  RawClient holder(srv.addr(), "127.0.0.9");
  ASSERT_TRUE(holder.Send("POST /slow HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\n\r\n"));
  ASSERT_TRUE(PlacesComeTo(srv.server(), 1));
  RawClient first(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(first.Send(Get("/hold")));
  ASSERT_TRUE(gate.WaitHeld(1));
  EXPECT_EQ(srv.server().PlacesInUse(), 2);
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 3; ++i) {
    auto& c = flood.emplace_back(std::make_unique<RawClient>(srv.addr(), "127.0.0.2"));
    ASSERT_TRUE(c->Send(Get("/flood")));
  }
  std::this_thread::sleep_for(100ms);  // the flood's heads arrive first
  RawClient phone(srv.addr(), "127.0.0.3");
  ASSERT_TRUE(phone.Send(Get("/phone")));
  EXPECT_TRUE(phone.Quiet(200ms));
  ASSERT_TRUE(holder.Send("x"));
  ExpectAnswered(holder, "/slow");
  ExpectAnswered(phone, "/phone");
  EXPECT_TRUE(flood[0]->Quiet(100ms));
  gate.Release();
  ExpectAnswered(first, "/hold");
  for (auto& c : flood) ExpectAnswered(*c, "/flood");
}

TEST(ServerAdmissionTest, ConnectionOverTheClientCapIsClosed) {
  ServerOptions o;
  o.maxConnsPerClient = 2;
  Gate gate;
  ServerFixture srv(gate.handler(), o);
  RawClient a(srv.addr(), "127.0.0.2"), b(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(a.Send(Get("/a")));
  ExpectAnswered(a, "/a");
  RawClient over(srv.addr(), "127.0.0.2");
  EXPECT_TRUE(over.ServerClosed(2s));
  RawClient other(srv.addr(), "127.0.0.3");
  ASSERT_TRUE(other.Send(Get("/other")));
  ExpectAnswered(other, "/other");
  // A closed connection gives its client's room back.
  (void)b.conn().Close();
  ASSERT_TRUE(srv.WaitLog("over its connection cap"));
  for (int i = 0; i < 50 && srv.server().OpenConns() > 2; ++i) std::this_thread::sleep_for(10ms);
  RawClient again(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(again.Send(Get("/again")));
  ExpectAnswered(again, "/again");
}

TEST(ServerAdmissionTest, AtTheConnectionCapTheLongestWaitingGoesFirst) {
  ServerOptions o;
  o.maxConns = 3;
  Gate gate;
  ServerFixture srv(gate.handler(), o);
  RawClient oldest(srv.addr());
  for (int i = 0; i < 50 && srv.server().OpenConns() < 1; ++i) std::this_thread::sleep_for(10ms);
  RawClient busy(srv.addr());
  ASSERT_TRUE(busy.Send(Get("/hold")));
  ASSERT_TRUE(gate.WaitHeld(1));
  RawClient kept(srv.addr());
  ASSERT_TRUE(kept.Send(Get("/kept")));
  ExpectAnswered(kept, "/kept");

  // A fourth: the silent connection, older than the kept one, is closed.
  RawClient fourth(srv.addr());
  EXPECT_TRUE(oldest.ServerClosed(2s));
  ASSERT_TRUE(fourth.Send(Get("/fourth")));
  ExpectAnswered(fourth, "/fourth");
  // A fifth closes the kept connection next (idle longer than the fourth);
  // the request being served is never closed for room.
  RawClient fifth(srv.addr());
  EXPECT_TRUE(kept.ServerClosed(2s));
  EXPECT_EQ(gate.Held(), 1);
  gate.Release();
  ExpectAnswered(busy, "/hold");
}

// A connection that came a moment ago (a phone in its handshake) has had
// no time to send its request: at the cap it is closed only after the
// requests that wait for a place, a silent connection of long before it.
TEST(ServerAdmissionTest, AtTheConnectionCapAFreshConnectionGoesAfterTheWaitingRequests) {
  ServerOptions o;
  o.maxConns = 4;
  o.maxPlaces = 1;
  Gate gate;
  ServerFixture srv(gate.handler(), o);
  RawClient busy(srv.addr());
  ASSERT_TRUE(busy.Send(Get("/hold")));
  ASSERT_TRUE(gate.WaitHeld(1));
  RawClient silent(srv.addr(), "127.0.0.3");
  RawClient waiter(srv.addr(), "127.0.0.4");
  ASSERT_TRUE(waiter.Send(Get("/waiter")));
  std::this_thread::sleep_for(1200ms);
  RawClient phone(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(Eventually([&] { return srv.server().OpenConns() == 4; }));
  // A fifth: the silent connection, old now, goes first.
  RawClient fifth(srv.addr(), "127.0.0.5");
  EXPECT_TRUE(silent.ServerClosed(2s));
  // A sixth: the waiting request, before the two fresh ones.
  RawClient sixth(srv.addr(), "127.0.0.6");
  EXPECT_TRUE(waiter.ServerClosed(2s));
  ASSERT_TRUE(phone.Send(Get("/phone")));
  gate.Release();
  ExpectAnswered(busy, "/hold");
  ExpectAnswered(phone, "/phone");
}

TEST(ServerAdmissionTest, WaitForAPlaceEndsWithTheRequestsReadTime) {
  ServerOptions o;
  o.maxPlaces = 1;
  o.readTimeout = 300ms;
  Gate gate;
  ServerFixture srv(gate.handler(), o);
  RawClient holder(srv.addr());
  ASSERT_TRUE(holder.Send(Get("/hold")));
  ASSERT_TRUE(gate.WaitHeld(1));
  RawClient waits(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(waits.Send(Get("/waits")));
  auto r = waits.ReadResponse();
  ASSERT_TRUE(r) << waits.LastError().Text();
  EXPECT_EQ(r->code, 503);
  EXPECT_EQ(r->header.Get("Retry-After"), "5");
  EXPECT_TRUE(waits.ServerClosed(3s));
  EXPECT_TRUE(srv.WaitLog("http: no place for a request from 127.0.0.2 in time; answered 503"));
  gate.Release();
  ExpectAnswered(holder, "/hold");
}

TEST(ServerAdmissionTest, CloseEndsARequestWaitingForAPlace) {
  ServerOptions o;
  o.maxPlaces = 1;
  Gate gate;
  auto srv = std::make_unique<ServerFixture>(gate.handler(), o);
  RawClient holder(srv->addr());
  ASSERT_TRUE(holder.Send(Get("/hold")));
  ASSERT_TRUE(gate.WaitHeld(1));
  RawClient waits(srv->addr());
  ASSERT_TRUE(waits.Send(Get("/waits")));
  EXPECT_TRUE(waits.Quiet(200ms));
  (void)srv->server().Close();
  EXPECT_TRUE(waits.ServerClosed(2s));
  srv.reset();  // joins every connection thread: none is left waiting
}

}  // namespace
}  // namespace tarnwick::http
