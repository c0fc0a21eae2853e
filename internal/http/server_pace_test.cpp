// Slow and silent clients: a body must keep a pace, an unread body is not
// waited for with a place, a request waits for a place only briefly and not
// after its client hung up, and the place holders that make no progress
// make room for a waiting request.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/io.h"
#include "internal/http/server.h"
#include "internal/http/server_internal.h"
#include "internal/http/test_server.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

std::string PostHead(std::string_view path, size_t length) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: test\r\nContent-Length: {}\r\n\r\n", path, length);
}

// "/read" reads its whole body and answers with its size, or with the
// read's error; "/hold" stays until released; any other path is answered
// at once without reading the body.
class Site {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, ServerRequest& r) {
      if (r.url.path == "/read") {
        auto all = base::io::ReadAll(*r.body);
        {
          std::lock_guard lock(mu_);
          lastErr_ = all ? base::Error() : all.error();
        }
        if (!all) {
          w.WriteHeader(400);
          (void)w.Write(all.error().Text());
          return;
        }
        (void)w.Write(std::to_string(all->size()));
        return;
      }
      if (r.url.path == "/hold") {
        ++held_;
        while (!open_ && !r.Context().Done()) std::this_thread::sleep_for(5ms);
      }
      (void)w.Write(r.url.path);
    };
  }
  base::Error LastErr() {
    std::lock_guard lock(mu_);
    return lastErr_;
  }
  bool WaitHeld(int n) {
    for (int i = 0; i < 500 && held_ < n; ++i) std::this_thread::sleep_for(10ms);
    return held_ == n;
  }
  void Release() { open_ = true; }
  ~Site() { Release(); }

 private:
  std::mutex mu_;  // guards lastErr_
  base::Error lastErr_;
  std::atomic<int> held_{0};
  std::atomic<bool> open_{false};
};

template <typename F>
bool Eventually(F f, base::Duration limit = 5s) {
  for (auto end = In(limit); std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(ServerPaceTest, ABodyBelowThePaceEndsItsConnection) {
  struct Case {
    const char* name;
    size_t piece;          // bytes sent at a time
    base::Duration every;  // between pieces
    size_t total;          // bytes the head announces
    bool accepted;
  };
  // Stall 500 ms, at least 2,000 bytes a second over 1 s of waiting.
  const Case cases[] = {
      {"a steady upload well above the rate", 400, 50ms, 12000, true},
      {"a body that stops after its first bytes", 10, 1h, 1000, false},
      {"a trickle that never stalls but stays below the rate", 10, 100ms, 1000, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.bodyStallTimeout = 500ms;
    o.bodyRateWindow = 1s;
    o.minBodyRate = 2000;
    o.maxPlaces = 4;
    Site site;
    ServerFixture srv(site.handler(), o);
    RawClient c(srv.addr());
    ASSERT_TRUE(c.Send(PostHead("/read", tc.total)));
    auto began = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (size_t sent = 0; sent < tc.total && !stop; sent += tc.piece) {
        if (!c.Send(std::string(std::min(tc.piece, tc.total - sent), 'x'))) return;
        for (auto next = std::chrono::steady_clock::now() + tc.every;
             !stop && std::chrono::steady_clock::now() < next;)
          std::this_thread::sleep_for(5ms);
      }
    });
    auto r = c.ReadResponse();
    stop = true;
    sender.join();
    ASSERT_TRUE(r) << c.LastError().Text();
    if (tc.accepted) {
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(r->body, std::to_string(tc.total));
      continue;
    }
    EXPECT_EQ(r->code, 400);
    EXPECT_TRUE(base::Is(site.LastErr(), ErrBodyTooSlow)) << site.LastErr().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_TRUE(c.ServerClosed(2s));
    EXPECT_TRUE(Eventually([&] { return srv.server().PlacesInUse() == 0; }));
    EXPECT_TRUE(srv.WaitLog("too slow; closing"));
  }
}

TEST(ServerPaceTest, AnUnreadBodyIsNotWaitedForWithAPlace) {
  ServerOptions o;
  o.maxPlaces = 1;
  Site site;
  ServerFixture srv(site.handler(), o);

  // The body that arrived with its head is dropped and the connection kept.
  RawClient kept(srv.addr());
  ASSERT_TRUE(kept.Send(PostHead("/answer", 5) + "hello" + Get("/next")));
  auto r = kept.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Connection"), "");
  r = kept.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/next");

  // A small body that follows its head a moment later is read after the
  // answer, and the connection kept.
  RawClient late(srv.addr());
  ASSERT_TRUE(late.Send(PostHead("/answer", 5)));
  r = late.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/answer");
  EXPECT_EQ(r->header.Get("Connection"), "");
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(late.Send("hello" + Get("/next")));
  r = late.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/next");

  // A body that does not come: the place is free at once while the client
  // still holds the connection open, and the connection ends soon after
  // the answer; a large one is not waited for at all.
  for (int64_t size : {int64_t{100000}, int64_t{1} << 20}) {
    SCOPED_TRACE(size);
    RawClient silent(srv.addr());
    ASSERT_TRUE(silent.Send(PostHead("/answer", size)));
    r = silent.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/answer");
    if (size > srv::Body::kMaxUnread) {
      EXPECT_EQ(r->header.Get("Connection"), "close");
    }
    EXPECT_TRUE(Eventually([&] { return srv.server().PlacesInUse() == 0; }, 300ms));
    RawClient other(srv.addr());
    ASSERT_TRUE(other.Send(Get("/other")));
    r = other.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/other");
    EXPECT_TRUE(silent.ServerClosed(3s));
  }
}

TEST(ServerPaceTest, AWaitingRequestIsAnswered503WhenItWaitsTooLongOrIsOneTooMany) {
  ServerOptions o;
  o.maxPlaces = 1;
  o.placeWait = 400ms;
  o.maxWaitingPerClient = 2;
  Site site;
  ServerFixture srv(site.handler(), o);
  RawClient holder(srv.addr());
  ASSERT_TRUE(holder.Send(Get("/hold")));
  ASSERT_TRUE(site.WaitHeld(1));

  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 2; ++i) {
    auto& c = waiting.emplace_back(std::make_unique<RawClient>(srv.addr(), "127.0.0.2"));
    ASSERT_TRUE(c->Send(Get("/wait")));
  }
  ASSERT_TRUE(waiting[0]->Quiet(100ms));
  // A third from the same client is turned away at once.
  RawClient third(srv.addr(), "127.0.0.2");
  ASSERT_TRUE(third.Send(Get("/third")));
  auto began = std::chrono::steady_clock::now();
  auto r = third.ReadResponse();
  ASSERT_TRUE(r) << third.LastError().Text();
  EXPECT_EQ(r->code, 503);
  EXPECT_EQ(r->header.Get("Retry-After"), "5");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms);
  // The two that wait are answered the same once their wait is over.
  for (auto& c : waiting) {
    r = c->ReadResponse();
    ASSERT_TRUE(r) << c->LastError().Text();
    EXPECT_EQ(r->code, 503);
    EXPECT_TRUE(c->ServerClosed(2s));
  }
  EXPECT_TRUE(srv.WaitLog("http: no place for a request from 127.0.0.2 in time; answered 503"));
  site.Release();
  r = holder.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/hold");
}

TEST(ServerPaceTest, AWaitingRequestWhoseClientHungUpIsLetGo) {
  ServerOptions o;
  o.maxPlaces = 1;
  Site site;
  ServerFixture srv(site.handler(), o);
  RawClient holder(srv.addr());
  ASSERT_TRUE(holder.Send(Get("/hold")));
  ASSERT_TRUE(site.WaitHeld(1));
  for (int i = 0; i < 20; ++i) {
    RawClient c(srv.addr(), "127.0.0.3");
    ASSERT_TRUE(c.Send(Get("/gone")));
  }  // each closes at once
  // Only the holder is left, long before any read time-out.
  EXPECT_TRUE(Eventually([&] { return srv.server().OpenConns() == 1; }, 2s))
      << srv.server().OpenConns();
  site.Release();
  auto r = holder.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/hold");
}

TEST(ServerPaceTest, TheConnectionCapClosesAWaitingRequestButNeverAServedOne) {
  ServerOptions o;
  o.maxPlaces = 1;
  o.maxConns = 2;
  Site site;
  ServerFixture srv(site.handler(), o);
  RawClient holder(srv.addr());
  ASSERT_TRUE(holder.Send(Get("/hold")));
  ASSERT_TRUE(site.WaitHeld(1));
  RawClient waits(srv.addr());
  ASSERT_TRUE(waits.Send(Get("/waits")));
  ASSERT_TRUE(waits.Quiet(200ms));
  RawClient fresh(srv.addr());
  EXPECT_TRUE(waits.ServerClosed(2s));
  site.Release();
  auto r = holder.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/hold");
  ASSERT_TRUE(fresh.Send(Get("/fresh")));
  r = fresh.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fresh");
}

TEST(ServerPaceTest, PlaceHoldersWhoseBodiesMakeNoProgressMakeRoomForAWaitingRequest) {
  struct Case {
    const char* name;
    base::Duration trickle;  // 0: the body never comes
  };
  const Case cases[] = {{"silent bodies", 0ms}, {"bodies trickled a byte at a time", 200ms}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.maxPlaces = 3;
    // Far beyond the test: only the shedding can free a place.
    o.bodyStallTimeout = 1min;
    o.bodyRateWindow = 1min;
    o.minBodyRate = 500;
    Site site;
    ServerFixture srv(site.handler(), o);
    // A steady upload holds a place as well and must not be the one shed.
    RawClient honest(srv.addr(), "127.0.0.5");
    ASSERT_TRUE(honest.Send(PostHead("/read", 20000)));
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 2; ++i) {
      auto& c = slow.emplace_back(std::make_unique<RawClient>(srv.addr(), "127.0.0.6"));
      ASSERT_TRUE(c->Send(PostHead("/read", 1000)));
    }
    ASSERT_TRUE(Eventually([&] { return srv.server().PlacesInUse() == 3; }));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; !stop && i < 50; ++i) {
        (void)honest.Send(std::string(400, 'h'));  // 8,000 bytes a second
        if (tc.trickle > 0ms && i % 4 == 0)
          for (auto& c : slow) (void)c->Send("t");
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    RawClient phone(srv.addr(), "127.0.0.7");
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone.Send(Get("/phone")));
    auto r = phone.ReadResponse();
    ASSERT_TRUE(r) << phone.LastError().Text();
    EXPECT_EQ(r->body, "/phone");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(srv.WaitLog("whose body makes no progress"));
    auto up = honest.ReadResponse();
    stop = true;
    sender.join();
    ASSERT_TRUE(up) << honest.LastError().Text();
    EXPECT_EQ(up->body, "20000");
  }
}

}  // namespace
}  // namespace tarnwick::http
