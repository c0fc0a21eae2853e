// Request framing: smuggling forms refused, bodies that end exactly at their
// length keep the connection (the "Expect: 100-continue" clients).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/test_server.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

// Reads the body to its end; a failed read is answered 400 with its text.
// Remembers every path it served.
struct Recorder {
  std::mutex mu;  // guards paths
  std::vector<std::string> paths;

  // The handler keeps a pointer to this Recorder, so the Recorder must outlive the server: each
  // test declares it before the ServerFixture, which is then destroyed first.
  Handler handler() {
    return [this](ResponseWriter& w, ServerRequest& r) {
      {
        // Held for the push only, since the body read below may wait on the client and served()
        // must not wait with it. The path goes in before the body is read, so a request counts as
        // served even when its body then turns out malformed.
        std::lock_guard lock(mu);
        paths.push_back(r.url.path);
      }
      auto body = base::io::ReadAll(*r.body);
      if (!body) {
        Error(w, body.error().Text(), 400);
        return;
      }
      (void)w.Write(r.url.path + " " + *body);
    };
  }
  bool served(std::string_view path) {
    std::lock_guard lock(mu);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
};

// Gives the head plus exactly the bytes passed in. Sizes, line ends and the last chunk are the
// caller's, which lets a case malform any of them; Chunked("") is a head alone.
std::string Chunked(std::string_view chunks) {
  return "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

TEST(ServerFramingTest, SmugglingFormsAreRefused) {
  // A complete request of 35 bytes, sent in one write behind each bad one. A server that took the
  // bad body to end just before it would serve it next. In "chunked before length" the last
  // chunk's 5 bytes and these 35 make up the Content-Length of 40: read by length it is all body,
  // read by chunks it is a second request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string manyExtensions;
  // Each round is 72 bytes on the wire for one byte of data. No single line is long here, so only
  // a bound on the sum over all chunks can refuse the 7200 bytes.
  for (int i = 0; i < 100; ++i) manyExtensions += "1;name=" + std::string(60, 'v') + "\r\na\r\n";
  struct Case {
    const char* name;
    std::string request;
    int code;          // the answer's status
    std::string body;  // the answer's body, when it matters
  } cases[] = {
      {"bare LF after chunk size", Chunked("5\nhello\r\n0\r\n\r\n") + smuggled, 400,
       "malformed chunked encoding\n"},
      {"bare LF after chunk data", Chunked("5\r\nhello\n0\r\n\r\n") + smuggled, 400,
       "malformed chunked encoding\n"},
      {"bare LF after the last chunk", Chunked("5\r\nhello\r\n0\n\n") + smuggled, 400, ""},
      {"CR without LF after chunk data", Chunked("5\r\nhello\r0\r\n\r\n") + smuggled, 400,
       "malformed chunked encoding\n"},
      {"one huge chunk extension",
       Chunked("1;x=" + std::string(200 << 10, 'e') + "\r\na\r\n0\r\n\r\n") + smuggled, 400, ""},
      {"chunk extensions beyond the bound in all", Chunked(manyExtensions + "0\r\n\r\n") + smuggled,
       400, "chunked encoding contains too much non-data\n"},
      {"length before chunked",
       "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       400, "400 Bad Request"},
      {"chunked before length",
       "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       400, "400 Bad Request"},
      {"chunked twice",
       "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       501, "Unsupported transfer encoding"},
      {"chunked not last",
       "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" +
           smuggled,
       501, "Unsupported transfer encoding"},
      {"two lengths",
       "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\nab" +
           smuggled,
       400, "400 Bad Request"},
      {"a list of lengths",
       "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 2, 2\r\n\r\nab" + smuggled, 400,
       "400 Bad Request"},
      {"bare LF in the head", "POST /up HTTP/1.1\nHost: t\nContent-Length: 2\n\nab" + smuggled, 400,
       "400 Bad Request"},
      {"folded length",
       "POST /up HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n Content-Length: 2\r\n\r\nab" + smuggled, 400,
       "400 Bad Request"},
  };
  // One recorder and one server take every case, so paths add up over the whole table and the
  // single check after the loop covers all of them.
  Recorder rec;
  ServerFixture srv(rec.handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because every refusal is expected to close the one it came
    // on.
    RawClient client(srv.addr());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << client.LastError().Text();
    EXPECT_EQ(r->code, c.code) << r->statusLine;
    // An empty expected body means that only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    // Once the framing is in doubt, nobody can say where the next request begins, so the
    // connection must be given up: announced in the header and then really closed.
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());
  }
  EXPECT_FALSE(rec.served("/smuggled")) << "a request hidden in a refused one was served";
}

TEST(ServerFramingTest, ChunkedWithinTheBoundsIsServedAndKept) {
  Recorder rec;
  ServerFixture srv(rec.handler());
  std::string chunks;
  // Extensions of a few bytes on many chunks stay within the bound.
  for (int i = 0; i < 50; ++i) chunks += "1;n=v\r\nx\r\n";
  RawClient c(srv.addr());
  // The next request travels in the same write as the last chunk. It is answered only if the
  // chunked reader stops right after the final CRLF and leaves the following bytes for the next
  // head.
  ASSERT_TRUE(c.Send(Chunked(chunks + "0\r\n\r\n") + "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "/up " + std::string(50, 'x'));
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  // The trailing space is the Recorder's separator before an empty body.
  EXPECT_EQ(next->body, "/next ");
}

TEST(ServerFramingTest, LastChunkInPiecesIsServed) {
  Recorder rec;
  ServerFixture srv(rec.handler());
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send(Chunked("")));
  // The last chunk's line alone, then the rest a byte at a time.
  for (std::string_view piece : {"0\r\n", "\r", "\n"}) {
    // The pauses make it likely that each piece arrives by itself, so the reader has to wait in
    // the middle of the terminator, even between its CR and LF.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.Send(piece));
  }
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "/up ");
}

// A handler that reads exactly the announced length and no further, as an
// IPP decoder does: the body is finished without the read that gives EOF.
void ReadExactly(ResponseWriter& w, ServerRequest& r) {
  // A negative length is raised to 0 first; cast to size_t it would ask for an enormous string.
  std::string buf(static_cast<size_t>(std::max<int64_t>(r.contentLength, 0)), '\0');
  if (auto st = base::io::ReadFull(*r.body, buf); !st) {
    Error(w, st.error().Text(), 400);
    return;
  }
  (void)w.Write(fmt::format("{} {} finished={}", r.remoteAddr, buf, r.body->Finished()));
}

TEST(ServerFramingTest, ContinueBodyReadToItsLengthKeepsTheConnection) {
  ServerFixture srv(ReadExactly);
  RawClient c(srv.addr());
  // The later rounds prove the point: they get their 100 and their answer only if the round before
  // left the connection exactly at the end of its body.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(
        c.Send("POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The body is held back until the interim answer has been read, so here the server has to send
    // the 100 before the final answer.
    auto cont = c.ReadResponse();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->code, 100);
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(" hello finished=true"), std::string::npos) << r->body;
    EXPECT_NE(r->header.Get("Connection"), "close");
  }
  EXPECT_FALSE(c.ServerClosed(200ms));
}

TEST(ServerFramingTest, ContinueIsLeftOutForABodySentWithItsHead) {
  ServerFixture srv(ReadExactly);
  RawClient c(srv.addr());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.Send(
        "POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
    // The first answer read must already be the 200; an interim 100 would come out here instead
    // and fail the check.
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_NE(r->body.find(" hello finished=true"), std::string::npos) << r->body;
  }
  EXPECT_FALSE(c.ServerClosed(200ms));
}

// libcups sends its body a fraction of a millisecond after the head without
// waiting for the go-ahead: the interim answer is left out for it too.
TEST(ServerFramingTest, ContinueIsLeftOutForABodyThatFollowsItsHeadAtOnce) {
  ServerFixture srv(ReadExactly);
  RawClient c(srv.addr());
  // Counts the rounds whose first answer was the final one. A round that does get a 100 is still
  // valid and reads once more for its answer.
  int without = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(
        c.Send("POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    std::this_thread::sleep_for(200us);
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    if (r->code == 100)
      r = c.ReadResponse();
    else
      without++;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_NE(r->body.find(" hello finished=true"), std::string::npos) << r->body;
  }
  // A loaded machine may hold the client back past the server's look.
  EXPECT_GE(without, 3);
  EXPECT_FALSE(c.ServerClosed(200ms));
}

TEST(ServerFramingTest, CurlWithContinueReusesItsConnection) {
  TW_REQUIRE_PROGRAM("curl");
  ServerFixture srv(ReadExactly);
  std::string url = "http://" + srv.addr() + "/p";
  // The same URL three times in one process lets curl reuse its connection if the server leaves it
  // open; -v adds the interim status line that is searched for below.
  auto res = testutil::RunProcess(
      {"curl", "-sS", "-v", "-H", "Expect: 100-continue", "--data-binary", "hello", url, url, url},
      "");
  ASSERT_EQ(res.exitCode, 0) << res.out;
  EXPECT_NE(res.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << res.out;
  // Each answer names the client's address: one connection gives one.
  std::set<std::string> peers;
  for (size_t at = 0; (at = res.out.find("127.0.0.1:", at)) != std::string::npos;) {
    size_t end = res.out.find(' ', at);
    if (res.out.compare(end, 7, " hello ") == 0) peers.insert(res.out.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(peers.size(), 1u) << res.out;
}

}  // namespace
}  // namespace tarnwick::http
