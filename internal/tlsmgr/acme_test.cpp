// The certificate's upkeep against real authorities: pebble for the good
// paths (HTTP-01, TLS-ALPN-01, renewal, account reuse, badNonce, a refused
// name) and small loopback servers for authorities that answer errors,
// garbage or nothing.
#include "internal/tlsmgr/acme.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/http/server.h"
#include "internal/net/tcp.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/pebble.h"
#include "internal/testutil/testutil.h"
#include "internal/tlsmgr/jws.h"
#include "internal/tlsmgr/manager.h"
#include "internal/tlsmgr/storage.h"

namespace tarnwick::tlsmgr {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 0777;
}

bool fileExists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

testutil::Pebble::Options pebbleOptions(int httpPort, int tlsPort, int validity = 0,
                                        std::vector<std::string> blocklist = {},
                                        std::vector<std::string> env = {}) {
  testutil::Pebble::Options o;
  if (httpPort > 0) o.httpPort = httpPort;
  if (tlsPort > 0) o.tlsPort = tlsPort;
  o.validitySeconds = validity;
  o.blocklist = std::move(blocklist);
  o.env = std::move(env);
  return o;
}

ManagerOptions quickOptions(const std::string& rootsPEM) {
  ManagerOptions o;
  o.rootsPEM = rootsPEM;
  o.pollInterval = 200ms;
  o.requestTimeout = 10s;
  return o;
}

// Waits until the manager holds a certificate from the authority.
bool waitForIssued(Manager& m, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (m.SigningCert().second) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool waitForError(Manager& m, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (m.Status().err) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// An HTTP server on 127.0.0.1:port for the manager's challenge handler.
class ChallengeServer {
 public:
  ChallengeServer(int port, http::Handler h) : srv_(std::make_shared<http::Server>(std::move(h))) {
    auto ln = net::Listen("127.0.0.1:" + std::to_string(port));
    ok_ = ln.has_value();
    if (!ok_) return;
    std::shared_ptr<net::Listener> l(std::move(*ln));
    thread_ = std::thread([this, l] { (void)srv_->Serve(l); });
  }
  ~ChallengeServer() {
    (void)srv_->Close();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::shared_ptr<http::Server> srv_;
  std::thread thread_;
  bool ok_ = false;
};

// A TLS listener on 127.0.0.1:port presenting the manager's certificates.
class TLSServer {
 public:
  TLSServer(int port, std::shared_ptr<const net::TLSConfig> cfg)
      : srv_(std::make_shared<http::Server>([](http::ResponseWriter& w, http::ServerRequest&) {
          w.Headers().Set("Content-Length", "2");
          w.WriteHeader(200);
          (void)w.Write("ok");
        })) {
    auto ln = net::Listen("127.0.0.1:" + std::to_string(port));
    ok_ = ln.has_value();
    if (!ok_) return;
    std::shared_ptr<net::Listener> l = net::TLSListener(std::move(*ln), std::move(cfg));
    thread_ = std::thread([this, l] { (void)srv_->Serve(l); });
  }
  ~TLSServer() {
    (void)srv_->Close();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::shared_ptr<http::Server> srv_;
  std::thread thread_;
  bool ok_ = false;
};

// The chain a TLS client sees for name, verified against rootPEM.
base::Result<std::vector<std::string>> presentedChain(int port, const std::string& name,
                                                      const std::string& rootPEM) {
  auto pool = std::make_shared<net::CertPool>();
  TW_RETURN_IF_ERROR(pool->AppendPEM(rootPEM));
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->serverName = name;
  cfg->rootCAs = pool;
  TW_ASSIGN_OR_RETURN(auto conn, net::DialTLS(base::Context::Background(),
                                              "127.0.0.1:" + std::to_string(port), cfg));
  auto chain = conn->State().peerCertificates;
  (void)conn->Close();
  return chain;
}

#define REQUIRE_PEBBLE()                     \
  TW_PRIVATE_NETWORK();                      \
  TW_REQUIRE_PROGRAM("pebble");              \
  TW_REQUIRE_PROGRAM("pebble-challtestsrv"); \
  TW_REQUIRE_PROGRAM("openssl");             \
  TW_REQUIRE_PROGRAM("curl")

TEST(PebbleTest, HTTP01CertificateIsServedStoredAndReused) {
  REQUIRE_PEBBLE();
  testutil::LogCapture logs;
  testutil::TempDir dir("tw-acme");
  int httpPort = testutil::FreePort();
  testutil::Pebble pebble(dir.path(), pebbleOptions(httpPort, 0));
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  std::string data = dir.Join("data");
  std::string ca = readFile(pebble.caFile());

  auto m = Manager::New("Print.Test", "ops@example.com", data, false, pebble.directoryURL(), false,
                        quickOptions(ca));
  ASSERT_TRUE(m) << m.error().Text();
  auto chal = std::make_unique<ChallengeServer>(httpPort, (*m)->HTTPChallengeHandler());
  ASSERT_TRUE(chal->ok());
  int tlsPort = testutil::FreePort();
  TLSServer pub(tlsPort, (*m)->TLSConfig());
  ASSERT_TRUE(pub.ok());
  // Before the certificate arrives the self-signed one is presented.
  EXPECT_EQ((*m)->Status().issuer, "self-signed");

  ASSERT_TRUE((*m)->Start(base::Context::Background()));
  ASSERT_TRUE(waitForIssued(**m)) << pebble.Log();
  CertStatus st = (*m)->Status();
  EXPECT_FALSE(st.err) << st.err.Text();
  EXPECT_NE(st.issuer.find("Pebble Intermediate CA"), std::string::npos) << st.issuer;
  auto [signing, found] = (*m)->SigningCert();
  ASSERT_TRUE(found);
  EXPECT_EQ(signing->DNSNames(), std::vector<std::string>{"print.test"});
  EXPECT_GE(signing->ChainDER().size(), 2u) << "the chain carries the intermediate";

  auto chain = presentedChain(tlsPort, "print.test", pebble.rootPEM());
  ASSERT_TRUE(chain) << chain.error().Text();
  EXPECT_EQ((*chain)[0], signing->LeafDER());
  EXPECT_EQ(logs->With("tlsmgr: certificate obtained").size(), 1u);

  // Files under certs, keys readable by the owner only.
  std::string acct = data + "/certs/acme/" + authorityDirName(pebble.directoryURL());
  EXPECT_EQ(modeOf(acct + "/account.key"), 0600u);
  EXPECT_EQ(modeOf(acct + "/print.test/pair.pem"), 0600u);
  EXPECT_TRUE(fileExists(acct + "/account.json"));
  EXPECT_FALSE(fileExists(acct + "/print.test/backoff.json"));
  (*m)->Close();
  // (pebble refuses a few nonces on purpose, so requests are counted by
  // what they made, not by how often they were sent.)
  int orders = pebble.Count("Added order");
  EXPECT_EQ(orders, 1) << pebble.Log();
  EXPECT_EQ(pebble.Count("There are now 1 accounts"), 1) << pebble.Log();

  // A new manager for the same name (a restart, a settings save) serves the
  // stored certificate and asks the authority for nothing.
  auto again = Manager::New("print.test", "ops@example.com", data, false, pebble.directoryURL(),
                            false, quickOptions(ca));
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Start(base::Context::Background()));
  // Held once Start returns: the public listener opens right after it, and
  // a phone enrolling at that moment must not get an unsigned profile.
  auto [stored, held] = (*again)->SigningCert();
  ASSERT_TRUE(held) << "the stored certificate is not in place when Start returns";
  EXPECT_EQ(stored->LeafDER(), signing->LeafDER());
  EXPECT_NE((*again)->Status().issuer, "self-signed");
  std::this_thread::sleep_for(1s);
  (*again)->Close();
  EXPECT_EQ(pebble.Count("Added order"), orders);
  EXPECT_EQ(logs->With("tlsmgr: using the stored certificate").size(), 1u);

  // Without the certificate a new order goes out, under the same account.
  ASSERT_EQ(::unlink((acct + "/print.test/pair.pem").c_str()), 0);
  auto third =
      Manager::New("print.test", "", data, false, pebble.directoryURL(), false, quickOptions(ca));
  ASSERT_TRUE(third);
  chal.reset();
  chal = std::make_unique<ChallengeServer>(httpPort, (*third)->HTTPChallengeHandler());
  ASSERT_TRUE(chal->ok());
  ASSERT_TRUE((*third)->Start(base::Context::Background()));
  ASSERT_TRUE(waitForIssued(**third)) << pebble.Log();
  (*third)->Close();
  EXPECT_EQ(pebble.Count("Added order"), orders + 1);
  EXPECT_EQ(pebble.Count("There are now 2 accounts"), 0) << "a second account was made";
  EXPECT_EQ(logs->With("tlsmgr: ACME account ready").size(), 1u);
}

TEST(PebbleTest, TLSALPN01IsAnsweredByTheHandshakeCallback) {
  REQUIRE_PEBBLE();
  testutil::TempDir dir("tw-acme");
  int tlsPort = testutil::FreePort();
  testutil::Pebble pebble(dir.path(), pebbleOptions(0, tlsPort));
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  auto m = Manager::New("relay.test", "", dir.Join("data"), false, pebble.directoryURL(), true,
                        quickOptions(readFile(pebble.caFile())));
  ASSERT_TRUE(m) << m.error().Text();
  // No HTTP-01 listener at all: only the TLS listener can answer.
  TLSServer pub(tlsPort, (*m)->TLSConfig());
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE((*m)->Start(base::Context::Background()));
  ASSERT_TRUE(waitForIssued(**m)) << pebble.Log();
  auto chain = presentedChain(tlsPort, "relay.test", pebble.rootPEM());
  ASSERT_TRUE(chain) << chain.error().Text();
  EXPECT_EQ((*chain)[0], (*m)->SigningCert().first->LeafDER());

  // Once no challenge is pending an acme-tls/1 handshake is refused.
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->serverName = "relay.test";
  cfg->insecureSkipVerify = true;
  cfg->nextProtos = {"acme-tls/1"};
  auto probe =
      net::DialTLS(base::Context::Background(), "127.0.0.1:" + std::to_string(tlsPort), cfg);
  EXPECT_FALSE(probe);
}

TEST(PebbleTest, ShortLivedCertificateIsRenewedWithoutRestart) {
  REQUIRE_PEBBLE();
  testutil::TempDir dir("tw-acme");
  int httpPort = testutil::FreePort();
  testutil::Pebble pebble(dir.path(), pebbleOptions(httpPort, 0, 30));
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  ManagerOptions o = quickOptions(readFile(pebble.caFile()));
  // The renewal is due 20 s after the first order, before the usual spacing
  // between two orders has passed.
  o.orderSpacing = 5s;
  auto m = Manager::New("short.test", "", dir.Join("data"), false, pebble.directoryURL(), false, o);
  ASSERT_TRUE(m);
  ChallengeServer chal(httpPort, (*m)->HTTPChallengeHandler());
  ASSERT_TRUE(chal.ok());
  ASSERT_TRUE((*m)->Start(base::Context::Background()));
  ASSERT_TRUE(waitForIssued(**m)) << pebble.Log();
  CertPtr first = (*m)->SigningCert().first;
  auto life = first->NotAfter() - first->NotBefore();
  EXPECT_LE(life, 31s);
  // Renewed once a third of the lifetime remains, before it ends.
  CertPtr next;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto [c, ok] = (*m)->SigningCert();
    if (ok && c->LeafDER() != first->LeafDER()) {
      next = c;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(next) << "no renewal\n" << pebble.Log();
  EXPECT_GE(next->NotBefore() + 2s, renewalTime(*first) - 2s);
  EXPECT_LT(base::Now(), first->NotAfter()) << "renewed only after the old one ended";
  EXPECT_GT(next->NotAfter(), first->NotAfter());
}

TEST(PebbleTest, BadNoncesAreRetried) {
  REQUIRE_PEBBLE();
  testutil::LogCapture logs;
  testutil::TempDir dir("tw-acme");
  int httpPort = testutil::FreePort();
  testutil::Pebble pebble(dir.path(),
                          pebbleOptions(httpPort, 0, 0, {}, {"PEBBLE_WFE_NONCEREJECT=30"}));
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  // Pebble refuses nonces at random, so one issuance may meet none: order
  // for further names until one was refused (four issuances all missing is
  // about one in a million).
  for (int i = 0; i < 4 && logs->With("tlsmgr: acme: nonce refused; retrying").empty(); i++) {
    std::string name = fmt::format("nonce{}.test", i);
    auto m = Manager::New(name, "", dir.Join("data" + std::to_string(i)), false,
                          pebble.directoryURL(), false, quickOptions(readFile(pebble.caFile())));
    ASSERT_TRUE(m);
    ChallengeServer chal(httpPort, (*m)->HTTPChallengeHandler());
    ASSERT_TRUE((*m)->Start(base::Context::Background()));
    ASSERT_TRUE(waitForIssued(**m)) << pebble.Log();
  }
  EXPECT_GT(logs->With("tlsmgr: acme: nonce refused; retrying").size(), 0u)
      << "pebble rejected no nonce; the test shows nothing";
}

TEST(PebbleTest, RefusedNameBacksOffAcrossManagers) {
  REQUIRE_PEBBLE();
  testutil::LogCapture logs;
  testutil::TempDir dir("tw-acme");
  testutil::Pebble pebble(dir.path(), pebbleOptions(0, 0, 0, {"refused.test"}));
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  std::string data = dir.Join("data");
  std::string ca = readFile(pebble.caFile());
  auto m =
      Manager::New("refused.test", "", data, false, pebble.directoryURL(), false, quickOptions(ca));
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Start(base::Context::Background()));
  ASSERT_TRUE(waitForError(**m)) << pebble.Log();
  CertStatus st = (*m)->Status();
  EXPECT_EQ(st.issuer, "self-signed");
  EXPECT_NE(st.err.Text().find("rejectedIdentifier"), std::string::npos) << st.err.Text();
  (*m)->Close();
  int orders = pebble.Count("POST /order-plz");
  EXPECT_GE(orders, 1);

  // Saves in a row: each new manager sees the stored wait, reports the last
  // error, and leaves the authority alone.
  for (int i = 0; i < 3; ++i) {
    auto again = Manager::New("refused.test", "", data, false, pebble.directoryURL(), false,
                              quickOptions(ca));
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->Start(base::Context::Background()));
    ASSERT_TRUE(waitForError(**again, 5s));
    EXPECT_NE((*again)->Status().err.Text().find("rejectedIdentifier"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    (*again)->Close();
  }
  EXPECT_EQ(pebble.Count("POST /order-plz"), orders);
  EXPECT_GE(logs->With("tlsmgr: waiting before the next order").size(), 3u);
  auto warn = logs->With("tlsmgr: certificate order failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warn[0].Get("retry_in"), "1m0s");
}

}  // namespace
}  // namespace tarnwick::tlsmgr
