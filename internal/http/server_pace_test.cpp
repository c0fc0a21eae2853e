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
#include "internal/net/test_certs.h"
#include "internal/net/test_trickle.h"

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

std::shared_ptr<const net::TLSConfig> ServerTLS() {
  static const auto cfg = [] {
    auto ca = net::testing::MakeCert("Test Root", "", true);
    auto leaf = net::testing::MakeCert("print.example", "DNS:print.example", false, &ca);
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->certificates.push_back(net::Certificate::FromPEM(leaf.cert, leaf.key).value());
    return cfg;
  }();
  return cfg;
}

// A TLS client of srv from a loopback address of its own; its ciphertext
// leaves at the pace its TrickleConn is given.
std::unique_ptr<net::TLSConn> SlowTLSClient(const ServerFixture& srv, const std::string& from) {
  auto c =
      net::TrickleTLSClient(testutil::ConnectFrom(from, std::stoi(srv.port())), "print.example");
  EXPECT_TRUE(c) << "TLS handshake from " << from;
  return c;
}

// Sends body in TLS records of record bytes each, their ciphertext piece
// bytes at a time every so often, on a thread of its own.
class RecordUpload {
 public:
  RecordUpload(net::TLSConn& c, std::string body, size_t record, size_t piece,
               base::Duration every = 100ms)
      : c_(c) {
    net::TrickleOf(c).SetPace(piece, every);
    thread_ = std::thread([this, body = std::move(body), record] {
      for (size_t at = 0; at < body.size(); at += record)
        if (!c_.Write(std::string_view(body).substr(at, record))) return;
    });
  }
  ~RecordUpload() {
    net::TrickleOf(c_).Stop();
    thread_.join();
  }

 private:
  net::TLSConn& c_;
  std::thread thread_;
};

TEST(ServerPaceTest, ATLSBodyKeepsThePaceByTheBytesThatArriveNotByWholeRecords) {
  struct Case {
    const char* name;
    size_t record;         // content bytes of each record
    size_t piece;          // ciphertext bytes sent at a time
    base::Duration every;  // between pieces
    bool accepted;
  };
  // Stall 1 s, at least 500 bytes a second over 1 s of waiting: every
  // record of 1,500 bytes or more takes longer than the stall to be whole.
  const Case cases[] = {
      {"records at 1,000 bytes a second", 1500, 100, 100ms, true},
      {"one record at 700 bytes a second", 3000, 70, 100ms, true},
      {"records at 300 bytes a second", 1500, 30, 100ms, false},
      {"a record that stops after its first bytes", 1500, 200, 1h, false},
      // 575 bytes of records a second that carry 25 bytes of the body.
      {"records of one byte 25 times a second", 1, 23, 40ms, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o = PaceOptions(4, 1s, 1s, 500);
    Site site;
    ServerFixture srv(site.handler(), o, ServerTLS());
    auto c = SlowTLSClient(srv, "127.0.0.1");
    ASSERT_TRUE(c);
    net::TLSConn& tls = *c;
    RawClient client(std::move(c));
    ASSERT_TRUE(client.Send(PostHead("/read", 3000)));
    auto began = std::chrono::steady_clock::now();
    RecordUpload up(tls, std::string(3000, 'b'), tc.record, tc.piece, tc.every);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << client.LastError().Text();
    if (tc.accepted) {
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(r->body, "3000");
      continue;
    }
    EXPECT_EQ(r->code, 400);
    EXPECT_TRUE(base::Is(site.LastErr(), ErrBodyTooSlow)) << site.LastErr().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }
}

TEST(ServerPaceTest, ASteadyTLSUploadInLargeRecordsIsNotShedForAWaitingRequest) {
  // Far beyond the test: only the shedding can free a place.
  ServerOptions o = PaceOptions(2, 1min, 1min, 500);
  Site site;
  ServerFixture srv(site.handler(), o, ServerTLS());
  // Records of 4 KiB at 2 KiB a second: each is whole only after 2 s, twice
  // the second without progress after which a holder may be shed. It began
  // first, so it would be the one shed.
  auto honest = SlowTLSClient(srv, "127.0.0.5");
  ASSERT_TRUE(honest);
  net::TLSConn& honestTLS = *honest;
  RawClient uploader(std::move(honest));
  ASSERT_TRUE(uploader.Send(PostHead("/read", 8192)));
  RecordUpload up(honestTLS, std::string(8192, 'h'), 4096, 200);
  ASSERT_TRUE(Eventually([&] { return srv.server().PlacesInUse() == 1; }));
  RawClient silent(SlowTLSClient(srv, "127.0.0.6"));
  ASSERT_TRUE(silent.Send(PostHead("/read", 1000)));
  ASSERT_TRUE(Eventually([&] { return srv.server().PlacesInUse() == 2; }));
  std::this_thread::sleep_for(1200ms);  // both are past the second now

  RawClient phone(SlowTLSClient(srv, "127.0.0.7"));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(phone.Send(Get("/phone")));
  auto r = phone.ReadResponse();
  ASSERT_TRUE(r) << phone.LastError().Text();
  EXPECT_EQ(r->body, "/phone");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(silent.ServerClosed(2s));
  auto done = uploader.ReadResponse();
  ASSERT_TRUE(done) << uploader.LastError().Text();
  EXPECT_EQ(done->body, "8192");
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
    ServerOptions o = PaceOptions(4, 500ms, 1s, 2000);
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

TEST(ServerPaceTest, AnEarlyAnswerReachesAClientThatIsStillSendingItsBody) {
  struct Case {
    const char* name;
    size_t total;  // the body the head announces
    size_t piece;  // sent every 100 ms
  };
  // Both take 2.5 s, longer than a small rest is waited for with the
  // connection kept.
  const Case cases[] = {
      {"a small body", 200000, 8000},
      {"a body too large to keep the connection for", 600000, 24000},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.maxPlaces = 4;
    Site site;
    ServerFixture srv(site.handler(), o);
    RawClient c(srv.addr());
    // A client that sends its whole body before it reads, and gives up at
    // its first failed write.
    ASSERT_TRUE(c.Send(PostHead("/refused", tc.total)));
    std::string piece(tc.piece, 'x');
    for (size_t sent = 0; sent < tc.total; sent += tc.piece) {
      ASSERT_TRUE(c.Send(std::string_view(piece).substr(0, std::min(tc.piece, tc.total - sent))))
          << "the server cut the body off after " << sent << " bytes";
      std::this_thread::sleep_for(100ms);
    }
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << c.LastError().Text();
    EXPECT_EQ(r->body, "/refused");
    EXPECT_TRUE(c.ServerClosed(2s));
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
    // Far beyond the test: only the shedding can free a place.
    ServerOptions o = PaceOptions(3, 1min, 1min, 500);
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
