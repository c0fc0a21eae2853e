#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/http/server.h"
#include "internal/http/test_server.h"
#include "internal/net/test_certs.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

struct TLSSetup {
  net::testing::PemPair ca = net::testing::MakeCert("Test Root", "", true);
  net::testing::PemPair leaf =
      net::testing::MakeCert("print.example", "DNS:print.example", false, &ca);
  std::mutex mu;  // guards hellos
  std::vector<net::ClientHelloInfo> hellos;
  std::shared_ptr<net::TLSConfig> cfg = std::make_shared<net::TLSConfig>();

  TLSSetup() {
    auto cert = net::Certificate::FromPEM(leaf.cert, leaf.key);
    EXPECT_TRUE(cert);
    cfg->nextProtos = {"http/1.1"};
    cfg->sessionTicketsDisabled = true;
    cfg->getCertificate =
        [this, c = *cert](const net::ClientHelloInfo& h) -> base::Result<net::CertificateChoice> {
      std::lock_guard lock(mu);
      hellos.push_back(h);
      return net::CertificateChoice{c, ""};
    };
  }
};

TEST(ServerTLSTest, CurlOverTLSSeesSNIInTheRequest) {
  TW_REQUIRE_PROGRAM("curl");
  TLSSetup tls;
  ServerFixture srv(
      [](ResponseWriter& w, ServerRequest& r) {
        ASSERT_TRUE(r.tls.has_value());
        (void)w.Write(r.tls->serverName + " " + r.tls->negotiatedProtocol + " " + r.host);
      },
      {}, tls.cfg);
  // A folder of this test's own: other test runs on the machine may be here at the same time.
  testutil::TempDir dir("tw-http-ca");
  std::string ca = dir.Join("ca.pem");
  std::ofstream(ca) << tls.ca.cert;
  std::string url = "https://print.example:" + srv.port() + "/p/x";
  auto res = testutil::RunProcess({"curl", "-sS", "--http1.1", "--cacert", ca, "--resolve",
                                   "print.example:" + srv.port() + ":127.0.0.1", url},
                                  "");
  EXPECT_EQ(res.out, "print.example http/1.1 print.example:" + srv.port());
  std::lock_guard lock(tls.mu);
  ASSERT_EQ(tls.hellos.size(), 1u);
  EXPECT_EQ(tls.hellos[0].serverName, "print.example");
  EXPECT_NE(std::find(tls.hellos[0].supportedProtos.begin(), tls.hellos[0].supportedProtos.end(),
                      "http/1.1"),
            tls.hellos[0].supportedProtos.end());
}

TEST(ServerTLSTest, SilentClientCannotHoldAConnection) {
  TLSSetup tls;
  tls.cfg->handshakeTimeout = 200ms;
  ServerOptions o;
  o.readHeaderTimeout = 10s;
  ServerFixture srv([](ResponseWriter& w, ServerRequest&) { (void)w.Write("x"); }, o, tls.cfg);
  RawClient c(srv.addr());
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_TRUE(srv.WaitLog("http: TLS handshake error from " + c.conn().LocalAddr() + ": "));
  EXPECT_TRUE(srv.WaitLog("i/o timeout"));
}

TEST(ServerTLSTest, PlainHTTPOnTheTLSPortIsLoggedAndDropped) {
  TLSSetup tls;
  ServerFixture srv([](ResponseWriter& w, ServerRequest&) { (void)w.Write("x"); }, {}, tls.cfg);
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.ReadToEOF();
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(srv.WaitLog("http: TLS handshake error from "));
}

TEST(ServerTLSTest, OpenSSLClientKeepsAliveOverTLS) {
  TW_REQUIRE_PROGRAM("openssl");
  TLSSetup tls;
  ServerFixture srv(
      [](ResponseWriter& w, ServerRequest& r) { (void)w.Write("path=" + r.url.path + "\n"); }, {},
      tls.cfg);
  auto res = testutil::RunProcess(
      {"openssl", "s_client", "-quiet", "-connect", srv.addr(), "-servername", "print.example"},
      "GET /one HTTP/1.1\r\nHost: print.example\r\n\r\nGET /two HTTP/1.1\r\nHost: "
      "print.example\r\nConnection: close\r\n\r\n");
  EXPECT_NE(res.out.find("path=/one"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("path=/two"), std::string::npos) << res.out;
}

}  // namespace
}  // namespace tarnwick::http
