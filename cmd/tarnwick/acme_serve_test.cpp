// `tarnwick serve` with a public host name against pebble: the certificate
// arrives over HTTP-01, is served on the public port, is renewed without a
// restart, and the account and certificate are reused after one; an
// authority that is not there leaves the self-signed certificate and a wait
// that a restart keeps. Every test runs in a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/store/store.h"
#include "internal/testutil/pebble.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The settings a site save would store, written before serve starts.
void setSettings(const std::string& data, int publicPort) {
  std::filesystem::create_directories(data);
  auto st = store::Open(data + "/tarnwick.db");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*st)->SetSetting("public_host", "Print.Test"));
  ASSERT_TRUE((*st)->SetSetting("public_port", std::to_string(publicPort)));
  ASSERT_TRUE((*st)->SetSetting("acme_email", "ops@example.com"));
}

class Serve {
 public:
  Serve(const std::string& dir, const std::string& log, int httpPort, const std::string& acmeDir,
        const std::string& caFile)
      : log_(log) {
    proc_ = testutil::Process({TW_TARNWICK_EXE, "serve", "--data", dir + "/data", "--admin-addr",
                               "127.0.0.1:" + std::to_string(testutil::FreePort()), "--http-addr",
                               "127.0.0.1:" + std::to_string(httpPort)},
                              log,
                              {"TARNWICK_LOG=debug", "TARNWICK_ACME_DIRECTORY=" + acmeDir,
                               "TARNWICK_ACME_CA_FILE=" + caFile});
  }
  bool WaitFor(const std::string& needle, int times = 1, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(Log(), needle) >= times) return true;
      if (!proc_.Running()) break;
      std::this_thread::sleep_for(50ms);
    }
    return count(Log(), needle) >= times;
  }
  std::string Log() const { return readFile(log_); }
  int Stop() { return proc_.Signal(SIGTERM, 20s); }

 private:
  std::string log_;
  testutil::Process proc_;
};

// What `openssl s_client -servername print.test` sees on the public port.
std::string presented(int port, const std::string& rootFile) {
  auto r = testutil::RunProcess(
      {"sh", "-c",
       "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername print.test" +
           (rootFile.empty() ? "" : " -CAfile '" + rootFile + "'") +
           " </dev/null 2>/dev/null | tee /dev/stderr | openssl x509 -noout -issuer -serial "
           "2>&1; true"});
  return r.out;
}

std::string serialOf(const std::string& text) {
  auto p = text.find("serial=");
  if (p == std::string::npos) return "";
  return text.substr(p, text.find('\n', p) - p);
}

TEST(ServeACMETest, CertificateArrivesIsRenewedAndReusedAfterRestart) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"pebble", "pebble-challtestsrv", "openssl", "curl"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-acme");
  int httpPort = testutil::FreePort();
  testutil::Pebble::Options po;
  po.httpPort = httpPort;
  po.validitySeconds = 45;
  testutil::Pebble pebble(dir.path(), po);
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  std::string root = dir.Join("pebble-root.pem");
  int publicPort = testutil::FreePort();
  setSettings(dir.Join("data"), publicPort);

  auto srv = std::make_unique<Serve>(dir.path(), dir.Join("serve1.log"), httpPort,
                                     pebble.directoryURL(), pebble.caFile());
  ASSERT_TRUE(srv->WaitFor("msg=\"app: public listener up\"")) << srv->Log();
  ASSERT_TRUE(srv->WaitFor("msg=\"tlsmgr: certificate obtained\"")) << srv->Log() << pebble.Log();
  std::string first = presented(publicPort, root);
  EXPECT_NE(first.find("issuer=CN = Pebble Intermediate CA"), std::string::npos) << first;
  EXPECT_NE(first.find("Verify return code: 0 (ok)"), std::string::npos) << first;
  EXPECT_NE(srv->Log().find("acme=true"), std::string::npos);

  // Renewed in place once a third of the 45 s remains.
  ASSERT_TRUE(srv->WaitFor("msg=\"tlsmgr: certificate obtained\"", 2, 60s)) << srv->Log();
  std::string second = presented(publicPort, root);
  EXPECT_NE(second.find("issuer=CN = Pebble Intermediate CA"), std::string::npos) << second;
  EXPECT_NE(serialOf(second), serialOf(first)) << "the renewed certificate is not served";
  EXPECT_EQ(count(srv->Log(), "msg=\"tlsmgr: ACME account ready\""), 1);
  int status = srv->Stop();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << srv->Log();
  srv.reset();

  // After a restart the stored certificate is served at once and the
  // stored account keeps ordering: pebble never sees a second account.
  Serve again(dir.path(), dir.Join("serve2.log"), httpPort, pebble.directoryURL(), pebble.caFile());
  ASSERT_TRUE(again.WaitFor("msg=\"tlsmgr: using the stored certificate\"")) << again.Log();
  ASSERT_TRUE(again.WaitFor("msg=\"tlsmgr: certificate obtained\"", 1, 60s)) << again.Log();
  EXPECT_EQ(count(again.Log(), "msg=\"tlsmgr: ACME account ready\""), 0) << again.Log();
  EXPECT_EQ(pebble.Count("There are now 2 accounts"), 0) << pebble.Log();
  std::string third = presented(publicPort, root);
  EXPECT_NE(third.find("issuer=CN = Pebble Intermediate CA"), std::string::npos) << third;
  EXPECT_EQ(again.Stop() != -1, true);
}

TEST(ServeACMETest, MissingAuthorityKeepsSelfSignedAndTheWaitSurvivesARestart) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("openssl");
  testutil::TempDir dir("tw-serve-acme");
  int publicPort = testutil::FreePort();
  setSettings(dir.Join("data"), publicPort);
  // Nothing listens at the directory; its roots file is any PEM.
  std::string acme = "https://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/dir";
  std::ofstream(dir.Join("none.pem")) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  int httpPort = testutil::FreePort();
  {
    Serve srv(dir.path(), dir.Join("serve1.log"), httpPort, acme, dir.Join("none.pem"));
    ASSERT_TRUE(srv.WaitFor("msg=\"tlsmgr: certificate order failed\"")) << srv.Log();
    std::string log = srv.Log();
    // Through the process's logger, in its line format, not raw on stderr.
    auto at = log.find("msg=\"tlsmgr: certificate order failed\"");
    auto lineStart = log.rfind('\n', at) + 1;
    EXPECT_EQ(log.compare(lineStart, 5, "time="), 0) << log.substr(lineStart, 200);
    EXPECT_NE(log.substr(lineStart, at - lineStart).find("level=WARN"), std::string::npos);
    ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
    std::string cert = presented(publicPort, "");
    EXPECT_NE(cert.find("issuer=CN = print.test"), std::string::npos) << cert;
    ASSERT_NE(srv.Stop(), -1);
  }
  Serve srv(dir.path(), dir.Join("serve2.log"), httpPort, acme, dir.Join("none.pem"));
  ASSERT_TRUE(srv.WaitFor("msg=\"tlsmgr: waiting before the next order\"")) << srv.Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(srv.Log(), "msg=\"tlsmgr: certificate order failed\""), 0) << srv.Log();
  ASSERT_NE(srv.Stop(), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
