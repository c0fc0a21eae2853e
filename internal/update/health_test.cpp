/*
 * Runs the probe against real loopback sockets and checks the version or the error that it
 * returns. CannedServer plays the server on its own thread, replying with fixed bytes or keeping
 * silent, so status lines, bodies and delays are under the test's control. The failure tests look
 * at the kind of error as well: refused, timed out and cancelled must stay distinguishable through
 * base::Is. HealthAddr and ValidHealthAddr are not exercised here.
 */
#include "internal/update/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/net/tcp.h"

namespace tarnwick::update {
namespace {

// A loopback server that answers every connection with one canned response
// (or, when silent, reads and never answers) and records the request lines.
class CannedServer {
 public:
  // Port 0 lets the system choose a free port, which Addr then reports. The socket listens before
  // the thread starts, so a client may connect as soon as the constructor returns.
  explicit CannedServer(std::string response, bool silent = false)
      : response_(std::move(response)), silent_(silent) {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: closing the listener makes the pending Accept fail, which ends loop;
  // joining first would wait forever.
  ~CannedServer() {
    (void)ln_->Close();
    thread_.join();
  }
  std::string Addr() const { return ln_->Addr(); }
  std::string RequestLine() {
    // The server thread writes the line while the test may be reading it.
    std::lock_guard<std::mutex> lock(mu_);
    return requestLine_;
  }

 private:
  // Serves one connection at a time, until Accept fails because the destructor closed the
  // listener.
  void loop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      std::unique_ptr<net::Conn> conn = std::move(*c);
      std::string got;
      char buf[1024];
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      // A request may arrive in pieces, so reading goes on to the blank line that ends its
      // headers. The deadline or a closed connection breaks the wait.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = conn->Read(buf);
        if (!n) break;
        got.append(buf, *n);
      }
      {
        // Recorded before the response goes out, so a client that has its answer also finds the
        // request line set.
        std::lock_guard<std::mutex> lock(mu_);
        requestLine_ = got.substr(0, got.find("\r\n"));
      }
      if (silent_) {
        // Hold the connection until the client gives up.
        (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(8));
        (void)conn->Read(buf);
      } else {
        (void)conn->Write(response_);
      }
      (void)conn->Close();
    }
  }

  std::string response_;
  bool silent_;
  std::unique_ptr<net::Listener> ln_;
  // Started in the constructor's body, once every member exists, including the mutex and the
  // string declared below it.
  std::thread thread_;
  std::mutex mu_;
  std::string requestLine_;
};

// Builds a complete response whose Content-Length matches body. Each header line in extra must end
// with its own CRLF, because the blank line that closes the headers follows directly.
std::string answer(std::string_view statusLine, std::string_view body,
                   std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                     statusLine, body.size(), extra, body);
}

// An empty err marks a case that must succeed, and version is compared only then. A missing
// version is still a success with an empty string, while any status line other than 200 is
// reported without regard to the body.
TEST(HealthCheckTest, Answers) {
  struct Case {
    std::string name, response, version, err;
  } cases[] = {
      {"healthy", answer("200 OK", R"({"status":"ok","version":"2.2.0"})"), "2.2.0", ""},
      {"trailing data after the object",
       answer("200 OK", R"({"status":"ok","version":"2.3.1"} and more)"), "2.3.1", ""},
      {"no version", answer("200 OK", R"({"status":"ok"})"), "", ""},
      {"extra keys", answer("200 OK", R"({"version":"1.0.0","x":[1,2],"status":"ok"})"), "1.0.0",
       ""},
      {"store unavailable", answer("200 OK", R"({"status":"store unavailable"})"), "",
       "/healthz: status store unavailable"},
      {"503", answer("503 Service Unavailable", R"({"status":"store unavailable"})"), "",
       "/healthz: 503 Service Unavailable"},
      {"404", answer("404 Not Found", "404 page not found\n"), "", "/healthz: 404 Not Found"},
      {"redirect is the answer", answer("302 Found", "", "Location: /elsewhere\r\n"), "",
       "/healthz: 302 Found"},
  };
  auto probe = HealthCheck();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, while the one probe is reused across all of them.
    CannedServer srv(c.response);
    auto got = probe(base::Context::Background(), srv.Addr());
    EXPECT_EQ(srv.RequestLine(), "GET /healthz HTTP/1.1");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.version);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(HealthCheckTest, UndecodableBodies) {
  // Valid JSON as a whole, so only the limit can make it fail: the first 4096 bytes end inside the
  // run of 5000 x's, leaving the string and the object open.
  std::string big =
      R"({"status":"ok","pad":")" + std::string(5000, 'x') + R"(","version":"2.2.0"})";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"not JSON", "hello"},          {"empty", ""},
      {"cut off at 4096 bytes", big}, {"status is a number", R"({"status":1})"},
      {"an array", R"(["ok"])"},
  };
  auto probe = HealthCheck();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer srv(answer("200 OK", c.body));
    auto got = probe(base::Context::Background(), srv.Addr());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("/healthz: ")) << got.error().Text();
    // Tells a decoding error from an answer that was decoded but was not "ok", since that one
    // begins with "/healthz: status".
    EXPECT_FALSE(got.error().Text().starts_with("/healthz: status")) << got.error().Text();
  }
}

TEST(HealthCheckTest, RefusedConnectionKeepsItsIdentity) {
  // Listening and closing again yields an address with a real port number on which this test no
  // longer listens.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  auto got = HealthCheck()(base::Context::Background(), addr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrConnRefused)) << got.error().Text();
}

TEST(HealthCheckTest, SilentServerFailsWithinTheClientLimit) {
  // The empty response is never sent; the server reads the request and then holds the connection
  // open.
  CannedServer srv("", /*silent=*/true);
  auto start = std::chrono::steady_clock::now();
  auto got = HealthCheck()(base::Context::Background(), srv.Addr());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrTimeout)) << got.error().Text();
  // The client's own 3-second limit ended it, not the server's 8 s hold.
  EXPECT_LT(took, std::chrono::seconds(7));
}

TEST(HealthCheckTest, CancelledContextEndsTheProbe) {
  CannedServer srv("", /*silent=*/true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the probe starts. The server would not answer either, so a probe that ignored
  // its context would end with a timeout instead of ErrCanceled.
  cancel();
  auto got = HealthCheck()(ctx, srv.Addr());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
}

}  // namespace
}  // namespace tarnwick::update
