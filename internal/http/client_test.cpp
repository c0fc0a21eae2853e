#include "internal/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/http/test_peer.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/tls_server.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpeer::PatternReader;
using testpeer::PatternSum;
using testpeer::SeenRequest;
using testpeer::ServerConn;
using testpeer::TestServer;

// Answers every request on the connection with the handler's answer.
TestServer::Handler Serve(std::function<void(ServerConn&, const SeenRequest&)> answer) {
  return [answer](ServerConn& c) {
    SeenRequest r;
    while (c.ReadRequest(&r)) {
      c.server().Record(r);
      answer(c, r);
    }
  };
}

TestServer::Handler ServeText(int code, std::string reason, std::string body,
                              std::string extra = "") {
  return Serve([=](ServerConn& c, const SeenRequest&) { c.Respond(code, reason, body, extra); });
}

bool PeerMissing(const std::string& why) {
  if (testutil::InCI()) {
    ADD_FAILURE() << "test peer missing: " << why;
    return true;
  }
  return true;
}

TEST(ClientTest, GetReadsStatusHeadersAndBody) {
  TestServer srv(ServeText(200, "OK", "hello world", "X-Thing: a\r\nX-Thing: b\r\n"));
  ClientOptions opts;
  opts.userAgent = "tarnwick-test/1";
  Client c(opts);
  Request req;
  req.url = srv.URL("/path?q=1");
  req.header.Set("X-Custom", "yes");
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->contentLength, 11);
  EXPECT_EQ(resp->header.Values("X-Thing"), (std::vector<std::string>{"a", "b"}));
  auto body = resp->ReadBody();
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "hello world");

  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].Header("x-custom"), "yes");
  EXPECT_EQ(seen[0].Header("user-agent"), "tarnwick-test/1");
  EXPECT_EQ(seen[0].Header("host"), "127.0.0.1:" + std::to_string(srv.port()));
  // Nothing that Go's client would not send.
  EXPECT_FALSE(seen[0].Has("expect"));
  EXPECT_FALSE(seen[0].Has("accept"));
  EXPECT_FALSE(seen[0].Has("content-type"));
}

TEST(ClientTest, StatusLineText) {
  struct Case {
    int code;
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {404, "Not Found", "404 Not Found"},
      {503, "Service Unavailable", "503 Service Unavailable"},
      {200, "Fine Thanks", "200 Fine Thanks"},
      {404, "", "404 Not Found"},
      {426, "Upgrade Required", "426 Upgrade Required"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    TestServer srv(ServeText(tc.code, tc.reason, "x"));
    auto resp = c.Get(Context::Background(), srv.URL("/"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->statusCode, tc.code);
    EXPECT_EQ(resp->status, tc.want);
  }
}

TEST(ClientTest, ChunkedAnswerAndHead) {
  TestServer srv(Serve([](ServerConn& c, const SeenRequest& r) {
    if (r.method == "HEAD") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
      return;
    }
    c.Write(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
        "world\r\n0\r\n\r\n");
  }));
  Client c;
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->contentLength, -1);
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "hello world");

  Request head;
  head.method = "HEAD";
  head.url = srv.URL("/");
  auto h = c.Do(Context::Background(), std::move(head));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->contentLength, 1234);
  EXPECT_EQ(h->ReadBody().value_or("<error>"), "");
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(ClientTest, PostSendsBodyAndContentType) {
  TestServer srv(Serve([](ServerConn& c, const SeenRequest& r) { c.Respond(200, "OK", r.body); }));
  Client c;
  auto resp = c.Post(Context::Background(), srv.URL("/rpc"), "application/json", R"({"a":1})");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), R"({"a":1})");
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].Header("content-length"), "7");

  // An empty POST still says its length, as Go's client does.
  auto empty = c.Post(Context::Background(), srv.URL("/rpc"), "text/plain", "");
  ASSERT_TRUE(empty) << empty.error().Text();
  (void)empty->ReadBody();
  seen = srv.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("content-length"), "0");
}

TEST(ClientTest, RefusesBadRequests) {
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Request r;
    r.url = "http://127.0.0.1:1/";
    r.header.Set("X-Evil", "a\r\nInjected: yes");
    cases.push_back({"header value with CRLF", std::move(r),
                     "net/http: invalid header field value for \"X-Evil\""});
  }
  {
    Request r;
    r.url = "http://127.0.0.1:1/";
    r.method = "G T";
    cases.push_back({"method with space", std::move(r), "net/http: invalid method \"G T\""});
  }
  {
    Request r;
    r.url = "ftp://127.0.0.1/x";
    cases.push_back({"other scheme", std::move(r),
                     "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""});
  }
  Client c;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = c.Do(Context::Background(), std::move(tc.req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), tc.want);
  }
  auto bad = c.Get(Context::Background(), "http://[::1/x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("parse \"http://[::1/x\": "));
}

TEST(ClientTest, ConnectionRefusedReadsLikeGo) {
  const int port = testutil::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  Client c;
  auto resp = c.Get(Context::Background(), url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrConnRefused));
  const URLError* ue = base::As<URLError>(resp.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->op, "Get");
  EXPECT_EQ(ue->url, url);
  EXPECT_EQ(ue->err.Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(ClientTest, ErrorURLHidesPassword) {
  const int port = testutil::FreePort();
  Client c;
  auto resp =
      c.Get(Context::Background(), "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(resp.error().Text(), HasSubstr("user:***@127.0.0.1"));
}

TEST(ClientTest, RedactURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://h/x?a=b:c@d", "https://h/x?a=b:c@d"},
      {"http://h:80", "http://h:80"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RedactURL(in), want);
  }
}

TEST(ClientTest, ServerClosingWithoutAnswerIsEOF) {
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    c.ReadRequest(&r);
  });
  Client c;
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv.URL("/") + "\": EOF");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrEOF));
}

TEST(ClientTest, BodyCutShort) {
  struct Case {
    std::string name;
    bool reset;
    base::Error want;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"closed", false, base::ErrUnexpectedEOF, "unexpected EOF"},
      {"reset", true, base::ErrConnReset, "read tcp 127.0.0.1:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv([&](ServerConn& c) {
      SeenRequest r;
      if (!c.ReadRequest(&r)) return;
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a'));
      if (!tc.reset) return;
      c.server().WaitSignal(10s);
      c.Reset();
    });
    Client c;
    auto resp = c.Get(Context::Background(), srv.URL("/"));
    ASSERT_TRUE(resp) << resp.error().Text();
    char buf[100];
    ASSERT_TRUE(resp->Body().Read(buf));  // the part that came
    srv.Signal();
    auto body = resp->ReadBody();
    ASSERT_FALSE(body);
    EXPECT_TRUE(base::Is(body.error(), tc.want)) << body.error().Text();
    EXPECT_THAT(body.error().Text(), StartsWith(tc.wantPrefix));
  }
}

// curl bounds an answer's head (300 KiB in 7.88), so a hostile peer cannot
// make the client hold an endless one.
TEST(ClientTest, EndlessHeadersAreCutOff) {
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    if (!c.Write("HTTP/1.1 200 OK\r\n")) return;
    const std::string line = "X-Filler: " + std::string(16000, 'f') + "\r\n";
    for (int i = 0; i < 1000; ++i)
      if (!c.Write(line)) return;
  });
  Client c;
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("response headers"));
}

// ---- Redirects ----

TestServer::Handler RedirectHandler() {
  return Serve([](ServerConn& c, const SeenRequest& r) {
    const std::string port = std::to_string(c.server().port());
    if (r.target == "/old") {
      c.Respond(302, "Found", "moved", "Location: /new\r\n");
    } else if (r.target == "/temp") {
      c.Respond(307, "Temporary Redirect", "", "Location: /new\r\n");
    } else if (r.target == "/away") {
      c.Respond(301, "Moved Permanently", "", "Location: http://localhost:" + port + "/new\r\n");
    } else if (r.target.starts_with("/loop")) {
      int n = std::stoi(r.target.substr(5));
      c.Respond(302, "Found", "", "Location: /loop" + std::to_string(n + 1) + "\r\n");
    } else {
      c.Respond(200, "OK", r.method + " " + r.target + " " + r.body);
    }
  });
}

TEST(ClientTest, RedirectNotFollowedIsTheAnswer) {
  TestServer srv(RedirectHandler());
  ClientOptions opts;
  opts.redirects = RedirectMode::kNone;
  Client c(opts);
  auto resp = c.Get(Context::Background(), srv.URL("/old"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 302);
  EXPECT_EQ(resp->status, "302 Found");
  EXPECT_EQ(resp->header.Get("Location"), "/new");
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "moved");
  EXPECT_EQ(srv.Seen().size(), 1u);
}

TEST(ClientTest, RedirectsFollowedAsGoDoes) {
  TestServer srv(RedirectHandler());
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"302 GET", "GET", "/old", "", "GET /new "},
      {"302 turns POST into GET", "POST", "/old", "data", "GET /new "},
      {"307 keeps POST and body", "POST", "/temp", "data", "POST /new data"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req;
    req.method = tc.method;
    req.url = srv.URL(tc.path);
    req.body = tc.body;
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->statusCode, 200);
    EXPECT_EQ(resp->url, srv.URL("/new"));
    EXPECT_EQ(resp->ReadBody().value_or("<error>"), tc.want);
  }
  // The redirect bodies were read, so every hop used the one connection.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(ClientTest, RedirectOfStreamedBodyNeedsGetBody) {
  TestServer srv(RedirectHandler());
  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.URL("/temp");
  req.bodyReader = std::make_shared<PatternReader>(1000);
  req.contentLength = 1000;
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 307);  // cannot send the body again: handed back

  Request again;
  again.method = "POST";
  again.url = srv.URL("/temp");
  again.body = "";
  again.bodyReader = std::make_shared<base::io::StringReader>("first");
  again.contentLength = 5;
  again.getBody = []() -> base::Result<std::shared_ptr<base::io::Reader>> {
    return std::make_shared<base::io::StringReader>("fresh");
  };
  auto followed = c.Do(Context::Background(), std::move(again));
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->statusCode, 200);
  EXPECT_EQ(followed->ReadBody().value_or("<error>"), "POST /new fresh");
}

TEST(ClientTest, RedirectCheckSeesEachTargetAndMayRefuse) {
  TestServer srv(RedirectHandler());
  const base::Error refused = base::NewError("update: refusing redirect");
  std::vector<std::string> targets;
  std::vector<size_t> viaSizes;
  auto check = [&](const Request& next, const std::vector<std::string>& via) -> base::Status {
    targets.push_back(next.url);
    viaSizes.push_back(via.size());
    if (via.size() >= 3) return base::Fail(base::NewError("update: too many redirects"));
    if (next.url.find("localhost") != std::string::npos)
      return base::Failf("{} to {}", refused, next.url);
    return base::Ok();
  };
  Client c = Client().WithRedirects(RedirectMode::kFollow, check);

  // A refused target.
  auto resp = c.Get(Context::Background(), srv.URL("/away"));
  ASSERT_FALSE(resp);
  const std::string target = "http://localhost:" + std::to_string(srv.port()) + "/new";
  EXPECT_EQ(resp.error().Text(), "Get \"" + target + "\": update: refusing redirect to " + target);
  EXPECT_TRUE(base::Is(resp.error(), refused));
  ASSERT_NE(base::As<URLError>(resp.error()), nullptr);
  EXPECT_EQ(base::As<URLError>(resp.error())->url, target);
  EXPECT_EQ(targets, std::vector<std::string>{target});

  // Two redirects pass, the third is refused.
  targets.clear();
  viaSizes.clear();
  auto loop = c.Get(Context::Background(), srv.URL("/loop0"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Text(), HasSubstr("/loop3\": update: too many redirects"));
  EXPECT_EQ(viaSizes, (std::vector<size_t>{1, 2, 3}));
}

TEST(ClientTest, RedirectCheckMayHandBackTheRedirect) {
  TestServer srv(RedirectHandler());
  Client c = Client().WithRedirects(
      RedirectMode::kFollow, [](const Request&, const std::vector<std::string>&) -> base::Status {
        return base::Fail(ErrUseLastResponse);
      });
  auto resp = c.Get(Context::Background(), srv.URL("/old"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 302);
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "moved");
}

TEST(ClientTest, DefaultRedirectLimit) {
  TestServer srv(RedirectHandler());
  Client c;
  auto resp = c.Get(Context::Background(), srv.URL("/loop0"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("/loop10\": stopped after 10 redirects"));
  EXPECT_EQ(srv.Seen().size(), 10u);
}

TEST(ClientTest, AuthorizationNotSentToAnotherHost) {
  TestServer srv(RedirectHandler());
  Client c;
  Request req;
  req.url = srv.URL("/away");  // to localhost, another host name
  req.header.Set("Authorization", "Bearer x");
  req.header.Set("X-Kept", "1");
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  (void)resp->ReadBody();
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer x");
  EXPECT_FALSE(seen[1].Has("authorization"));
  EXPECT_EQ(seen[1].Header("x-kept"), "1");
}

// ---- Time-outs ----

// Reads requests and never answers until the server stops.
TestServer::Handler Silent() {
  return [](ServerConn& c) {
    SeenRequest r;
    c.ReadRequest(&r);
    c.server().WaitStop(60s);
  };
}

TEST(ClientTest, TimeoutsOnAServerThatNeverAnswers) {
  struct Case {
    std::string name;
    ClientOptions opts;
    std::string wantText;
    bool deadlineExceeded;
  };
  std::vector<Case> cases;
  {
    ClientOptions o;
    o.timeout = 300ms;
    cases.push_back({"overall", o,
                     "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                     true});
  }
  {
    ClientOptions o;
    o.responseHeaderTimeout = 300ms;
    cases.push_back({"response headers", o, "net/http: timeout awaiting response headers", false});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv(Silent());
    Client c(tc.opts);
    auto resp = c.Get(Context::Background(), srv.URL("/healthz"));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), "Get \"" + srv.URL("/healthz") + "\": " + tc.wantText);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrTimeout));
    EXPECT_EQ(base::Is(resp.error(), base::ErrDeadlineExceeded), tc.deadlineExceeded);
  }
}

TEST(ClientTest, StallWithoutResponseHeaderLimitStillWaitsForAnswer) {
  // The stall limit covers sending and receiving, not the server's think time.
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    c.server().WaitStop(1500ms);
    c.Respond(200, "OK", "late");
  });
  ClientOptions o;
  o.stallTimeout = 500ms;
  Client c(o);
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "late");
}

TEST(ClientTest, OverallTimeoutWhileReadingBody) {
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.server().WaitStop(60s);
  });
  ClientOptions o;
  o.timeout = 500ms;
  Client c(o);
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  auto body = resp->ReadBody();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading "
            "body)");
  EXPECT_TRUE(base::Is(body.error(), base::ErrDeadlineExceeded));
}

TEST(ClientTest, StallWhileReadingBody) {
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.server().WaitStop(60s);
  });
  ClientOptions o;
  o.stallTimeout = 500ms;
  Client c(o);
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  char buf[10];
  auto n = resp->Body().Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto more = resp->Body().Read(buf);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Text(), "net/http: transfer stalled: no data moved for 500ms");
  EXPECT_TRUE(base::Is(more.error(), base::ErrTimeout));
  // The error stays.
  EXPECT_FALSE(resp->Body().Read(buf));
}

TEST(ClientTest, StallDuringSlowUpload) {
  // The server reads the head and then nothing: the body backs up.
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadHead(&r)) return;
    c.server().WaitStop(60s);
  });
  ClientOptions o;
  o.stallTimeout = 1s;
  Client c(o);
  Request req;
  req.method = "POST";
  req.url = srv.URL("/ipp/print");
  req.header.Set("Content-Type", "application/ipp");
  auto reader = std::make_shared<PatternReader>(64 << 20);
  req.bodyReader = reader;
  req.contentLength = 64 << 20;
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Post \"" + srv.URL("/ipp/print") +
                                     "\": net/http: transfer stalled: no data moved for 1s");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrTimeout));
  EXPECT_LT(reader->Pos(), 64 << 20);
}

TEST(ClientTest, SlowBodyReaderIsNotAStall) {
  // A body that is produced slowly (a converter still rendering pages) does
  // not count against the stall limit: only the connection's progress does.
  class SlowReader : public base::io::Reader {
   public:
    base::Result<size_t> Read(std::span<char> buf) override {
      if (n_ == 3) return base::Fail(base::ErrEOF);
      std::this_thread::sleep_for(700ms);
      ++n_;
      buf[0] = 'p';
      return size_t{1};
    }

   private:
    int n_ = 0;
  };
  TestServer srv(Serve([](ServerConn& c, const SeenRequest& r) { c.Respond(200, "OK", r.body); }));
  ClientOptions o;
  o.stallTimeout = 300ms;
  Client c(o);
  Request req;
  req.method = "POST";
  req.url = srv.URL("/");
  req.bodyReader = std::make_shared<SlowReader>();
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "ppp");
}

TEST(ClientTest, TLSHandshakeTimeout) {
  // Accepts TCP and never speaks TLS.
  TestServer srv([](ServerConn& c) { c.server().WaitStop(60s); });
  ClientOptions o;
  o.tlsHandshakeTimeout = 300ms;
  o.roots = TLSRoots::kInsecure;
  Client c(o);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto resp = c.Get(Context::Background(), url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + url + "\": net/http: TLS handshake timeout");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrTimeout));
}

TEST(ClientTest, ConnectTimeout) {
  // A listener that never accepts, with its queue filled, drops new SYNs.
  TestServer srv([](ServerConn&) {}, /*backlog=*/0, /*accept=*/false);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(srv.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  ClientOptions o;
  o.connectTimeout = 500ms;
  Client c(o);
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv.URL("/") + "\": dial tcp 127.0.0.1:" +
                                     std::to_string(srv.port()) + ": i/o timeout");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrTimeout));
}

// ---- Streaming ----

TEST(ClientTest, StreamingUploadOfALargeBody) {
  constexpr int64_t kSize = 20 << 20;
  const uint64_t want = PatternSum(kSize);
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    while (c.ReadHead(&r)) {
      if (!c.ReadBody(&r, 0)) return;
      c.server().Record(r);
      c.Respond(200, "OK", std::to_string(r.bodyLength) + " " + std::to_string(r.bodySum));
    }
  });
  struct Case {
    std::string name;
    int64_t contentLength;
    std::string wantFraming;
  };
  const Case cases[] = {{"known length", kSize, "content-length"},
                        {"chunked", -1, "transfer-encoding"}};
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req;
    req.method = "POST";
    req.url = srv.URL("/upload");
    req.header.Set("Content-Type", "application/octet-stream");
    req.bodyReader = std::make_shared<PatternReader>(kSize, 10000);
    req.contentLength = tc.contentLength;
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->ReadBody().value_or("<error>"),
              std::to_string(kSize) + " " + std::to_string(want));
  }
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("content-length"), std::to_string(kSize));
  EXPECT_FALSE(seen[0].Has("transfer-encoding"));
  EXPECT_EQ(seen[1].Header("transfer-encoding"), "chunked");
  EXPECT_FALSE(seen[1].Has("content-length"));
}

// A chunked body whose reader fails part way is a cut to the server, never
// a body that ended: the connection is reset, and it ends inside a chunk
// (servers that read an end between chunks as the body's end see the cut
// too).
TEST(ClientTest, AChunkedBodyCutByItsReaderIsACutToTheServer) {
  std::mutex mu;
  std::string raw;  // guarded by mu
  int lastErrno = 0;
  bool ended = false;
  TestServer raws([&](ServerConn& c) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      std::lock_guard lock(mu);
      if (n <= 0) {
        lastErrno = n < 0 ? errno : 0;
        ended = true;
        return;
      }
      raw.append(buf, static_cast<size_t>(n));
    }
  });
  class CutReader : public base::io::Reader {
   public:
    base::Result<size_t> Read(std::span<char> buf) override {
      if (++calls_ > 3) return base::Fail(base::NewError("page 3 is damaged"));
      size_t n = std::min<size_t>(buf.size(), 5000);
      std::fill_n(buf.begin(), n, 'x');
      return n;
    }

   private:
    int calls_ = 0;
  };
  Client c;
  Request req;
  req.method = "POST";
  req.url = raws.URL("/");
  req.bodyReader = std::make_shared<CutReader>();
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_FALSE(resp);
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lock(mu);
      if (ended) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  ASSERT_TRUE(ended);
  EXPECT_EQ(lastErrno, ECONNRESET);
  size_t at = raw.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(raw.substr(0, at).find("Transfer-Encoding: chunked"), std::string::npos);
  // Walk the chunks: the body ends inside one, before its last one.
  std::string_view body = std::string_view(raw).substr(at + 4);
  bool inside = false;
  for (;;) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) {
      inside = true;  // inside a chunk's size line
      break;
    }
    size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    ASSERT_NE(size, 0u) << "the body got its last chunk";
    body.remove_prefix(eol + 2);
    if (body.size() < size + 2) {
      inside = true;
      break;
    }
    body.remove_prefix(size + 2);
  }
  EXPECT_TRUE(inside);
}

TEST(ClientTest, UploadReaderFaults) {
  TestServer srv(Serve([](ServerConn& c, const SeenRequest&) { c.Respond(200, "OK", ""); }));
  const base::Error diskGone = base::NewError("read /spool/1.in: input/output error");
  class FailingReader : public base::io::Reader {
   public:
    explicit FailingReader(base::Error e) : e_(std::move(e)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (sent_) return base::Fail(e_);
      sent_ = true;
      std::fill(buf.begin(), buf.begin() + 10, 'x');
      return size_t{10};
    }

   private:
    base::Error e_;
    bool sent_ = false;
  };
  Client c;
  {
    SCOPED_TRACE("reader fails");
    Request req;
    req.method = "POST";
    req.url = srv.URL("/");
    req.bodyReader = std::make_shared<FailingReader>(diskGone);
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(),
              "Post \"" + srv.URL("/") + "\": read /spool/1.in: input/output error");
    EXPECT_TRUE(base::Is(resp.error(), diskGone));
  }
  {
    SCOPED_TRACE("reader shorter than its length");
    Request req;
    req.method = "POST";
    req.url = srv.URL("/");
    req.bodyReader = std::make_shared<PatternReader>(100);
    req.contentLength = 200;
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(),
              "Post \"" + srv.URL("/") + "\": http: ContentLength=200 with Body length 100");
  }
  {
    SCOPED_TRACE("reader longer than its length: only the length is sent");
    Request req;
    req.method = "POST";
    req.url = srv.URL("/");
    req.bodyReader = std::make_shared<PatternReader>(1000);
    req.contentLength = 100;
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().Text();
    (void)resp->ReadBody();
    auto seen = srv.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().bodyLength, 100);
  }
}

TEST(ClientTest, StreamingDownloadReadInPieces) {
  constexpr int64_t kSize = 8 << 20;
  constexpr int64_t kFirst = 100 * 1024;
  std::atomic<bool> clientReadFirst{false};
  std::atomic<bool> serverSawSignal{false};
  TestServer srv([&](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    std::string data(kSize, '\0');
    for (int64_t i = 0; i < kSize; ++i) data[i] = testpeer::PatternByte(i);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    c.Write(std::string_view(data).substr(0, kFirst));
    // The rest only once the client has read from the body: Do must have
    // returned before the body arrived.
    serverSawSignal = c.server().WaitSignal(30s);
    c.Write(std::string_view(data).substr(kFirst));
  });
  Client c;
  auto resp = c.Get(Context::Background(), srv.URL("/big"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->contentLength, kSize);
  int64_t got = 0;
  bool same = true;
  char buf[7000];
  for (;;) {
    auto n = resp->Body().Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Text();
      break;
    }
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != testpeer::PatternByte(got + static_cast<int64_t>(i))) same = false;
    got += static_cast<int64_t>(*n);
    if (!clientReadFirst) {
      clientReadFirst = true;
      srv.Signal();
    }
  }
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(same);
  EXPECT_TRUE(serverSawSignal);
}

TEST(ClientTest, ReadBodyLimit) {
  TestServer srv(ServeText(200, "OK", std::string(5000, 'z')));
  Client c;
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  auto first = resp->ReadBody(4096);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 4096u);
  auto rest = resp->ReadBody();
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(rest->size(), 904u);
  resp->Close();
  char b[1];
  auto closed = resp->Body().Read(b);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrBodyReadAfterClose));
}

// ---- Cancellation ----

TEST(ClientTest, CancelWhileWaitingForHeaders) {
  TestServer srv(Silent());
  Client c;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto resp = c.Get(ctx, srv.URL("/"));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv.URL("/") + "\": context canceled");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
}

TEST(ClientTest, ContextDeadline) {
  TestServer srv(Silent());
  Client c;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto resp = c.Get(ctx, srv.URL("/"));
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv.URL("/") + "\": context deadline exceeded");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded));
}

TEST(ClientTest, CancelMidDownloadFromAnotherThread) {
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'a'));
    c.server().WaitStop(60s);
  });
  Client c;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto resp = c.Get(ctx, srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto body = resp->ReadBody();
  canceller.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "context canceled");
  EXPECT_TRUE(base::Is(body.error(), base::ErrCanceled));
}

TEST(ClientTest, CancelMidUpload) {
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadHead(&r)) return;
    c.server().WaitStop(60s);
  });
  Client c;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  Request req;
  req.method = "POST";
  req.url = srv.URL("/");
  req.bodyReader = std::make_shared<PatternReader>(int64_t{1} << 30);
  auto resp = c.Do(ctx, std::move(req));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Post \"" + srv.URL("/") + "\": context canceled");
}

// ---- Connection reuse ----

TEST(ClientTest, SequentialRequestsShareOneConnection) {
  TestServer srv(ServeText(200, "OK", "pong"));
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto resp = c.Get(Context::Background(), srv.URL("/ping"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->ReadBody().value_or("<error>"), "pong");
  }
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_EQ(srv.Seen().size(), 3u);

  // A copy with other client-level settings shares the pool.
  Client copy = c.WithTimeout(5s);
  auto resp = copy.Get(Context::Background(), srv.URL("/ping"));
  ASSERT_TRUE(resp) << resp.error().Text();
  (void)resp->ReadBody();
  EXPECT_EQ(srv.Connections(), 1);

  // Once idle connections are closed, a new one is made.
  c.CloseIdleConnections();
  auto after = c.Get(Context::Background(), srv.URL("/ping"));
  ASSERT_TRUE(after) << after.error().Text();
  (void)after->ReadBody();
  EXPECT_EQ(srv.Connections(), 2);
}

TEST(ClientTest, UnreadBodyClosesItsConnection) {
  TestServer srv(ServeText(200, "OK", std::string(2 << 20, 'q')));
  Client c;
  {
    auto resp = c.Get(Context::Background(), srv.URL("/"));
    ASSERT_TRUE(resp) << resp.error().Text();
    char b[10];
    ASSERT_TRUE(resp->Body().Read(b));
  }  // closed with most of the body unread
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  auto body = resp->ReadBody();
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), size_t{2} << 20);
  EXPECT_EQ(srv.Connections(), 2);
}

TEST(ClientTest, IdleConnectionsExpire) {
  TestServer srv(ServeText(200, "OK", "pong"));
  ClientOptions o;
  o.idleConnTimeout = 200ms;
  Client c(o);
  for (int i = 0; i < 2; ++i) {
    auto resp = c.Get(Context::Background(), srv.URL("/"));
    ASSERT_TRUE(resp) << resp.error().Text();
    (void)resp->ReadBody();
    if (i == 0) std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(srv.Connections(), 2);
}

// An idle connection is closed when its idle time ends, not when the client
// next takes one: a printer would otherwise hold it (in CLOSE-WAIT on our
// side) for as long as the process makes no other request.
TEST(ClientTest, IdleConnectionsAreClosedWhenTheirTimeEnds) {
  std::atomic<bool> closedByClient{false};
  TestServer srv([&](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    c.Respond(200, "OK", "pong");
    // Waits for the next request or for the client to close.
    SeenRequest next;
    if (!c.ReadHead(&next)) {
      closedByClient = true;
      c.server().Signal();
    }
  });
  ClientOptions o;
  o.idleConnTimeout = 300ms;
  Client c(o);
  auto resp = c.Get(Context::Background(), srv.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "pong");
  resp->Close();
  // Generous: the connection goes after 300 ms; without a reaper, never.
  EXPECT_TRUE(srv.WaitSignal(20s));
  EXPECT_TRUE(closedByClient.load());
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(ClientTest, ServerClosingKeptConnectionIsNotAnError) {
  // Answers one request per connection, then closes it without saying so,
  // as printers that drop idle connections do.
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadRequest(&r)) return;
    c.Respond(200, "OK", std::to_string(r.bodyLength));
  });
  Client c;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Request req;
    req.method = "POST";
    req.url = srv.URL("/");
    req.bodyReader = std::make_shared<PatternReader>(5000);
    req.contentLength = 5000;
    req.getBody = []() -> base::Result<std::shared_ptr<base::io::Reader>> {
      return std::make_shared<PatternReader>(5000);
    };
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->ReadBody().value_or("<error>"), "5000");
    if (i == 1) std::this_thread::sleep_for(50ms);  // let the close arrive once
  }
  EXPECT_EQ(srv.Connections(), 3);
}

TEST(ClientTest, EarlyAnswerDuringUpload) {
  // A printer that wants TLS answers 426 before taking the document.
  TestServer srv([](ServerConn& c) {
    SeenRequest r;
    if (!c.ReadHead(&r)) return;
    c.Respond(426, "Upgrade Required", "use tls", "Connection: close\r\n");
    (void)c.ReadBody(&r, 0);  // takes what still comes, until the client stops
  });
  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.URL("/ipp/print");
  req.bodyReader = std::make_shared<PatternReader>(int64_t{256} << 20);
  req.contentLength = int64_t{256} << 20;
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, "426 Upgrade Required");
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "use tls");
}

TEST(ClientTest, ResponseOutlivesItsClient) {
  TestServer srv(ServeText(200, "OK", std::string(1 << 20, 'k')));
  std::optional<Response> resp;
  {
    Client c;
    auto r = c.Get(Context::Background(), srv.URL("/"));
    ASSERT_TRUE(r) << r.error().Text();
    resp.emplace(std::move(*r));
  }
  auto body = resp->ReadBody();
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), size_t{1} << 20);
}

TEST(ClientTest, ManyThreadsAtOnce) {
  TestServer srv(
      Serve([](ServerConn& c, const SeenRequest& r) { c.Respond(200, "OK", r.target); }));
  Client c;
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = c.Get(Context::Background(), srv.URL(path));
        if (resp && resp->ReadBody().value_or("") == path) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Connections are reused rather than made per request. With more threads
  // than the idle connections kept for one host, some that come back while
  // the pool is full are closed, and how many depends on the scheduling.
  EXPECT_LE(srv.Connections(), kThreads * kEach / 4);
}

// ---- TLS ----

class ClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(true); }
  void StartServer(bool www) {
    if (server_) server_->Stop();
    if (dir_.empty()) {
      char tmpl[] = "/tmp/tw-http-tls-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    server_ = std::make_unique<testutil::TLSServer>(dir_);
    if (!server_->Start(www)) {
      if (PeerMissing(server_->why())) GTEST_SKIP() << server_->why();
    }
    auto pem = base::io::ReadFile(server_->CAPath());
    ASSERT_TRUE(pem) << pem.error().Text();
    caPEM_ = *pem;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

  std::filesystem::path dir_;
  std::unique_ptr<testutil::TLSServer> server_;
  std::string caPEM_;
};

TEST_F(ClientTLSTest, RootsAndServerName) {
  struct Case {
    std::string name;
    TLSRoots roots;
    bool givenRoot;
    std::string serverName;
    bool ok;
    std::string wantErr;
    bool http2;
  };
  const Case cases[] = {
      {"given root and name", TLSRoots::kPEM, true, "printer.test", true, "", false},
      {"system roots do not know the CA", TLSRoots::kSystem, false, "printer.test", false,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", false},
      {"given root, wrong name", TLSRoots::kPEM, true, "", false,
       "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1", false},
      {"another root", TLSRoots::kPEM, false, "printer.test", false,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", false},
      {"no verification", TLSRoots::kInsecure, false, "", true, "", false},
      {"HTTP/2 offered to an HTTP/1 server", TLSRoots::kPEM, true, "printer.test", true, "", true},
  };
  // A root that did not sign the server's certificate.
  ASSERT_EQ(testutil::RunProcess(
                {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", (dir_ / "other.key").string(), "-out",
                 (dir_ / "other.pem").string(), "-days", "2", "-subj", "/CN=Other CA"})
                .exitCode,
            0);
  const std::string otherPEM = base::io::ReadFile((dir_ / "other.pem").string()).value_or("");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.roots = tc.roots;
    o.rootsPEM = tc.givenRoot ? caPEM_ : otherPEM;
    o.serverName = tc.serverName;
    o.http2 = tc.http2;
    Client c(o);
    auto resp = c.Get(Context::Background(), URL());
    if (tc.ok) {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->statusCode, 200);
      auto body = resp->ReadBody();
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_THAT(*body, HasSubstr("s_server"));
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Text(), "Get \"" + URL() + "\": " + tc.wantErr);
      EXPECT_TRUE(base::Is(resp.error(), ErrTLSVerify)) << resp.error().Text();
    }
  }
}

TEST_F(ClientTLSTest, ServerNameKeepsTheURLsHostHeader) {
  StartServer(/*www=*/false);
  if (IsSkipped()) return;
  ClientOptions o;
  o.roots = TLSRoots::kPEM;
  o.rootsPEM = caPEM_;
  o.serverName = "printer.test";
  o.responseHeaderTimeout = 1s;  // this server never answers
  Client c(o);
  auto resp = c.Get(Context::Background(), URL() + "ipp/print");
  ASSERT_FALSE(resp);
  // The handshake passed (the certificate names only printer.test); the
  // request itself still names the address that was asked for.
  EXPECT_THAT(resp.error().Text(), HasSubstr("timeout awaiting response headers"));
  server_->Stop();
  const std::string got = server_->Received();
  EXPECT_THAT(got, HasSubstr("GET /ipp/print HTTP/1.1\r\n"));
  EXPECT_THAT(got, HasSubstr("Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"));
}

}  // namespace
}  // namespace tarnwick::http
