// The server under a shortage: accept failures and threads that cannot be
// made must cost one connection, never the process, and must be seen.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/test_server.h"
#include "internal/net/test_certs.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

void Hello(ResponseWriter& w, ServerRequest&) { (void)w.Write("hello"); }

// Fails Accept a few times as a listener out of descriptors does, then
// reports itself closed.
class FailingListener final : public net::Listener {
 public:
  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    if (failures_++ < 3) return base::Fail(base::NewError("accept tcp: too many open files"));
    return base::Fail(base::ErrClosed);
  }
  base::Status Close() override { return base::Ok(); }
  [[nodiscard]] std::string Addr() const override { return "127.0.0.1:1"; }

 private:
  int failures_ = 0;
};

TEST(ServerLoadTest, AcceptFailuresAreWarnings) {
  testutil::LogCapture logs;
  ServerOptions o;
  // As the application has it: the server's own complaints kept at debug.
  o.errorLog = [](std::string_view line) { base::log::Debug(line); };
  Server srv(Hello, o);
  auto st = srv.Serve(std::make_shared<FailingListener>());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrClosed)) << st.error().Text();
  // The first of a burst is logged, the others only counted (for the next
  // line, a minute later at the earliest).
  auto warned = logs->With("http: Accept error; retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warned[0].Get("err"), "accept tcp: too many open files");
}

// Runs in a child process: serves, then lowers the task limit so that no
// thread can be made, connects, and raises it again. Exits 0 when the
// connection without a thread was closed, logged, and the next one served.
[[noreturn]] void ServeWithoutThreads() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "child: %s\n", what);
    std::_Exit(3);
  };
  testutil::LogCapture logs;
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) fail("listen");
  std::string addr = (*ln)->Addr();
  std::shared_ptr<net::Listener> l = std::move(*ln);
  Server srv(Hello);
  std::thread serving([&] { (void)srv.Serve(l); });

  // The task limit does not hold for root: drop to an ordinary user first.
  if (geteuid() == 0 &&
      (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
    fail("setresuid");
  rlimit old{};
  if (getrlimit(RLIMIT_NPROC, &old) != 0) fail("getrlimit");
  rlimit none = old;
  none.rlim_cur = 0;
  if (setrlimit(RLIMIT_NPROC, &none) != 0) fail("setrlimit");
  {
    RawClient c(addr);
    if (!c.ok() || !c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) fail("send");
    if (!c.ServerClosed(5s)) fail("the connection without a thread was not closed");
  }
  rlimit back = old;
  back.rlim_cur = old.rlim_max;
  if (setrlimit(RLIMIT_NPROC, &back) != 0) fail("setrlimit back");
  {
    RawClient c(addr);
    if (!c.ok() || !c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) fail("send again");
    auto r = c.ReadResponse();
    if (!r || r->body != "hello") fail("the next connection was not served");
  }
  auto warned = logs->With("http: no thread for a connection; closed it");
  if (warned.size() != 1 || warned[0].level != base::log::Level::kWarn ||
      warned[0].Get("remote").empty())
    fail("no warning for the dropped connection");
  (void)srv.Close();
  serving.join();
  std::fprintf(stderr, "served after the shortage\n");
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(ServerLoadTest, ConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithoutThreads(), ::testing::ExitedWithCode(0), "served after the shortage");
}

// A crowd of connections from many addresses, far more than the cap, that
// each hold their connection: the server's threads stay within the cap
// (one a connection), the longest waiting connections are closed for the
// new ones, and a client that asks is answered.
TEST(ServerLoadTest, ConnectionThreadsStayWithinTheConnectionCap) {
  net::testing::PemPair cert = net::testing::MakeCert("print.example", "DNS:print.example", false);
  auto tls = std::make_shared<net::TLSConfig>();
  auto c = net::Certificate::FromPEM(cert.cert, cert.key);
  ASSERT_TRUE(c);
  tls->getCertificate = [c = *c](const net::ClientHelloInfo&) {
    return base::Result<net::CertificateChoice>(net::CertificateChoice{c, ""});
  };
  struct Case {
    const char* name;
    bool tls;
    std::string sent;  // what each connection of the crowd sends, and then nothing
  };
  const Case cases[] = {
      {"silent connections", false, ""},
      {"half heads", false, "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"TLS connections that never begin their handshake", true, ""},
      {"TLS connections that stop inside their first record", true,
       std::string("\x16\x03\x01\x02\x00", 5)},
  };
  constexpr int kCap = 8;
  // Threads counted out and not yet gone: each has a few instructions of
  // its own left to run, a little longer under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kEnding = 4;
#else
  constexpr int kEnding = 2;
#endif
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.maxConns = kCap;
    o.readHeaderTimeout = 10s;
    ServerFixture srv(Hello, o, tc.tls ? tls : nullptr);
    const int port = std::stoi(srv.port());
    // A client's request on a fresh connection from 127.0.0.2: the body of
    // the answer.
    auto ask = [&]() -> std::string {
      std::unique_ptr<net::Conn> conn = net::NewTCPConn(testutil::ConnectFrom("127.0.0.2", port));
      if (tc.tls) {
        auto cfg = std::make_shared<net::TLSConfig>();
        cfg->insecureSkipVerify = true;
        auto tlsConn = net::TLSClient(std::move(conn), cfg);
        (void)tlsConn->SetDeadline(In(5s));
        if (!tlsConn->Handshake(base::Context::Background())) return "(no handshake)";
        conn = std::move(tlsConn);
      }
      RawClient phone(std::move(conn));
      if (!phone.Send(Get("/"))) return "(not sent)";
      auto r = phone.ReadResponse();
      return r ? r->body : phone.LastError().Text();
    };
    // Served once, so that what the process starts once runs already.
    ASSERT_EQ(ask(), "hello");
    ASSERT_TRUE(Eventually([&] { return srv.server().OpenConns() == 0; }));
    std::this_thread::sleep_for(50ms);
    const int before = testutil::ThreadsOf(::getpid());
    std::atomic<bool> done{false};
    std::atomic<int> most{before};
    std::thread watch([&] {
      while (!done) {
        int n = testutil::ThreadsOf(::getpid());
        if (n > most) most = n;
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<int> crowd;
    for (int i = 0; i < 400; ++i) {
      int fd = testutil::ConnectFrom("127.0.0." + std::to_string(10 + i % 80), port);
      ASSERT_GE(fd, 0);
      if (!tc.sent.empty()) {
        ASSERT_EQ(::write(fd, tc.sent.data(), tc.sent.size()),
                  static_cast<ssize_t>(tc.sent.size()));
      }
      crowd.push_back(fd);
    }
    // The newest client is answered; the crowd's oldest were closed for it.
    EXPECT_EQ(ask(), "hello");
    done = true;
    watch.join();
    // A thread a connection at most, beside the watcher's and those in
    // their last steps after their connection was counted out.
    EXPECT_LE(most.load(), before + kCap + 1 + kEnding) << "threads before the crowd: " << before;
    EXPECT_LE(srv.server().OpenConns(), static_cast<size_t>(kCap));
    EXPECT_TRUE(srv.WaitLog("too many connections; closed the longest waiting one"));
    for (int fd : crowd) ::close(fd);
  }
}

}  // namespace
}  // namespace tarnwick::http
