// The server under a shortage: accept failures and threads that cannot be
// made must cost one connection, never the process, and must be seen.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/test_server.h"
#include "internal/testutil/log_capture.h"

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

}  // namespace
}  // namespace tarnwick::http
