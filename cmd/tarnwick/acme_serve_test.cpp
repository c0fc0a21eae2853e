// `tarnwick serve` with a public host name against pebble: the certificate
// arrives over HTTP-01, is served on the public port, is renewed without a
// restart, and the account and certificate are reused after one; an
// authority that is not there leaves the self-signed certificate and a wait
// that a restart keeps; a phone's one-time link gives it a profile signed
// with that certificate. Every test runs in a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/devices/service.h"
#include "internal/model/printer.h"
#include "internal/store/store.h"
#include "internal/testutil/logged_process.h"
#include "internal/testutil/pebble.h"
#include "internal/testutil/profile_check.h"
#include "internal/testutil/testutil.h"
#include "internal/web/enroll/enroll.h"
#include "internal/web/enroll/page_texts.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

using testutil::CountOf;
using testutil::ReadFile;

// The settings a site save would store, written before serve starts.
void setSettings(const std::string& data, int publicPort) {
  std::filesystem::create_directories(data);
  auto st = store::Open(data + "/tarnwick.db");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*st)->SetSetting("public_host", "Print.Test"));
  ASSERT_TRUE((*st)->SetSetting("public_port", std::to_string(publicPort)));
  ASSERT_TRUE((*st)->SetSetting("acme_email", "ops@example.com"));
}

// serve with its public side on httpPort, ordering from the ACME directory
// acmeDir that caFile vouches for.
class Serve : public testutil::LoggedProcess {
 public:
  Serve(const std::string& dir, const std::string& log, int httpPort, const std::string& acmeDir,
        const std::string& caFile)
      : LoggedProcess({TW_TARNWICK_EXE, "serve", "--data", dir + "/data", "--admin-addr",
                       "127.0.0.1:" + std::to_string(testutil::FreePort()), "--http-addr",
                       "127.0.0.1:" + std::to_string(httpPort)},
                      log,
                      {"TARNWICK_LOG=debug", "TARNWICK_ACME_DIRECTORY=" + acmeDir,
                       "TARNWICK_ACME_CA_FILE=" + caFile}) {}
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
  EXPECT_EQ(CountOf(srv->Log(), "msg=\"tlsmgr: ACME account ready\""), 1);
  int status = srv->Stop();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << srv->Log();
  srv.reset();

  // After a restart the stored certificate is served at once and the
  // stored account keeps ordering: pebble never sees a second account.
  Serve again(dir.path(), dir.Join("serve2.log"), httpPort, pebble.directoryURL(), pebble.caFile());
  ASSERT_TRUE(again.WaitFor("msg=\"tlsmgr: using the stored certificate\"")) << again.Log();
  ASSERT_TRUE(again.WaitFor("msg=\"tlsmgr: certificate obtained\"", 1, 60s)) << again.Log();
  EXPECT_EQ(CountOf(again.Log(), "msg=\"tlsmgr: ACME account ready\""), 0) << again.Log();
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
  EXPECT_EQ(CountOf(srv.Log(), "msg=\"tlsmgr: certificate order failed\""), 0) << srv.Log();
  ASSERT_NE(srv.Stop(), -1);
}

// The printers of the enrollment test: office and lab enabled, off not.
struct EnrollWorld {
  std::vector<model::Printer> printers;
  devices::Enrolled phone;   // may use office and off, not lab
  devices::Enrolled tablet;  // may use every printer
};

EnrollWorld enrollWorld(const std::string& data) {
  EnrollWorld w;
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return w;
  for (auto [slug, enabled] : {std::pair{"office", true}, {"lab", true}, {"off", false}}) {
    model::Printer p;
    p.Slug = slug;
    p.Name = std::string(slug) + " printer";
    p.Kind = std::string(model::kKindIPP);
    p.URI = "ipp://127.0.0.1:9/ipp/print";
    p.Language = "pdf";
    p.Site = "main";
    p.Enabled = enabled;
    auto id = (*st)->UpsertPrinter(p);
    EXPECT_TRUE(id) << id.error().Text();
    p.ID = id.value_or(0);
    w.printers.push_back(p);
  }
  devices::Service devs{st->get(), nullptr};
  auto e = devs.Enroll("Anna's iPhone", {w.printers[0].ID, w.printers[2].ID});
  EXPECT_TRUE(e) << e.error().Text();
  w.phone = e.value_or(devices::Enrolled{});
  auto t = devs.Enroll("", {});
  EXPECT_TRUE(t) << t.error().Text();
  w.tablet = t.value_or(devices::Enrolled{});
  return w;
}

struct Fetched {
  int status = 0;
  std::string headers;  // as received, lower-cased
  std::string body;
};

// GET of path on the public port by name (print.test -> 127.0.0.1),
// trusting only the root in rootFile, with the given user agent.
Fetched fetch(const std::string& dir, int port, const std::string& path, const std::string& ua,
              const std::string& rootFile) {
  std::string host = "print.test:" + std::to_string(port);
  std::string hdr = dir + "/fetch.headers", body = dir + "/fetch.body";
  std::filesystem::remove(hdr);
  std::filesystem::remove(body);
  auto r = testutil::RunProcess({"curl", "-sS", "--cacert", rootFile, "--resolve",
                                 host + ":127.0.0.1", "-A", ua, "-D", hdr, "-o", body, "-w",
                                 "%{http_code}", "https://" + host + path});
  Fetched f;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  f.status = std::atoi(r.out.c_str());
  for (char c : ReadFile(hdr)) f.headers += static_cast<char>(std::tolower(c));
  std::ifstream in(body, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  f.body = ss.str();
  return f;
}

constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.4 Mobile/15E148 Safari/604.1";

// The device's link on the public port, opened by an iPhone: a profile that
// openssl verifies against pebble's root alone and plistlib reads, with the
// device's key in every printer's path and the printers want (its own that
// are enabled); the same link again gives the invalid-link page with 404.
void expectSignedProfileOnce(const std::string& dir, int publicPort, const devices::Enrolled& dev,
                             const std::string& root, const std::vector<std::string>& want) {
  Fetched a = fetch(dir, publicPort, "/enroll/" + dev.code, kIPhone, root);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.headers.find("content-type: application/x-apple-aspen-config\r\n"), std::string::npos)
      << a.headers;
  auto v = testutil::VerifyCMS(dir, a.body, root);
  ASSERT_TRUE(v.ok) << v.output;
  nlohmann::json p = testutil::ReadPlist(dir, v.content);
  ASSERT_TRUE(p.is_object()) << v.content;
  std::vector<std::string> slugs;
  for (const auto& e : p["PayloadContent"][0]["AirPrint"]) {
    std::string path = e["ResourcePath"];
    SCOPED_TRACE(path);
    EXPECT_EQ(path.rfind("/p/" + dev.key + "/", 0), 0u);
    EXPECT_EQ(e["IPAddress"], "print.test");
    EXPECT_EQ(e["Port"], publicPort);
    EXPECT_EQ(e["ForceTLS"], true);
    slugs.push_back(path.substr(path.rfind('/') + 1));
  }
  EXPECT_EQ(slugs, want) << v.content;

  Fetched again = fetch(dir, publicPort, "/enroll/" + dev.code, kIPhone, root);
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.headers.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos)
      << again.headers;
  EXPECT_EQ(again.body,
            web::enroll::renderPage("en", web::enroll::InvalidLinkTexts("en").Text, ""));
}

TEST(ServeACMETest, PhoneGetsAProfileSignedWithTheAuthorityCertificateOnce) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"pebble", "pebble-challtestsrv", "openssl", "curl", "python3"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-enroll");
  int httpPort = testutil::FreePort();
  testutil::Pebble::Options po;
  po.httpPort = httpPort;
  testutil::Pebble pebble(dir.path(), po);
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  std::string root = dir.Join("pebble-root.pem");
  int publicPort = testutil::FreePort();
  setSettings(dir.Join("data"), publicPort);
  EnrollWorld w = enrollWorld(dir.Join("data"));
  ASSERT_FALSE(w.phone.code.empty());

  auto srv = std::make_unique<Serve>(dir.path(), dir.Join("serve1.log"), httpPort,
                                     pebble.directoryURL(), pebble.caFile());
  ASSERT_TRUE(srv->WaitFor("msg=\"app: public listener up\"")) << srv->Log();
  ASSERT_TRUE(srv->WaitFor("msg=\"tlsmgr: certificate obtained\"")) << srv->Log() << pebble.Log();

  expectSignedProfileOnce(dir.path(), publicPort, w.phone, root, {"office"});
  EXPECT_EQ(srv->Log().find("serving an unsigned profile"), std::string::npos) << srv->Log();

  // Neither the key nor the code is written to the log.
  std::string log = srv->Log();
  EXPECT_EQ(log.find(w.phone.key), std::string::npos);
  EXPECT_EQ(log.find(w.phone.code), std::string::npos);
  ASSERT_NE(srv->Stop(), -1);
  srv.reset();

  // After a restart the stored certificate signs from the first request on,
  // without a new order.
  Serve again(dir.path(), dir.Join("serve2.log"), httpPort, pebble.directoryURL(), pebble.caFile());
  ASSERT_TRUE(again.WaitFor("msg=\"app: public listener up\"")) << again.Log();
  EXPECT_EQ(CountOf(again.Log(), "msg=\"tlsmgr: using the stored certificate\""), 1) << again.Log();
  expectSignedProfileOnce(dir.path(), publicPort, w.tablet, root, {"office", "lab"});
  EXPECT_EQ(again.Log().find("serving an unsigned profile"), std::string::npos) << again.Log();
  EXPECT_EQ(CountOf(again.Log(), "msg=\"tlsmgr: certificate obtained\""), 0) << again.Log();
  ASSERT_NE(again.Stop(), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
