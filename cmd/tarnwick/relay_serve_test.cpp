// `tarnwick serve` in relay mode against a test relay in Node on yamux-js
// (internal/tunnel/test_relay), an independent implementation of the
// multiplexer: the public side through the tunnel with a certificate from
// pebble obtained by TLS-ALPN-01 through the same tunnel, a print from
// ipptool to a real printer, the lockout by the relayed client's address,
// the redial, the refused relay name on the admin card, a switch of the
// access mode while an upload runs, and bad input from the relay. Every test
// runs in a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/tarnwick/test_flood.h"
#include "cmd/tarnwick/test_ipp.h"
#include "internal/devices/service.h"
#include "internal/model/printer.h"
#include "internal/model/test_printer.h"
#include "internal/net/test_certs.h"
#include "internal/store/store.h"
#include "internal/testutil/logged_process.h"
#include "internal/testutil/pebble.h"
#include "internal/testutil/pids_cgroup.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/password.h"
#include "internal/web/admin/reset_admin.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSlug[] = "shop";
constexpr char kDomain[] = "relay.test";
constexpr char kHost[] = "shop.relay.test";
constexpr char kToken[] = "tok-Relay_1";

using testutil::CountOf;
using testutil::ReadFile;

std::string relayDir() { return std::string(TW_SOURCE_DIR) + "/internal/tunnel/test_relay"; }

// Node and the relay's packages (./test installs them with npm ci).
#define TW_REQUIRE_RELAY()                                                                \
  do {                                                                                    \
    TW_REQUIRE_PROGRAM("node");                                                           \
    if (!fs::exists(relayDir() + "/node_modules/yamux-js")) {                             \
      if (testutil::InCI()) FAIL() << "npm ci was not run in " << relayDir();             \
      GTEST_SKIP() << "yamux-js is not installed (npm ci --prefix " << relayDir() << ")"; \
    }                                                                                     \
  } while (0)

// The test relay: its tunnel port (TLS with a certificate of a test CA for
// localhost), its public port for clients and its control port.
class Relay {
 public:
  Relay(const std::string& dir, int publicPort) : dir_(dir), publicPort_(publicPort) {
    auto ca = net::testing::MakeCert("Relay Test CA", "", true);
    auto leaf = net::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
    std::ofstream(dir + "/relay-ca.pem") << ca.cert;
    std::ofstream(dir + "/relay.pem") << leaf.cert;
    std::ofstream(dir + "/relay.key") << leaf.key;
    tunnelPort_ = testutil::FreePort();
    controlPort_ = testutil::FreePort();
    nlohmann::json c = {{"tunnelPort", tunnelPort_},
                        {"publicPort", publicPort_},
                        {"controlPort", controlPort_},
                        {"cert", dir + "/relay.pem"},
                        {"key", dir + "/relay.key"},
                        {"token", kToken},
                        {"slug", kSlug}};
    std::ofstream(dir + "/relay.json") << c.dump();
    Start();
  }
  void Start() {
    runs_++;
    proc_ = testutil::Process({"node", relayDir() + "/relay.js", dir_ + "/relay.json"},
                              dir_ + "/relay" + std::to_string(runs_) + ".log");
    ok_ = testutil::WaitForPort(controlPort_) && testutil::WaitForPort(tunnelPort_);
  }
  void Kill() { proc_.Signal(SIGKILL, 5s); }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string caFile() const { return dir_ + "/relay-ca.pem"; }
  [[nodiscard]] std::string addr() const { return "localhost:" + std::to_string(tunnelPort_); }
  [[nodiscard]] int publicPort() const { return publicPort_; }
  std::string Log() const {
    std::string all;
    for (int i = 1; i <= runs_; i++) all += ReadFile(dir_ + "/relay" + std::to_string(i) + ".log");
    return all;
  }
  nlohmann::json Control(const std::string& pathAndQuery) {
    auto r = testutil::RunProcessStdout(
        {"curl", "-sS", "-m", "20",
         "http://127.0.0.1:" + std::to_string(controlPort_) + pathAndQuery});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << pathAndQuery << ": " << r.out;
    return j;
  }
  nlohmann::json Stats() { return Control("/stats"); }

 private:
  std::string dir_;
  int publicPort_, tunnelPort_ = 0, controlPort_ = 0;
  int runs_ = 0;
  bool ok_ = false;
  testutil::Process proc_;
};

// serve in relay mode against relay, with the admin UI on adminPort.
class Serve : public testutil::LoggedProcess {
 public:
  Serve(const std::string& dir, const std::string& log, const Relay& relay, int adminPort,
        std::vector<std::string> env = {})
      : LoggedProcess(
            {TW_TARNWICK_EXE, "serve", "--data", dir + "/data", "--admin-addr",
             "127.0.0.1:" + std::to_string(adminPort), "--http-addr",
             "127.0.0.1:" + std::to_string(testutil::FreePort()), "--relay-addr", relay.addr()},
            log, relayEnv(std::move(env), relay)) {}

 private:
  static std::vector<std::string> relayEnv(std::vector<std::string> env, const Relay& relay) {
    env.push_back("TARNWICK_LOG=debug");
    env.push_back(std::string("TARNWICK_RELAY_DOMAIN=") + kDomain);
    env.push_back("TARNWICK_RELAY_CA_FILE=" + relay.caFile());
    return env;
  }
};

// A store with relay mode set up, one printer and one enrolled device.
struct World {
  std::string key;
  int64_t printer = 0;
};

World setUp(const std::string& data, const std::string& printerURI) {
  fs::create_directories(data);
  World w;
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return w;
  for (auto [k, v] : {std::pair{"access_mode", "relay"},
                      {"relay_host", kHost},
                      {"relay_token", kToken},
                      {"acme_email", "ops@example.com"},
                      {"lang", "en"}})
    EXPECT_TRUE((*st)->SetSetting(k, v));
  model::Printer p = model::TestIPPPrinter("office", printerURI);
  auto id = (*st)->UpsertPrinter(p);
  EXPECT_TRUE(id) << id.error().Text();
  w.printer = id.value_or(0);
  devices::Service devs{st->get(), nullptr};
  auto e = devs.Enroll("Anna's iPhone", {});
  EXPECT_TRUE(e) << e.error().Text();
  if (e) w.key = e->key;
  auto h = web::admin::HashPassword("correct horse 1");
  EXPECT_TRUE(h);
  if (h) {
    EXPECT_TRUE(web::admin::setAdmin(**st, "admin", *h));
  }
  return w;
}

// curl through the relay's public port by the relay host name.
testutil::ProcessResult viaRelay(const Relay& relay, std::vector<std::string> args,
                                 const std::string& path) {
  std::string hp = std::string(kHost) + ":" + std::to_string(relay.publicPort());
  std::vector<std::string> argv = {"curl", "-sS", "-m", "60", "--resolve", hp + ":127.0.0.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("https://" + hp + path);
  return testutil::RunProcess(argv, "", 90s);
}

// Signs in to the admin UI with curl's cookie jar; returns the CSRF token.
std::string signIn(const std::string& dir, int adminPort) {
  std::string jar = dir + "/jar";
  std::string base = "http://127.0.0.1:" + std::to_string(adminPort);
  auto page = testutil::RunProcessStdout({"curl", "-sS", "-c", jar, base + "/login"});
  std::smatch m;
  if (!std::regex_search(page.out, m, std::regex(R"re(name="csrf" value="([^"]+)")re"))) {
    ADD_FAILURE() << "no sign-in form: " << page.out;
    return "";
  }
  std::string token = m[1];
  auto r =
      testutil::RunProcessStdout({"curl", "-sS", "-b", jar, "-c", jar, "--data-urlencode",
                                  "username=admin", "--data-urlencode", "password=correct horse 1",
                                  "--data-urlencode", "csrf=" + token, base + "/login"});
  auto settings = testutil::RunProcessStdout({"curl", "-sS", "-b", jar, base + "/settings"});
  if (!std::regex_search(settings.out, m, std::regex(R"re(name="csrf" value="([^"]+)")re"))) {
    ADD_FAILURE() << "not signed in: " << settings.out.substr(0, 400);
    return "";
  }
  return m[1];
}

std::string settingsPage(const std::string& dir, int adminPort) {
  return testutil::RunProcessStdout({"curl", "-sS", "-b", dir + "/jar",
                                     "http://127.0.0.1:" + std::to_string(adminPort) + "/settings"})
      .out;
}

int setMode(const std::string& dir, int adminPort, const std::string& csrf,
            const std::string& mode) {
  auto r = testutil::RunProcessStdout(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-b", dir + "/jar", "--data",
       "access_mode=" + mode + "&csrf=" + csrf,
       "http://127.0.0.1:" + std::to_string(adminPort) + "/settings/access"});
  return std::atoi(r.out.c_str());
}

// Lets the relay host name resolve to the relay's loopback address for
// clients that take no --resolve (ipptool): this test's own /etc/hosts, in
// its private mount namespace.
bool resolveHostLocally(const std::string& dir) {
  std::string hosts = dir + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost " << kHost << "\n::1 localhost\n";
  return ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// The set-up most tests share: the test relay, a store in relay mode whose
// printer is not there, and serve against them. Each step asserts, so call
// it through ASSERT_NO_FATAL_FAILURE, after the test's own requirements.
class RelayServeTest : public ::testing::Test {
 protected:
  void StartRelay() {
    admin = testutil::FreePort();
    relay.emplace(dir.path(), testutil::FreePort());
    ASSERT_TRUE(relay->ok()) << relay->Log();
    w = setUp(dir.Join("data"), "ipp://127.0.0.1:9/ipp/print");
  }
  void StartServe() { srv.emplace(dir.path(), dir.Join("serve.log"), *relay, admin); }
  // Both, until the first tunnel is up.
  void StartTunnel() {
    StartRelay();
    if (HasFatalFailure()) return;
    StartServe();
    ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"")) << srv->Log() << relay->Log();
  }
  // Signs in to the admin UI once it listens.
  void SignIn() {
    ASSERT_TRUE(testutil::WaitForPort(admin));
    csrf = signIn(dir.path(), admin);
    ASSERT_FALSE(csrf.empty());
  }

  testutil::TempDir dir{"tw-relay-serve"};
  int admin = 0;
  std::optional<Relay> relay;
  World w;
  std::optional<Serve> srv;
  std::string csrf;  // set by SignIn
};

TEST_F(RelayServeTest, PrintsThroughTheTunnelWithACertificateFromPebbleOverTLSALPN) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  for (const char* prog : {"pebble", "pebble-challtestsrv", "curl", "ipptool", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  ASSERT_TRUE(resolveHostLocally(dir.path()));
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Eve",
                           {"-c", "/bin/true"});
  ASSERT_TRUE(eve.ok());
  // Pebble validates TLS-ALPN-01 on the relay's public port: the challenge
  // handshake goes through the tunnel like a phone's.
  int publicPort = testutil::FreePort();
  testutil::Pebble::Options po;
  po.httpPort = testutil::FreePort();
  po.tlsPort = publicPort;
  testutil::Pebble pebble(dir.path(), po);
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  std::string root = dir.Join("pebble-root.pem");
  std::ofstream(root) << pebble.rootPEM();
  relay.emplace(dir.path(), publicPort);
  ASSERT_TRUE(relay->ok()) << relay->Log();
  w = setUp(dir.Join("data"), eve.uri());

  srv.emplace(dir.path(), dir.Join("serve.log"), *relay, testutil::FreePort(),
              std::vector<std::string>{"TARNWICK_ACME_DIRECTORY=" + pebble.directoryURL(),
                                       "TARNWICK_ACME_CA_FILE=" + pebble.caFile()});
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay mode\"")) << srv->Log();
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"")) << srv->Log() << relay->Log();
  ASSERT_TRUE(srv->WaitFor("msg=\"tlsmgr: certificate obtained\"", 1, 120s))
      << srv->Log() << pebble.Log() << relay->Log();
  auto stats = relay->Stats();
  EXPECT_EQ(stats["hellos"], nlohmann::json::array({"ok"}));

  // The public assets by the relay host name, with pebble's certificate.
  std::string icon = dir.Join("icon.png");
  auto got = viaRelay(*relay, {"--cacert", root, "-o", icon, "-w", "%{http_code}"},
                      "/static/apple-touch-icon.png");
  ASSERT_EQ(got.exitCode, 0) << got.out << relay->Log();
  EXPECT_EQ(got.out, "200");
  EXPECT_EQ(ReadFile(icon).substr(1, 3), "PNG");
  auto issuer = testutil::RunProcess(
      {"sh", "-c",
       "openssl s_client -connect 127.0.0.1:" + std::to_string(publicPort) + " -servername " +
           kHost + " </dev/null 2>/dev/null | openssl x509 -noout -issuer"});
  EXPECT_NE(issuer.out.find("Pebble Intermediate CA"), std::string::npos) << issuer.out;

  // A print from ipptool through the relay reaches the printer.
  std::string pdf = onePagePDF(dir.path(), "relay");
  std::string uri =
      "ipps://" + std::string(kHost) + ":" + std::to_string(publicPort) + "/p/" + w.key + "/office";
  auto ipp = testutil::RunProcess(
      {"ipptool", "-tv", "-T", "60", "-f", pdf, uri, "/usr/share/cups/ipptool/print-job.test"}, "",
      120s);
  EXPECT_EQ(ipp.exitCode, 0) << ipp.out << srv->Log();
  ASSERT_TRUE(eve.WaitForDocuments(1, 120s)) << srv->Log();

  // The relay only ever forwarded TLS: both sides begin every stream with a
  // handshake record, and no plaintext HTTP or IPP passed.
  stats = relay->Stats();
  EXPECT_EQ(stats["plaintext"], 0) << relay->Log();
  EXPECT_GE(stats["streams"].get<int>(), 3);
  for (auto& [k, v] : stats["firstBytes"].items())
    EXPECT_TRUE(k == "client:0x16" || k == "server:0x16") << k << " " << stats.dump();
  EXPECT_EQ(relay->Log().find("PLAINTEXT"), std::string::npos) << relay->Log();
  EXPECT_EQ(srv->Log().find(kToken), std::string::npos) << "the access token was logged";
  int status = srv->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << srv->Log();
}

TEST_F(RelayServeTest, TheLockoutCountsTheRelayedClientsAddress) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  TW_REQUIRE_PROGRAM("curl");
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  std::string printerURI = "ipps://" + std::string(kHost) + "/p/" + w.key + "/office";
  std::ofstream(dir.Join("gpa.ipp"), std::ios::binary) << ippRequest(0x000b, printerURI);
  auto post = [&](const std::string& from, const std::string& key) {
    auto r = viaRelay(*relay,
                      {"-k", "--interface", from, "-o", "/dev/null", "-w", "%{http_code}", "-H",
                       "Content-Type: application/ipp", "--data-binary", "@" + dir.Join("gpa.ipp")},
                      "/p/" + key + "/office");
    return r.out;
  };
  EXPECT_EQ(post("127.0.0.7", w.key), "200");
  // Ten wrong keys from one phone block that phone, and only that one.
  std::string wrong(43, 'A');
  for (int i = 0; i < 10; i++) EXPECT_EQ(post("127.0.0.7", wrong), "404");
  EXPECT_EQ(post("127.0.0.7", w.key), "404") << srv->Log();
  EXPECT_EQ(post("127.0.0.8", w.key), "200") << srv->Log();
  EXPECT_NE(srv->Log().find("127.0.0.7"), std::string::npos) << srv->Log();
}

TEST_F(RelayServeTest, RelayedPhonesAreServedWhileOthersHoldSilentStreams) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  // The relay opens a stream for each of these connections and names its
  // client in the stream's header.
  SilentFlood flood(relay->publicPort(), 20, 8);
  waitTakenIn(srv->pid());
  // Phones behind one carrier address keep their connections open.
  std::vector<std::unique_ptr<Phone>> kept;
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    auto& p =
        kept.emplace_back(std::make_unique<Phone>("127.0.0.3", relay->publicPort(), kHost, 2s));
    ASSERT_EQ(p->Err(), "") << srv->Log();
    std::string head = p->Get("/static/favicon-32.png", 2s);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << p->Err() << head;
  }
  for (auto& p : kept)
    EXPECT_TRUE(p->Get("/static/favicon-32.png", 2s).starts_with("HTTP/1.1 200 ")) << p->Err();
}

TEST_F(RelayServeTest, RelayedPhonesAreServedWhileOthersHoldBodiesThatDoNotCome) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  // 8 relayed addresses x 8 connections, each an IPP request whose body
  // never comes; the relay names each stream's client in its header.
  SlowBodyFlood flood(relay->publicPort(), 8, 8,
                      std::string("POST /p/x HTTP/1.1\r\nHost: ") + kHost +
                          "\r\nContent-Type: application/ipp\r\nContent-Length: 100000\r\n\r\n",
                      {}, kHost);
  std::this_thread::sleep_for(1s);
  for (auto end = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < end;) {
    auto began = std::chrono::steady_clock::now();
    Phone p("127.0.0.2", relay->publicPort(), kHost, 2s);
    ASSERT_EQ(p.Err(), "") << srv->Log();
    std::string head = p.Get("/static/favicon-32.png", 2s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << p.Err() << head;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    std::this_thread::sleep_for(300ms);
  }
}

TEST_F(RelayServeTest, AnHonestUploadWhoseFramesArriveSlowlyIsTaken) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  TW_REQUIRE_PROGRAM("curl");
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  // A stall time and rate window of 3 s.
  srv.emplace(dir.path(), dir.Join("serve.log"), *relay, admin,
              std::vector<std::string>{"TARNWICK_TEST_BODY_STALL=3s"});
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"")) << srv->Log() << relay->Log();
  std::string path = "/p/" + w.key + "/office";
  std::string body = ippRequest(0x0002, "ipps://" + std::string(kHost) + path,
                                "%PDF-1.4\n" + std::string(12000, '%'));
  auto c = dialTLS("127.0.0.5", relay->publicPort(), kHost, 5s);
  ASSERT_TRUE(c) << srv->Log();
  (void)c->SetDeadline(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(c->Write("POST " + path + " HTTP/1.1\r\nHost: " + kHost +
                       "\r\nContent-Type: application/ipp\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
  // The head is in and its body read waits; from now on the relay sends
  // down the tunnel at 2 kB/s, so the frame with the body (one TLS record
  // of it) arrives piece by piece over some 6 s, twice the stall time.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay->Control("/pace?bps=2000")["pace"], 2000);
  ASSERT_TRUE(c->Write(body));
  std::string got;
  char b[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 8) {
    auto n = c->Read(b);
    ASSERT_TRUE(n) << n.error().Text() << got << srv->Log();
    got.append(b, *n);
  }
  EXPECT_EQ(relay->Control("/pace?bps=0")["pace"], 0);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got << srv->Log();
  std::string ipp = got.substr(got.find("\r\n\r\n") + 4);
  EXPECT_EQ(ipp[2], 0);
  EXPECT_EQ(ipp[3], 0) << "not successful-ok";
  EXPECT_TRUE(linesWith(srv->Log(), "too slow").empty()) << srv->Log();
}

TEST_F(RelayServeTest, AKilledRelayIsRedialledWithTheBackoff) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  TW_REQUIRE_PROGRAM("curl");
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  StartServe();
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"")) << srv->Log() << relay->Log();
  relay->Kill();
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel lost; reconnecting\"")) << srv->Log();
  // Each failed dial waits longer: 1 s, 2 s, 4 s (each plus up to a quarter).
  // The wait after the loss counts as the first: the first failed dial
  // logs attempt 2.
  ASSERT_TRUE(srv->WaitFor("attempt=4", 1, 60s)) << srv->Log();
  auto at = [&](const std::string& needle) {
    std::string log = srv->Log();
    auto p = log.find(needle);
    auto line = log.rfind("time=", p);
    return base::ParseRFC3339(log.substr(line + 5, log.find(' ', line) - line - 5));
  };
  auto t1 = at("attempt=2"), t2 = at("attempt=3"), t3 = at("attempt=4");
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_GE(*t2 - *t1, 1900ms) << srv->Log();
  EXPECT_GE(*t3 - *t2, 3900ms) << srv->Log();
  EXPECT_NE(srv->Log().find("msg=\"app: relay connection failed; retrying\""), std::string::npos);
  relay->Start();
  ASSERT_TRUE(relay->ok());
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"", 2, 60s)) << srv->Log();
  auto got = viaRelay(*relay, {"-k", "-o", "/dev/null", "-w", "%{http_code}"},
                      "/static/apple-touch-icon.png");
  EXPECT_EQ(got.out, "200") << got.out;
}

TEST_F(RelayServeTest, ARefusedRelayNameShowsOnTheCardAndAWrongNameIsRefused) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  TW_REQUIRE_PROGRAM("curl");
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  relay->Control("/mode?m=in_use");
  StartServe();
  ASSERT_TRUE(srv->WaitFor("relay name of this server is in use by another server")) << srv->Log();
  EXPECT_NE(srv->Log().find("in=10m0s"), std::string::npos) << srv->Log();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  std::string card = settingsPage(dir.path(), admin);
  EXPECT_NE(card.find("used by another server"), std::string::npos) << card;
  // No redial before the ten minutes are over.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(relay->Stats()["hellos"].size(), 1u);

  // A restart of the public side (to direct mode and back) makes a new
  // runner; the relay now assigns another name, which is refused.
  relay->Control("/mode?m=wrong_slug");
  EXPECT_EQ(setMode(dir.path(), admin, csrf, "direct"), 303);
  ASSERT_TRUE(srv->WaitFor("msg=\"app: public listener up\"")) << srv->Log();
  EXPECT_EQ(settingsPage(dir.path(), admin).find("used by another server"), std::string::npos);
  EXPECT_EQ(setMode(dir.path(), admin, csrf, "relay"), 303);
  ASSERT_TRUE(srv->WaitFor("tunnel refused", 1, 30s)) << srv->Log();
  std::string log = srv->Log();
  EXPECT_NE(log.find("want=shop.relay.test got=someone-else.relay.test"), std::string::npos) << log;
  std::string page = settingsPage(dir.path(), admin);
  EXPECT_NE(page.find("someone-else.relay.test"), std::string::npos) << page;
  EXPECT_EQ(CountOf(log, "msg=\"app: relay tunnel up\""), 0);
  // Retried with the back-off, and served once the names agree.
  relay->Control("/mode?m=ok");
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"", 1, 30s)) << srv->Log();
  EXPECT_EQ(settingsPage(dir.path(), admin).find("someone-else.relay.test"), std::string::npos);
}

TEST_F(RelayServeTest, SwitchingToDirectAndBackKeepsARunningUpload) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  for (const char* prog : {"curl", "gs"}) TW_REQUIRE_PROGRAM(prog);
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  ASSERT_NO_FATAL_FAILURE(SignIn());

  // A Print-Job of about 3 MB sent at 300 kB/s: some ten seconds.
  std::string pdf = ReadFile(onePagePDF(dir.path(), "relay"));
  pdf += "\n%" + std::string(3 << 20, 'x') + "\n";
  std::string printerURI = "ipps://" + std::string(kHost) + "/p/" + w.key + "/office";
  std::ofstream(dir.Join("job.ipp"), std::ios::binary) << ippRequest(0x0002, printerURI, pdf);
  testutil::ProcessResult upload;
  std::thread uploader([&] {
    upload = viaRelay(
        *relay,
        {"-k", "--limit-rate", "300k", "-o", dir.Join("job.answer"), "-w", "%{http_code}", "-H",
         "Content-Type: application/ipp", "--data-binary", "@" + dir.Join("job.ipp")},
        "/p/" + w.key + "/office");
  });
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(setMode(dir.path(), admin, csrf, "direct"), 303);
  ASSERT_TRUE(srv->WaitFor("msg=\"app: public listener up\"")) << srv->Log();
  EXPECT_EQ(setMode(dir.path(), admin, csrf, "relay"), 303);
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"", 2)) << srv->Log();
  uploader.join();
  EXPECT_EQ(upload.out, "200") << upload.out << srv->Log();
  std::string answer = ReadFile(dir.Join("job.answer"));
  ASSERT_GE(answer.size(), 8u);
  EXPECT_EQ(answer[2], 0);
  EXPECT_EQ(answer[3], 0) << "not successful-ok";
  // The new tunnel serves too.
  auto got = viaRelay(*relay, {"-k", "-o", "/dev/null", "-w", "%{http_code}"},
                      "/static/apple-touch-icon.png");
  EXPECT_EQ(got.out, "200");
  EXPECT_EQ(relay->Stats()["tunnels"], 2);
}

TEST_F(RelayServeTest, BadInputFromTheRelayEndsTheSessionOrTheStreamAndNothingElse) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  TW_REQUIRE_PROGRAM("curl");
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  StartServe();
  int ups = 1;
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"", ups)) << srv->Log() << relay->Log();
  auto serves = [&] {
    auto got = viaRelay(*relay, {"-k", "-o", "/dev/null", "-w", "%{http_code}"},
                        "/static/apple-touch-icon.png");
    return got.out == "200";
  };

  // Frames that break the protocol: the session ends with a protocol-error
  // GoAway, the error is logged, and the runner dials again.
  struct SessionCase {
    const char* attack;
    const char* err;
  };
  for (SessionCase c : {SessionCase{"bad_version", "invalid protocol version 1"},
                        SessionCase{"bad_type", "invalid message type 7"},
                        SessionCase{"even_stream", "of the wrong side"},
                        SessionCase{"window", "into a window of 0"}}) {
    SCOPED_TRACE(c.attack);
    EXPECT_EQ(relay->Control(std::string("/attack?kind=") + c.attack)["result"], "sent");
    ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel lost; reconnecting\"", ups)) << srv->Log();
    EXPECT_NE(srv->Log().find(c.err), std::string::npos) << srv->Log();
    ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"", ++ups, 30s)) << srv->Log();
    EXPECT_TRUE(serves());
  }
  auto goAways = relay->Stats()["goAways"];
  EXPECT_EQ(goAways, nlohmann::json::array({1, 1, 1, 1})) << goAways.dump();

  // Bad headers and streams that never send one: those streams are closed
  // (the latter after 10 s) and the session goes on.
  auto before = relay->Stats();
  relay->Control("/attack?kind=bad_header");
  relay->Control("/attack?kind=no_header&n=20");
  auto end = std::chrono::steady_clock::now() + 30s;
  nlohmann::json now;
  while (std::chrono::steady_clock::now() < end) {
    now = relay->Stats();
    if (now["resets"].get<int>() + now["streamsEnded"].get<int>() >=
        before["resets"].get<int>() + before["streamsEnded"].get<int>() + 20)
      break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(now["streamsEnded"].get<int>(), before["streamsEnded"].get<int>() + 20) << now.dump();
  EXPECT_EQ(now["tunnels"], before["tunnels"]);
  EXPECT_TRUE(serves());

  // A flood of streams: the ones beyond the limits are refused, the
  // memory stays bounded and the server goes on.
  long rssBefore = srv->RSS();
  for (int i = 0; i < 5; i++) relay->Control("/attack?kind=flood&n=2000");
  std::this_thread::sleep_for(3s);
  long rssAfter = srv->RSS();
  EXPECT_TRUE(srv->Running());
  EXPECT_LT(rssAfter - rssBefore, 200 * 1024) << rssBefore << " KiB -> " << rssAfter << " KiB";
  EXPECT_GE(relay->Stats()["resets"].get<int>(), 1000);
  EXPECT_TRUE(serves());

  EXPECT_TRUE(serves());
  int status = srv->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << srv->Log();
}

// n TCP connections to the port on loopback that send nothing; closed by
// the caller.
std::vector<int> openSilent(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Under a pids limit the system refuses thread starts while the relay opens
// 300 streams and the admin side takes a burst of connections: those
// streams and connections are closed, the process goes on, and once the
// limit is lifted both sides answer again.
TEST_F(RelayServeTest, RefusedThreadStartsCloseConnectionsAndTheServerGoesOn) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  TW_REQUIRE_PROGRAM("curl");
  testutil::PidsCgroup cg;
  if (!cg.ok()) {
    if (testutil::InCI()) FAIL() << cg.error();
    GTEST_SKIP() << cg.error();
  }
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  auto serves = [&] {
    auto got = viaRelay(*relay, {"-k", "-o", "/dev/null", "-w", "%{http_code}"},
                        "/static/apple-touch-icon.png");
    return got.out == "200";
  };
  std::string healthz = "http://127.0.0.1:" + std::to_string(admin) + "/healthz";
  auto healthy = [&] {
    auto r = testutil::RunProcessStdout(
        {"curl", "-sS", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", healthz});
    return r.out == "200";
  };
  ASSERT_TRUE(testutil::WaitForPort(admin));
  ASSERT_TRUE(serves()) << srv->Log();
  ASSERT_TRUE(healthy()) << srv->Log();

  ASSERT_TRUE(cg.Add(srv->pid())) << "cannot move serve into the pids group";
  std::this_thread::sleep_for(1s);  // the answers' connection threads end
  ASSERT_TRUE(cg.SetMax(cg.Current() + 4));
  EXPECT_EQ(relay->Control("/attack?kind=flood&n=300")["result"], "sent");
  std::vector<int> held = openSilent(admin, 100);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (cg.Refused() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(cg.Refused(), 0) << "no thread start was refused";
  std::this_thread::sleep_for(2s);
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(srv->Running()) << srv->Log();
  ASSERT_TRUE(cg.SetMax(-1));

  // Answered again, on both sides, by the same process and tunnel.
  bool again = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !again && std::chrono::steady_clock::now() < until;) {
    again = serves();
    if (!again) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(again) << srv->Log();
  EXPECT_TRUE(healthy()) << srv->Log();
  EXPECT_EQ(CountOf(srv->Log(), "msg=\"app: relay tunnel up\""), 1) << srv->Log();
  std::string log = srv->Log();
  EXPECT_TRUE(log.find("level=WARN msg=\"tunnel: stream refused\"") != std::string::npos ||
              log.find("level=WARN msg=\"http: no thread for a connection; closed it\"") !=
                  std::string::npos)
      << log;
  int status = srv->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << srv->Log();
}

TEST_F(RelayServeTest, RepliesToTheHelloOutsideTheProtocolFailTheDialAndAreRetried) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_RELAY();
  TW_REQUIRE_PROGRAM("curl");
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  relay->Control("/mode?m=garbage");
  StartServe();
  struct HelloCase {
    const char* next;  // the relay's answer to the following dial
    const char* err;   // what this dial logs
  };
  int n = 0;
  for (HelloCase c :
       {HelloCase{"long", "tunnel: unexpected hello reply \\\"HTTP/1.1 400 Bad Request?\\\""},
        HelloCase{"bad_slug", "tunnel: read hello reply: tunnel: line too long"},
        HelloCase{"ok", "tunnel: relay sent bad slug \\\"two words\\\""}}) {
    SCOPED_TRACE(c.err);
    ASSERT_TRUE(srv->WaitFor("msg=\"app: relay connection failed; retrying\"", ++n, 30s))
        << srv->Log();
    relay->Control(std::string("/mode?m=") + c.next);
    EXPECT_NE(srv->Log().find(c.err), std::string::npos) << srv->Log();
  }
  ASSERT_TRUE(srv->WaitFor("msg=\"app: relay tunnel up\"", 1, 30s)) << srv->Log();
  EXPECT_EQ(relay->Stats()["hellos"].size(), 4u);
}

}  // namespace
}  // namespace tarnwick::cmd
