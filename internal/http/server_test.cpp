/*
 * Exercises the HTTP server end to end over real sockets: a test hands a handler to a
 * ServerFixture, sends raw request bytes through a RawClient or runs curl, then checks the answer
 * and whether the connection stays open. Handlers run on the server's side while the test body
 * plays the client, so the two meet through latches, atomics or a mutex-guarded record. Objects
 * that handlers capture by reference are declared before the fixture and so outlive it. Timing
 * tests set short limits in ServerOptions and then sleep past them, which makes the ratios between
 * those durations part of what is tested.
 */
#include "internal/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/http/mux.h"
#include "internal/http/serve_content.h"
#include "internal/http/test_server.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

// Answers with the method, the path and the body it read.
void EchoHandler(ResponseWriter& w, ServerRequest& r) {
  // A failed read and an empty body give the same answer, method and path alone, so tests that
  // check read errors bring their own handler.
  auto body = base::io::ReadAll(*r.body);
  std::string out = r.method + " " + r.url.path;
  if (body && !body->empty()) out += " " + *body;
  (void)w.Write(out);
}

// extra goes in verbatim just before the blank line that ends the headers, so a header passed in
// it must carry its own CRLF.
std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

TEST(ServerTest, PipelinedRequestsAnsweredInOrderOnOneConnection) {
  ServerFixture srv(EchoHandler);
  RawClient c(srv.addr());
  // All four requests go out in one write. The server has to keep bytes it read past the end of
  // one request for the next, and must take exactly 5 body bytes for /c, or "GET /d" would be
  // parsed from the wrong place.
  ASSERT_TRUE(c.Send(Get("/a") + Get("/b") +
                     "POST /c HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello" +
                     Get("/d")));
  for (std::string want : {"GET /a", "GET /b", "POST /c hello", "GET /d"}) {
    SCOPED_TRACE(want);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, want);
    // The length is that of the echoed text: for "POST /c hello" it is 13.
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(want.size()));
    // Now, give or take the second it was formatted in.
    auto date = ParseHTTPTime(r->header.Get("Date"));
    ASSERT_TRUE(date) << r->header.Get("Date");
    EXPECT_LE(std::chrono::abs(base::Now() - *date), std::chrono::seconds(5));
    EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Still open for another one.
  ASSERT_TRUE(c.Send(Get("/e")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /e");
  EXPECT_EQ(srv.server().OpenConns(), 1u);
}

TEST(ServerTest, HeadGetsLengthButNoBody) {
  ServerFixture srv([](ResponseWriter& w, ServerRequest&) { (void)w.Write("hello"); });
  RawClient c(srv.addr());
  // The GET behind the HEAD is what proves the missing body. Stray "hello" bytes after the HEAD
  // answer would sit in front of the next status line and spoil the second read. The true passed
  // to ReadResponse marks an answer whose Content-Length of 5 is not followed by any bytes.
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/")));
  auto head = c.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Content-Length"), "5");
  auto get = c.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello");
}

TEST(ServerTest, MalformedRequestsGetGoAnswers) {
  ServerFixture srv(EchoHandler);
  // want is only a prefix of the expected answer: some cases spell out headers and body, others
  // stop after the status line.
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"no host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers\r\n"},
      {"gzip body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\nUnsupported transfer encoding"},
      {"http/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  more\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header value\r\n"},
      {"odd expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: fast\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh connection, since a refused request leaves no reliable point at which
    // a next one could start.
    RawClient rc(srv.addr());
    ASSERT_TRUE(rc.Send(c.request));
    std::string got = rc.ReadToEOF();
    // substr clamps to what is there, so a short or empty answer compares unequal instead of
    // throwing.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

TEST(ServerTest, HeaderCapAnswers431) {
  ServerOptions o;
  o.maxHeaderBytes = 64 << 10;
  ServerFixture srv(EchoHandler, o);
  // The enforced limit has some slack above maxHeaderBytes. With the cap at 65536, a value of 66
  // KiB (67584 bytes) is still answered with 200, while 72 KiB (73728 bytes) gets 431.
  struct Case {
    size_t size;
    int code;
  } cases[] = {{60 << 10, 200}, {66 << 10, 200}, {72 << 10, 431}, {1 << 20, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RawClient rc(srv.addr());
    // The whole request has to go out before the answer is read, even at 1 MiB. A server that
    // closed abruptly with unread input queued could lose the 431 to a connection reset.
    ASSERT_TRUE(rc.Send(Get("/", "X-Big: " + std::string(c.size, 'a') + "\r\n")));
    auto r = rc.ReadResponse();
    ASSERT_TRUE(r) << rc.LastError().Text();
    EXPECT_EQ(r->code, c.code);
    if (c.code == 431) {
      EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_EQ(r->header.Get("Connection"), "close");
    }
  }
}

TEST(ServerTest, ClientThatNeverFinishesItsHeadersIsDropped) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  // Incremented on the server's side and read by the test, hence atomic.
  std::atomic<int> calls{0};
  ServerFixture srv([&](ResponseWriter&, ServerRequest&) { ++calls; }, o);
  RawClient c(srv.addr());
  // The request stops inside a header value, so there is no complete request to hand to the
  // handler and calls must stay at 0.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_EQ(calls.load(), 0);
  // Trickling bytes does not extend it either.
  RawClient d(srv.addr());
  ASSERT_TRUE(d.Send("GET / HTTP/1.1\r\n"));
  for (int i = 0; i < 6 && d.Send("X-A: 1\r\n"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(d.ServerClosed());
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, IdleConnectionClosedAfterIdleTimeout) {
  ServerOptions o;
  o.idleTimeout = 200ms;
  ServerFixture srv(EchoHandler, o);
  RawClient c(srv.addr());
  // One full exchange comes first, so that the connection is waiting between requests when the
  // idle limit runs out.
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.ServerClosed());
}

// Carries what a handler observed back to the test. mu guards the plain fields. Handlers open done
// while still holding mu, so a test waits on done first and then locks, which also makes it wait
// until the handler has let go. It is held by shared_ptr, so a handler that outlasts the test body
// still writes to live memory.
struct Seen {
  std::mutex mu;
  std::string body;
  base::Error err;
  bool ctxDone = false;
  Latch done;
};

TEST(ServerTest, ChunkedUploadWithContinueFromCurl) {
  TW_REQUIRE_PROGRAM("curl");
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    auto body = base::io::ReadAll(*r.body);
    if (!body) {
      Error(w, body.error().Text(), 500);
      return;
    }
    // An order-sensitive checksum, repeated below over the data sent. Unsigned overflow wraps, so
    // both sides agree however long the body is.
    uint64_t sum = 0;
    for (unsigned char ch : *body) sum = sum * 31 + ch;
    (void)w.Write(fmt::format("{} {} {} {}", body->size(), sum, r.contentLength,
                              r.transferEncoding.empty() ? "" : r.transferEncoding[0]));
  });
  std::string data;
  for (int i = 0; i < (2 << 20); ++i) data.push_back(static_cast<char>('a' + i % 26));
  uint64_t sum = 0;
  for (unsigned char ch : data) sum = sum * 31 + ch;
  testutil::TempDir dir("tw-http-upload");
  std::string path = dir.Join("upload.bin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl opens it.
  std::ofstream(path, std::ios::binary) << data;
  // The -v flag is needed because the interim answer shows up only in curl's trace, as a line
  // starting with "< ". The check below searches res.out for it.
  auto res = testutil::RunProcess(
      {"curl", "-sS", "-v", "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue",
       "--data-binary", "@" + path, "http://" + srv.addr() + "/upload"},
      "");
  EXPECT_EQ(res.exitCode, 0) << res.out;
  EXPECT_NE(res.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << res.out;
  // A chunked upload announces no length up front, so the handler reports contentLength as -1. The
  // size it counted itself must be 2097152.
  EXPECT_NE(res.out.find(fmt::format("{} {} -1 chunked", data.size(), sum)), std::string::npos)
      << res.out.substr(res.out.size() > 2000 ? res.out.size() - 2000 : 0);
}

TEST(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  // entered tells the test that the handler is running, and go holds the handler back before its
  // first body read. Between the two, the test can look at the wire.
  Latch entered, go;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("POST /read", [&](ResponseWriter& w, ServerRequest& r) {
    entered.Open();
    go.Wait();
    EchoHandler(w, r);
  }));
  ASSERT_TRUE(mux->Handle("POST /refuse", [](ResponseWriter& w, ServerRequest&) {
    w.Headers().Set("Content-Length", "0");
    w.WriteHeader(403);
  }));
  ServerFixture srv(HandlerOf(mux));

  RawClient c(srv.addr());
  ASSERT_TRUE(
      c.Send("POST /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
             "Content-Length: 5\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());
  // The handler is known to be running but has not touched the body, so silence here ties the 100
  // Continue to the read and not to the parsed headers.
  EXPECT_TRUE(c.Quiet(100ms)) << "100 Continue before the handler read";
  go.Open();
  // The interim answer is read as a response of its own. Only then does the client send the body,
  // and the final answer follows.
  auto cont = c.ReadResponse();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /read hello");
  EXPECT_NE(r->header.Get("Connection"), "close");

  RawClient d(srv.addr());
  ASSERT_TRUE(
      d.Send("POST /refuse HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
             "Content-Length: 100000\r\n\r\n"));
  auto refused = d.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 403);
  // The unsent body is not waited for: the connection ends.
  EXPECT_EQ(refused->header.Get("Connection"), "close");
  EXPECT_TRUE(d.ServerClosed());
}

TEST(ServerTest, ClientGoneMidBodyFailsTheReadAndEndsTheContext) {
  auto seen = std::make_shared<Seen>();
  ServerFixture srv([seen](ResponseWriter& w, ServerRequest& r) {
    auto body = base::io::ReadAll(*r.body);
    std::lock_guard lock(seen->mu);
    if (!body) seen->err = body.error();
    seen->ctxDone = r.Context().Done();
    seen->done.Open();
    (void)w.Write("late");
  });
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    // Without the reset, the latch left open by the first round would let the second round's wait
    // return at once.
    seen->done.Reset();
    {
      RawClient c(srv.addr());
      // Both framings promise more than the 1000 bytes that are sent. The chunk size is
      // hexadecimal, so "1000" announces 4096 bytes; the other form announces 100000.
      std::string head =
          chunked ? "Transfer-Encoding: chunked\r\n\r\n1000\r\n" : "Content-Length: 100000\r\n\r\n";
      ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\n" + head + std::string(1000, 'x')));
      // Gives the server time to start reading the body before the end of the scope destroys the
      // client.
      std::this_thread::sleep_for(50ms);
    }  // the client goes away
    ASSERT_TRUE(seen->done.Wait());
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(base::Is(seen->err, base::ErrUnexpectedEOF)) << seen->err.Text();
    // The handler sampled this right after its read failed, so the context must already have ended
    // by the time the read error is returned.
    EXPECT_TRUE(seen->ctxDone);
  }
}

TEST(ServerTest, ChunkedBodyWithTrailerAndBadFraming) {
  // The trailer is looked up after ReadAll because trailer fields follow the last chunk on the
  // wire.
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    auto body = base::io::ReadAll(*r.body);
    if (!body) {
      Error(w, body.error().Text(), 400);
      return;
    }
    (void)w.Write(*body + "|" + r.trailer.Get("X-Sum"));
  });
  RawClient c(srv.addr());
  // The chunks are "hello" (5, with an extension to be ignored) and " world" (6), then the zero
  // chunk and one trailer field. The GET behind them parses only if the trailer and its closing
  // blank line were consumed.
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n" +
             Get("/next")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world|42");
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  // No body and no trailer: X-Sum from the previous request must not carry over on the same
  // connection.
  EXPECT_EQ(next->body, "|");

  RawClient bad(srv.addr());
  // After the 5 announced bytes a CRLF is due, but "XX" stands there. With the framing lost, the
  // end of the request is unknown, so the connection cannot be reused.
  ASSERT_TRUE(
      bad.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhelloXX0\r\n\r\n"));
  auto b = bad.ReadResponse();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, 400);
  EXPECT_EQ(b->body, "malformed chunked encoding\n");
  EXPECT_TRUE(bad.ServerClosed());
}

TEST(ServerTest, ShutdownWaitsForAnUploadThenCloseEndsIt) {
  auto seen = std::make_shared<Seen>();
  Latch started;
  ServerFixture srv([&, seen](ResponseWriter& w, ServerRequest& r) {
    // Other paths return without writing anything, which is enough to leave the first client with
    // a finished exchange and an idle connection.
    if (r.url.path != "/up") return;
    started.Open();
    auto body = base::io::ReadAll(*r.body);
    std::lock_guard lock(seen->mu);
    if (!body) seen->err = body.error();
    seen->done.Open();
    (void)w.Write("done");
  });
  // A kept connection that is idle: Shutdown closes it at once.
  RawClient idle(srv.addr());
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.ReadResponse());

  RawClient up(srv.addr());
  // Only 3 of 100000 bytes are sent, so the handler stays blocked in ReadAll until something ends
  // the connection.
  ASSERT_TRUE(up.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabc"));
  // Shutdown must find the upload already in its handler, or the test would measure a different
  // state.
  ASSERT_TRUE(started.Wait());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto st = srv.server().Shutdown(ctx);
  cancel();
  // Running into the deadline makes Shutdown report an error but does not abort the upload; that
  // is left to Close below.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Text();
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_TRUE(base::Is(srv.ServeResult().error(), ErrServerClosed));
  // No new connections.
  EXPECT_FALSE(net::Dial(base::Context::Background(), srv.addr()));
  // The upload is still running; Close ends it.
  EXPECT_FALSE(seen->done.Wait(50ms)) << seen->err.Text();
  ASSERT_TRUE(srv.server().Close());
  ASSERT_TRUE(seen->done.Wait());
  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->err) << "body read succeeded after Close";
}

TEST(ServerTest, ShutdownLetsARunningRequestFinish) {
  Latch started, release;
  ServerFixture srv([&](ResponseWriter& w, ServerRequest& r) {
    started.Open();
    release.Wait();
    EchoHandler(w, r);
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(started.Wait());
  // The release needs its own thread because Shutdown blocks this one. The 100 ms delay lets
  // Shutdown begin waiting before the handler may finish.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    release.Open();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto st = srv.server().Shutdown(ctx);
  cancel();
  // Joined before any check, as destroying a joinable std::thread terminates the program.
  t.join();
  EXPECT_TRUE(st) << st.error().Text();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /up abc");
  // The client did not ask for this. The answer was written after shutdown began, so it has to
  // announce the close.
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());
}

TEST(ServerTest, ShutdownDoesNotWaitForTrickledHeaders) {
  ServerFixture srv(EchoHandler);
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.ReadResponse());
  ASSERT_TRUE(c.Send("GET /second HTTP/1.1\r\nHost: t\r\n"));  // never finished
  // Lets the partial headers arrive, so that Shutdown meets a connection that is in the middle of
  // a request and no longer merely idle.
  std::this_thread::sleep_for(50ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto st = srv.server().Shutdown(ctx);
  cancel();
  // Success within the 5 s limit means a half-received request does not count as a running one.
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(c.ServerClosed());
}

TEST(ServerTest, CloseEndsRequestContexts) {
  Latch started;
  std::atomic<bool> ended{false};
  ServerFixture srv([&](ResponseWriter&, ServerRequest& r) {
    started.Open();
    ended = r.Context().WaitFor(10s);
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(srv.server().Close());
  EXPECT_TRUE(c.ServerClosed());
  // The handler stores its result on its own thread, so the test polls for up to 2 s, well short
  // of the handler's own 10 s wait.
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load());
}

TEST(ServerTest, MaxBytesReaderClosesTheConnection) {
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    // The wrapper replaces r.body, so ParseForm reads through the 1048576-byte limit. The bodies
    // sent below are 1011 and 2097163 bytes, one on each side of it.
    r.body = MaxBytesReader(w, r.body, 1 << 20);
    if (!r.ParseForm()) {
      Error(w, "403 forbidden", 403);
      return;
    }
    (void)w.Write("fields=" + std::to_string(r.postForm.Fields().size()));
  });
  for (size_t size : {size_t{1000}, size_t{2 << 20}}) {
    SCOPED_TRACE(size);
    RawClient c(srv.addr());
    std::string body = "csrf=x&pad=" + std::string(size, 'p');
    ASSERT_TRUE(
        c.Send(fmt::format("POST /odoo HTTP/1.1\r\nHost: t\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n",
                           body.size())));
    // Send the body on another thread: the server may stop reading it.
    std::thread t([&] { (void)c.Send(body); });
    auto r = c.ReadResponse();
    // The join comes before ASSERT_TRUE, which returns from the test on failure and would
    // otherwise destroy a running thread.
    t.join();
    ASSERT_TRUE(r);
    if (size == 1000) {
      EXPECT_EQ(r->body, "fields=2");
      EXPECT_NE(r->header.Get("Connection"), "close");
    } else {
      EXPECT_EQ(r->code, 403);
      EXPECT_EQ(r->header.Get("Connection"), "close");
      EXPECT_TRUE(c.ServerClosed());
    }
  }
}

TEST(ServerTest, HandlerMovesItsWriteDeadline) {
  ServerOptions o;
  o.writeTimeout = 200ms;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/late", [](ResponseWriter& w, ServerRequest&) {
    std::this_thread::sleep_for(400ms);
    (void)w.Write("late");
  }));
  ASSERT_TRUE(mux->Handle("/extended", [](ResponseWriter& w, ServerRequest&) {
    // The new deadline has to be set before the sleep, while the original 200 ms have not yet run
    // out.
    EXPECT_TRUE(w.SetWriteDeadline(In(5s)));
    std::this_thread::sleep_for(400ms);
    (void)w.Write("late");
  }));
  ServerFixture srv(HandlerOf(mux), o);
  RawClient late(srv.addr());
  ASSERT_TRUE(late.Send(Get("/late")));
  // The handler's first write comes at about 400 ms, after the 200 ms deadline, so not even a
  // status line reaches the client.
  EXPECT_FALSE(late.ReadResponse());
  RawClient ext(srv.addr());
  ASSERT_TRUE(ext.Send(Get("/extended")));
  auto r = ext.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

TEST(ServerTest, ReadTimeoutCoversTheBodyUnlessMoved) {
  ServerOptions o;
  o.readTimeout = 300ms;
  auto mux = std::make_shared<ServeMux>();
  // Builds one handler per route; extend is copied into the inner lambda, which outlives this
  // call.
  auto handler = [](bool extend) {
    return [extend](ResponseWriter& w, ServerRequest& r) {
      if (extend) {
        EXPECT_TRUE(w.SetReadDeadline(In(5s)));
      }
      auto body = base::io::ReadAll(*r.body);
      // A read that timed out can still be answered, because the read deadline does not apply to
      // writes.
      if (!body) {
        (void)w.Write(net::IsTimeout(body.error()) ? "timeout" : body.error().Text());
        return;
      }
      (void)w.Write("got " + *body);
    };
  };
  ASSERT_TRUE(mux->Handle("/strict", handler(false)));
  ASSERT_TRUE(mux->Handle("/extended", handler(true)));
  ServerFixture srv(HandlerOf(mux), o);
  for (std::string path : {"/strict", "/extended"}) {
    SCOPED_TRACE(path);
    RawClient c(srv.addr());
    // Half of the 6-byte body goes now and half after 500 ms, past the 300 ms limit. On /strict
    // the read has failed by then; on /extended it completes as "abcdef".
    ASSERT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));
    std::this_thread::sleep_for(500ms);
    (void)c.Send("def");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, path == "/strict" ? "timeout" : "got abcdef");
  }
}

TEST(ServerTest, LongAnswerIsChunkedAndShortOneHasALength) {
  TW_REQUIRE_PROGRAM("curl");
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    if (r.url.path == "/short") {
      (void)w.Write("tiny");
      return;
    }
    std::string piece(10240, 'z');
    for (int i = 0; i < 100; ++i) {
      if (!w.Write(piece)) return;
      // The first flush comes at i = 0 and sends the headers while the total length is still
      // unknown, which forces chunked encoding. The short answer ends unflushed, so its length can
      // be stated.
      if (i % 10 == 0) (void)w.Flush();
    }
  });
  RawClient c(srv.addr());
  // The second answer can be read only if the chunked one ended exactly where its last chunk says.
  ASSERT_TRUE(c.Send(Get("/long") + Get("/short")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body.size(), 1024000u);
  auto s = c.ReadResponse();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->header.Get("Content-Length"), "4");
  // An independent client has to decode the same 100 pieces of 10240 bytes, 1024000 in all.
  auto res = testutil::RunProcess({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                                   "http://" + srv.addr() + "/long"},
                                  "");
  EXPECT_EQ(res.out, "1024000");
}

TEST(ServerTest, HTTP10ConnectionRules) {
  ServerFixture srv(EchoHandler);
  RawClient c(srv.addr());
  // HTTP/1.0 needs no Host header, unlike the 1.1 request refused above, and its connection closes
  // unless the client asks to keep it.
  ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(c.ServerClosed());

  RawClient k(srv.addr());
  ASSERT_TRUE(k.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto a = k.ReadResponse();
  ASSERT_TRUE(a);
  // Under HTTP/1.0 the server must confirm keep-alive explicitly, since closing is the default
  // there.
  EXPECT_EQ(a->header.Get("Connection"), "keep-alive");
  ASSERT_TRUE(k.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto b = k.ReadResponse();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "GET /b");
}

TEST(ServerTest, ConnectionCloseFromEitherSide) {
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    // A handler ends the connection by setting the response header; the other half of the test
    // does it from the request.
    if (r.url.path == "/bye") w.Headers().Set("Connection", "close");
    (void)w.Write("x");
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send(Get("/", "Connection: close\r\n")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());
  RawClient d(srv.addr());
  ASSERT_TRUE(d.Send(Get("/bye")));
  ASSERT_TRUE(d.ReadResponse());
  EXPECT_TRUE(d.ServerClosed());
}

TEST(ServerTest, UnreadSmallBodyIsSkippedAndConnectionKept) {
  ServerFixture srv([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ignored it"); });
  RawClient c(srv.addr());
  // The handler leaves the body alone, so the server has to skip it. Otherwise the next request
  // line would read "0123456789GET /after".
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + Get("/after")));
  auto a = c.ReadResponse();
  ASSERT_TRUE(a);
  EXPECT_NE(a->header.Get("Connection"), "close");
  auto b = c.ReadResponse();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "ignored it");
}

TEST(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    if (r.url.path == "/boom") throw std::runtime_error("bad state");
    (void)w.Write("fine");
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send(Get("/boom")));
  // The exception is thrown before any write, and the client gets no bytes at all, not an error
  // page.
  EXPECT_EQ(c.ReadToEOF(), "");
  // The log line is matched in two parts because the client's port, which varies, stands between
  // them.
  EXPECT_TRUE(srv.WaitLog("http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(srv.WaitLog(": bad state"));
  RawClient d(srv.addr());
  ASSERT_TRUE(d.Send(Get("/")));
  auto r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(ServerTest, RequestCarriesClientAddressAndHost) {
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    (void)w.Write(r.remoteAddr + " " + r.host + " " + r.url.rawQuery + " " +
                  (r.header.Has("Host") ? "host-in-header" : "no-host-header"));
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET /x?a=1 HTTP/1.1\r\nHost: printer.local:8631\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  // The address the server reports must equal the client's own local end, port included. Host is
  // available as a field of the request and is absent from the header map.
  EXPECT_EQ(r->body, c.conn().LocalAddr() + " printer.local:8631 a=1 no-host-header");
}

TEST(ServerTest, ServeContentRangesWithCurl) {
  TW_REQUIRE_PROGRAM("curl");
  ServerFixture srv([](ResponseWriter& w, ServerRequest& r) {
    w.Headers().Set("Cache-Control", "public, max-age=86400");
    ServeContent(w, r, "style.css", base::Time{}, "abcdefghij");
  });
  // Range ends are inclusive, so 2-5 of the ten letters gives "cdef". A leading minus counts from
  // the end, so -3 gives "hij". 20-30 starts past the last byte and is answered with 416.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "200 text/css; charset=utf-8 abcdefghij"},
      {{"-r", "2-5"}, "206 text/css; charset=utf-8 cdef"},
      {{"-r", "-3"}, "206 text/css; charset=utf-8 hij"},
      {{"-r", "20-30"}, "416 text/plain; charset=utf-8 invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> argv = {"curl", "-sS", "-w", "|%{http_code} %{content_type}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("http://" + srv.addr() + "/static/style.css");
    auto res = testutil::RunProcess(argv, "");
    // curl writes the body, then "|code type".
    size_t bar = res.out.rfind('|');
    ASSERT_NE(bar, std::string::npos) << res.out;
    // Puts the code and type in front of the body, to match the layout of want.
    EXPECT_EQ(res.out.substr(bar + 1) + " " + res.out.substr(0, bar), c.want) << res.out;
  }
}

TEST(ServerTest, AcceptedConnectionsAreTrackedAndReleased) {
  ServerFixture srv(EchoHandler);
  {
    RawClient a(srv.addr()), b(srv.addr());
    ASSERT_TRUE(a.Send(Get("/")) && b.Send(Get("/")));
    ASSERT_TRUE(a.ReadResponse() && b.ReadResponse());
    EXPECT_EQ(srv.server().OpenConns(), 2u);
  }
  // The server notices the closed clients in its own time, so the count is polled for up to 2 s
  // before it is checked.
  for (int i = 0; i < 200 && srv.server().OpenConns() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.server().OpenConns(), 0u);
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

using namespace servertest;

// Mutated requests (flipped, dropped and repeated bytes, cuts) must never
// upset the server: each gets an answer or a closed connection, and the
// server goes on serving.
TEST(ServerTest, SurvivesMutatedRequests) {
  // Short limits keep a mutated request that never becomes complete from holding up the run.
  ServerOptions o;
  o.readHeaderTimeout = 2s;
  o.readTimeout = 2s;
  ServerFixture srv(EchoHandler, o);
  const std::string seeds[] = {
      "POST /p/k/s HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: "
      "100-continue\r\n\r\n4\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n",
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: [::1]:8631\r\nCookie: a=1; b=2\r\n\r\n",
      "POST / HTTP/1.0\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
  };
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // A xorshift generator with a fixed start, so each run makes the same edits and a failure can be
  // repeated. The state must not be zero, or it would stay zero.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // A plain char array without a terminator, so sizeof gives exactly the 11 entries, the listed
  // '\0' among them.
  const char interesting[] = {'\r', '\n', ' ', ':', '0', 'f', ';', '%', '\0', '\x7f', '\xff'};
  for (int i = 0; i < 300; ++i) {
    std::string req = seeds[next() % 3];
    int edits = 1 + static_cast<int>(next() % 4);
    // Erasing or cutting can leave nothing, and the emptiness check keeps the modulo below from
    // dividing by zero.
    for (int e = 0; e < edits && !req.empty(); ++e) {
      size_t pos = next() % req.size();
      switch (next() % 4) {
        case 0:
          req[pos] = interesting[next() % sizeof interesting];
          break;
        case 1:
          // erase stops at the end of the string, so a count reaching past it is harmless.
          req.erase(pos, 1 + next() % 3);
          break;
        case 2:
          req.insert(pos, std::string(1 + next() % 3, req[pos]));
          break;
        case 3:
          // Cuts the request at pos; a pos of 0 empties it and ends the edits.
          req.resize(pos);
          break;
      }
    }
    SCOPED_TRACE(base::Quote(req));
    RawClient c(srv.addr());
    ASSERT_TRUE(c.ok());
    (void)c.Send(req);
    (void)net::CloseWrite(c.conn());
    // The sending side was shut just before, so the server sees the end of input instead of
    // waiting for the rest of a cut request, while the client can still read. An empty result is
    // accepted: it means a close without an answer.
    std::string got = c.ReadToEOF();
    if (!got.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.")) << base::Quote(got);
    }
  }
  // After all 300 rounds a well-formed request must still be served, which shows that none of them
  // brought the server down.
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send(Get("/alive")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /alive");
}

}  // namespace
}  // namespace tarnwick::http
