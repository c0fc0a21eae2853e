// The serve and healthcheck commands of the real executable, with real
// clients (curl, openssl), inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/tarnwick/run.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/base/context.h"
#include "internal/model/odoo_link.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/store/store.h"
#include "internal/testutil/pids_cgroup.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

// One server run serves the whole test, so the order matters: the endpoints are checked while it
// is up, then an unfinished upload is held open across SIGINT, and the log is read last, after the
// exit, for the order in which the parts stopped.
TEST(ServeTest, ServesHealthAndPublicCertificateAndStopsOnInterrupt) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  TW_REQUIRE_PROGRAM("openssl");
  testutil::TempDir dir("tw-serve");
  // A phone and a printer, for an upload that the IPP service reads.
  std::string key = enrollWithPrinter(dir.Join("data"), "printer", "ipp://127.0.0.1:9/ipp/print");
  // Without a key there is no enrolled phone, and the upload path built from it further down would
  // not lead to the printer.
  ASSERT_FALSE(key.empty());
  // The admin port has to be known beforehand because healthcheck and curl are pointed at it;
  // nothing here connects to the plain HTTP port, so that one can be 0.
  int admin = testutil::FreePort();
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  // Both lines are needed: the checks below talk to the admin side and to port 8443, and the
  // second listener reports itself separately.
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  auto serving = linesWith(srv.Log(), "msg=\"tarnwick: serving\"");
  // An assertion that ends the test, because serving[0] is read next.
  ASSERT_EQ(serving.size(), 1u);
  EXPECT_NE(serving[0].find(" version=2.2.0"), std::string::npos) << serving[0];
  EXPECT_NE(serving[0].find(" admin=" + adminArg(admin)), std::string::npos) << serving[0];
  EXPECT_NE(serving[0].find(" data=" + dir.path() + "/data"), std::string::npos) << serving[0];
  EXPECT_NE(srv.Log().find("port=8443"), std::string::npos) << "the default public port";

  auto hc = testutil::RunProcess({TW_TARNWICK_EXE, "healthcheck", "--addr", adminArg(admin)});
  EXPECT_EQ(hc.exitCode, 0) << hc.out;
  EXPECT_EQ(hc.out, "ok 2.2.0\n");

  auto curl = testutil::RunProcess({"curl", "-s", "http://" + adminArg(admin) + "/healthz"});
  EXPECT_EQ(curl.exitCode, 0);
  EXPECT_EQ(curl.out, R"({"status":"ok","version":"2.2.0"})");

  // Input from /dev/null makes s_client finish after the handshake instead of waiting for typing.
  // The shell reports the status of the last command in the pipe, so 0 means that x509 was given a
  // certificate it could parse.
  auto cert = testutil::RunProcess(
      {"sh", "-c",
       "openssl s_client -connect 127.0.0.1:8443 -servername tarnwick.local </dev/null "
       "2>/dev/null | openssl x509 -noout -subject -ext subjectAltName"});
  EXPECT_EQ(cert.exitCode, 0) << cert.out;
  EXPECT_NE(cert.out.find("subject=CN = tarnwick.local"), std::string::npos) << cert.out;
  EXPECT_NE(cert.out.find("DNS:tarnwick.local"), std::string::npos) << cert.out;

  // The output is the status and the body's size, such as "404 1532"; "404 0" would be an error
  // without a page.
  auto miss = testutil::RunProcess({"curl", "-k", "-s", "-o", "/dev/null", "-w",
                                    "%{http_code} %{size_download}",
                                    "https://127.0.0.1:8443/no/such/path"});
  // An unknown address is answered with a page of the site's own.
  EXPECT_TRUE(miss.out.starts_with("404 ") && miss.out != "404 0") << miss.out;

  // A slow upload: 200 kB announced, 1 kB sent every 100 ms, so it would
  // take 20 s; the interrupt must not wait for it longer than the drain.
  auto cfg = std::make_shared<net::TLSConfig>();
  // This connection is about how long an upload lives, so the chain is not checked here; the
  // certificate's names were compared above.
  cfg->insecureSkipVerify = true;
  auto up = net::DialTLS(base::Context::Background(), "127.0.0.1:8443", cfg);
  ASSERT_TRUE(up) << up.error().Text();
  // The sender thread and this one both use the connection: one writes while the other later
  // reads.
  std::shared_ptr<net::Conn> conn(std::move(*up));
  // An enrolled phone's print job, so that its body is read as it comes.
  std::string path = "/p/" + key + "/printer";
  // The announced length also covers the IPP request and the first bytes of the document. What is
  // written here is far short of it, so the server is left waiting for more body.
  ASSERT_TRUE(conn->Write("POST " + path +
                          " HTTP/1.1\r\nHost: tarnwick.local\r\n"
                          "Content-Type: application/ipp\r\nContent-Length: 200000\r\n\r\n" +
                          ippRequest(0x0002, "ipps://tarnwick.local:8443" + path, "%PDF-1.4\n")));
  std::atomic<bool> stop{false};
  // The lambda holds conn and stop by reference, so the thread must be joined before either goes
  // away. It also ends by itself once a write fails, which is what a close by the server leads to.
  std::thread sender([&] {
    std::string chunk(1000, 'x');
    while (!stop.load()) {
      if (!conn->Write(chunk)) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Ten chunks or so go out first, so the interrupt meets an upload in progress with most of its
  // body still to come.
  std::this_thread::sleep_for(1s);
  auto began = std::chrono::steady_clock::now();
  // Waits for the exit as well as sending the signal. Its 30 s are well above the 14 s allowed
  // below, so a slow stop is measured as slow and not mistaken for a hang.
  int status = srv.proc().Signal(SIGINT, 30s);
  auto took = std::chrono::steady_clock::now() - began;
  // The server closed the upload's connection: a read ends at once.
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  char buf[256];
  auto n = conn->Read(buf);
  // Only a read that fails for another reason than the deadline counts as closed: a timeout means
  // that the connection was still open, and received bytes would make n a value.
  bool closedByServer = !n && !net::IsTimeout(n.error());
  stop = true;
  // The join comes before the assertions on status. A failing ASSERT returns from the test, and
  // destroying a std::thread that is still joinable terminates the whole test program.
  sender.join();
  (void)conn->Close();
  ASSERT_NE(status, -1) << "serve did not stop after the interrupt\n" << srv.Log();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << srv.Log();
  EXPECT_TRUE(closedByServer) << "the upload's connection was left open";
  // The drain bound is 10 s; give the way out a little on top.
  EXPECT_LT(took, 14s);
  // With about 19 s of upload left at the interrupt, a time between 9 and 14 s shows both sides of
  // the rule: the upload was neither cut off at once nor waited for to its end. The second below
  // 10 is slack for timing.
  EXPECT_GE(took, 9s) << "the upload was allowed to go on while the listeners drained";

  std::string log = srv.Log();
  auto down = log.find("msg=\"tarnwick: shutting down\"");
  ASSERT_NE(down, std::string::npos) << log;
  std::vector<std::string> parts;
  for (const auto& line : linesWith(log, "msg=\"app: stopped\"")) {
    auto p = line.find(" part=");
    // Takes everything after " part=" (6 characters) to the end of the line, so part has to be the
    // last field.
    std::string v = line.substr(p + 6);
    // Values with a space are logged in quotes: "odoo pollers" is 14 characters with them, and
    // substr(1, 12) leaves the 12 inside.
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    parts.push_back(v);
  }
  std::vector<std::string> want = {"listeners",      "updater", "discovery",
                                   "odoo pollers",   "queue",   "renderer",
                                   "renderer start", "store",   "drain"};
  // Compares whole lists, so a part that is missing, logged twice or stopped out of turn fails the
  // test.
  EXPECT_EQ(parts, want) << log;
  EXPECT_LT(down, log.find("msg=\"app: stopped\""));
}

// The same way out as for the interrupt, but with SIGTERM and no connection open, so there is no
// upload to hold up the drain.
TEST(ServeTest, TerminationRequestStopsInOrder) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-serve");
  ServeProcess srv(dir.path(),
                   {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  int status = srv.proc().Signal(SIGTERM, 20s);
  ASSERT_NE(status, -1) << srv.Log();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(srv.Log().find("msg=\"tarnwick: shutting down\""), std::string::npos);
  EXPECT_NE(srv.Log().find("msg=\"app: stopped\" part=drain"), std::string::npos);
}

TEST(ServeTest, AdminPortInUseFails) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-serve");
  // This listener stays open to the end of the test, which keeps the port taken while serve tries
  // to bind it.
  auto busy = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  std::string addr = (*busy)->Addr();
  ServeProcess srv(dir.path(), {"--admin-addr", addr, "--http-addr", "127.0.0.1:0"});
  // Signal number 0 delivers nothing, so this is a plain wait of up to 30 s for serve to give up
  // by itself.
  int status = srv.proc().Signal(0, 30s);
  ASSERT_NE(status, -1) << srv.Log();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto failed = linesWith(srv.Log(), "msg=\"tarnwick: serve failed\"");
  ASSERT_EQ(failed.size(), 1u) << srv.Log();
  EXPECT_NE(failed[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(failed[0].find("err=\"app: admin listener: listen tcp " + addr +
                           ": address already in use\""),
            std::string::npos)
      << failed[0];
  // The line that announces readiness must not appear when the admin listener could not be bound.
  EXPECT_EQ(srv.Log().find("tarnwick: serving"), std::string::npos);
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  for (const auto& line :
       linesWith(readFile("/proc/" + std::to_string(pid) + "/limits"), "Max open files")) {
    // The label itself contains spaces, so it is cut off before the columns are read: "Max open
    // files  1024  524288  files" gives "1024" and "524288".
    std::istringstream in(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  // No such line, for instance because the process is gone, gives two empty strings, which equal
  // no limit.
  return {};
}

TEST(ServeTest, RaisesTheOpenFileLimitToTheHardOne) {
  TW_PRIVATE_NETWORK();
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // An unlimited value would not read as a number in /proc, and a hard limit of 1,024 or less
  // leaves no gap between it and the soft limit set below.
  if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 1024)
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  testutil::TempDir dir("tw-serve");
  // serve inherits a soft limit of 1,024 from this process.
  rlimit low = mine;
  // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
  // one, but could not win back a lowered hard limit.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ServeProcess srv(dir.path(),
                   {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"});
  // Limits belong to each process, so putting this one's back leaves the child at 1,024 and lets
  // later tests run under the usual limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  std::string hard = std::to_string(mine.rlim_max);
  EXPECT_EQ(openFileLimits(srv.proc().pid()), std::make_pair(hard, hard));
  auto logged = linesWith(srv.Log(), "msg=\"tarnwick: open file limit\"");
  ASSERT_EQ(logged.size(), 1u) << srv.Log();
  EXPECT_NE(logged[0].find("level=DEBUG"), std::string::npos) << logged[0];
  // With a hard limit of 524288 the line holds " before=1024 soft=524288 hard=524288".
  EXPECT_NE(logged[0].find(" before=1024 soft=" + hard + " hard=" + hard), std::string::npos)
      << logged[0];
}

TEST(ServeTest, PublicPortOnTheAdminPortLeavesTheAdminSideUp) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-serve");
  int admin = testutil::FreePort();
  {
    std::filesystem::create_directories(dir.path() + "/data");
    auto st = store::Open(dir.path() + "/data/tarnwick.db");
    ASSERT_TRUE(st);
    // The public port is stored before serve starts, so that it finds the clash at startup. The
    // enclosing block drops this handle to the database before serve opens the same file.
    ASSERT_TRUE((*st)->SetSetting("public_port", std::to_string(admin)));
  }
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  auto conflict =
      linesWith(srv.Log(), "msg=\"app: public port conflict; public listener not started\"");
  ASSERT_EQ(conflict.size(), 1u) << srv.Log();
  EXPECT_NE(conflict[0].find("level=ERROR"), std::string::npos) << conflict[0];
  auto r = testutil::RunProcess(
      {"curl", "-sS", "--max-time", "10", "http://" + adminArg(admin) + "/healthz"});
  EXPECT_EQ(r.out, R"({"status":"ok","version":"2.2.0"})");
  // A port clash on the public side is logged as an error but must not end the process, unlike a
  // clash on the admin side.
  EXPECT_TRUE(srv.proc().Running());
}

// An Odoo print agent on loopback that answers every request with body.
class OdooAgent {
 public:
  explicit OdooAgent(std::string body) : body_(std::move(body)) {
    auto ln = net::Listen("127.0.0.1:0");
    // EXPECT and a return, since the ASSERT macros cannot be used in a constructor. ln_ then stays
    // null, which tells the destructor that no thread was started.
    EXPECT_TRUE(ln) << ln.error().Text();
    if (!ln) return;
    ln_ = std::shared_ptr<net::Listener>(std::move(*ln));
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: closing the listener makes the pending Accept fail, which ends serve() and
  // lets the join return. Joining first would wait forever.
  ~OdooAgent() {
    if (!ln_) return;
    (void)ln_->Close();
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://" + ln_->Addr(); }
  [[nodiscard]] int answered() const { return answered_.load(); }

 private:
  // Runs on thread_ and handles one connection at a time until Accept fails.
  void serve() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      // The request's head and body, then the answer; one request a connection.
      std::string in;
      char buf[16384];
      // The full size of the request, unknown until the blank line after the head has arrived.
      // With that found at 120 and a Content-Length of 50, need is 120 + 4 + 50 = 174, and reading
      // goes on until 174 bytes are in.
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
        // A failed read ends the loop, and the answer is written all the same.
        if (!n) break;
        in.append(buf, *n);
        auto head = in.find("\r\n\r\n");
        if (need == std::string::npos && head != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          // "Content-Length: " is 16 characters long, and stoul stops at the line's end. A request
          // without the header is taken to have no body.
          size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          need = head + 4 + len;
        }
      }
      (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n");
      (void)(*c)->Write(body_);
      (void)(*c)->Close();
      answered_++;
    }
  }

  const std::string body_;
  std::shared_ptr<net::Listener> ln_;
  std::thread thread_;
  // Atomic because the test reads the count while the agent's thread raises it.
  std::atomic<int> answered_{0};
};

// A figure of a process's memory in KiB from /proc (VmHWM: the peak
// resident memory; VmRSS: now), or -1.
long memoryKiB(pid_t pid, const char* field) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(field);
  // The field is passed with its colon. atol skips the blanks after it and stops at the unit, so
  // "VmHWM:  51200 kB" gives 51200.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

// A poll answered with 16.6 MB of arrays nested 8 million levels deep is an
// unexpected response, and reading it leaves serve's memory small.
TEST(ServeTest, ADeeplyNestedOdooReplyIsRefusedWithoutTakingTheMemory) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-serve");
  const int depth = 8'300'000;
  // The reply is well-formed JSON: x is an extra member beside an empty job list, and each opening
  // bracket has its closing one. A refusal therefore cannot come from broken syntax.
  OdooAgent agent(R"({"jsonrpc":"2.0","id":1,"result":{"jobs":[],"x":)" + std::string(depth, '[') +
                  std::string(depth, ']') + "}}");
  int64_t linkID = 0;
  {
    std::filesystem::create_directories(dir.path() + "/data");
    auto st = store::Open(dir.path() + "/data/tarnwick.db");
    ASSERT_TRUE(st);
    model::OdooLink link;
    link.Name = "shop";
    // The agent must already be listening here, since its port is part of the stored URL.
    link.URL = agent.url();
    link.Token = "agent-token";
    link.Site = "main";
    link.Enabled = true;
    auto id = (*st)->UpsertOdooLink(link);
    ASSERT_TRUE(id) << id.error().Text();
    linkID = *id;
  }
  int admin = testutil::FreePort();
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  const long atStart = memoryKiB(srv.proc().pid(), "VmRSS:");
  std::string lastError;
  // The poll's outcome is read from the link's row in the database, opened afresh every 200 ms.
  // After 60 s without an error the text is still empty, and the comparison below fails with the
  // log.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < end && lastError.empty();) {
    std::this_thread::sleep_for(200ms);
    auto st = store::Open(dir.path() + "/data/tarnwick.db");
    ASSERT_TRUE(st);
    auto links = (*st)->ListOdooLinks();
    ASSERT_TRUE(links);
    for (const auto& l : *links)
      if (l.ID == linkID) lastError = l.LastError;
  }
  // The exact text matters: any other error, such as a failed connection, would show that the
  // nested reply was never judged.
  EXPECT_EQ(lastError, "odoo /print_agent/poll: unexpected response") << srv.Log();
  EXPECT_GE(agent.answered(), 1);
  ASSERT_TRUE(srv.proc().Running()) << srv.Log();
  // The peak counts, not the present figure, so memory taken while reading the reply shows even if
  // it has been given back since.
  long peak = memoryKiB(srv.proc().pid(), "VmHWM:");
  EXPECT_GT(peak, 0);
  RecordProperty("peak_rss_kib", std::to_string(peak));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and its executable of several hundred
  // megabytes make the start alone about as large as the bound: what the
  // reply adds is what counts there.
  EXPECT_LT(peak - atStart, 200 * 1024) << "peak " << peak << " KiB, " << atStart << " at start";
#else
  (void)atStart;
  // 200 MiB spread over 8.3 million levels is about 25 bytes a level, even if the process needed
  // nothing else, so building the nested value in memory would go over it.
  EXPECT_LT(peak, 200 * 1024) << "peak resident memory " << peak << " KiB";
#endif
}

// Under a pids limit the system refuses the threads of a burst of public
// and admin connections: those connections are closed, serve goes on, and
// both sides answer once the limit is lifted.
TEST(ServeTest, RefusedThreadStartsCloseConnectionsAndServeGoesOn) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::PidsCgroup cg;
  if (!cg.ok()) {
    // In CI a cgroup that cannot be set up is a failure, so the test cannot drop out there
    // unnoticed; elsewhere it is skipped.
    if (testutil::InCI()) FAIL() << cg.error();
    GTEST_SKIP() << cg.error();
  }
  testutil::TempDir dir("tw-serve");
  int admin = testutil::FreePort();
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  // Gives the status code as text; curl prints 000 when no response came, so a refused or closed
  // connection is simply not "200".
  auto code = [](const std::string& url) {
    return testutil::RunProcess(
               {"curl", "-k", "-sS", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", url})
        .out;
  };
  const std::string icon = "https://127.0.0.1:8443/static/apple-touch-icon.png";
  const std::string healthz = "http://" + adminArg(admin) + "/healthz";
  // Both sides must answer before the limit is set, or a failure at the end would say nothing
  // about recovery.
  ASSERT_EQ(code(icon), "200") << srv.Log();
  ASSERT_EQ(code(healthz), "200") << srv.Log();

  ASSERT_TRUE(cg.Add(srv.proc().pid()));
  std::this_thread::sleep_for(1s);
  // The limit is relative to what the group holds now: with 20 tasks it becomes 22, so two more
  // threads can start and the next is refused. The pause before it lets the count settle after the
  // two requests.
  ASSERT_TRUE(cg.SetMax(cg.Current() + 2));
  std::vector<std::unique_ptr<net::Conn>> held;
  // 60 idle connections to each port, 120 in all, against room for two threads. They are kept in
  // held because closing them would let their threads end and make room again. A dial that fails
  // is left out.
  for (int port : {8443, admin})
    for (int i = 0; i < 60; i++) {
      auto c = net::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
      if (c) held.push_back(std::move(*c));
    }
  for (auto end = std::chrono::steady_clock::now() + 20s;
       cg.Refused() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(cg.Refused(), 0) << "no thread start was refused";
  std::this_thread::sleep_for(1s);
  // The clients let go while the limit is still on, so serve must also survive the closing of
  // these connections.
  held.clear();
  ASSERT_TRUE(srv.proc().Running()) << srv.Log();
  ASSERT_TRUE(cg.SetMax(-1));

  std::string got;
  // Retried for up to 20 s, because serve may still be clearing away the burst when the limit
  // goes.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       got != "200" && std::chrono::steady_clock::now() < end;) {
    got = code(icon);
    if (got != "200") std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got, "200") << srv.Log();
  EXPECT_EQ(code(healthz), "200") << srv.Log();
  EXPECT_NE(srv.Log().find("level=WARN msg=\"http: no thread for a connection; closed it\""),
            std::string::npos)
      << srv.Log();
}

TEST(ServeTest, FlagErrorsAreUsageErrors) {
  // One flag that does not exist, and one that does but lacks its value; both must end with status
  // 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"serve", "--bogus"},
                                        std::vector<std::string>{"serve", "--data"}}) {
    SCOPED_TRACE(args[1]);
    auto r = testutil::RunProcess({TW_TARNWICK_EXE, args[0], args[1]});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("-admin-addr"), std::string::npos) << "the flag list is printed";
  }
}

TEST(HealthcheckTest, UsageAndFailures) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The address was just bound and then released, so a connection to it should find nobody
  // listening.
  std::string closed = (*ln)->Addr();
  (void)(*ln)->Close();
  // Only the start of the error text is compared, because the reason for a failed connection
  // follows the last colon and is left open.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, errPrefix;
  } cases[] = {
      {{"healthcheck", "extra"}, 2, "", "usage: tarnwick healthcheck [--addr HOST:PORT]\n"},
      {{"healthcheck", "--addr"}, 2, "", "flag needs an argument"},
      {{"healthcheck", "--nope"}, 2, "", "flag provided but not defined"},
      {{"healthcheck", "--addr", closed},
       1,
       "",
       "tarnwick: healthcheck " + closed + ": Get \"http://" + closed + "/healthz\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    base::io::StringWriter out, err;
    // Calls run() inside the test process, with string writers in place of the output streams, so
    // no executable is started.
    EXPECT_EQ(run(c.args, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_TRUE(err.str().starts_with(c.errPrefix)) << err.str();
    // Only usage errors end with the usage line. For the extra argument that line is the entire
    // output, so it matches as both start and end.
    if (c.code == 2) {
      EXPECT_TRUE(err.str().ends_with("usage: tarnwick healthcheck [--addr HOST:PORT]\n"))
          << err.str();
    }
  }
  // A flag it does not take: what is wrong, then one usage line, once.
  base::io::StringWriter out, err;
  EXPECT_EQ(run({"healthcheck", "--data", "./data"}, out, err), 2);
  // Compared in full, because the start and end checks above would also accept a usage line
  // printed twice. The message names the flag with one dash although two were typed.
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -data\n"
            "usage: tarnwick healthcheck [--addr HOST:PORT]\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tarnwick::cmd
