/*
 * Runs the HTTP server behind its TLS listener and checks it from outside, with the project's own
 * TLS client, curl, openssl and a bare TCP client that never shakes hands. Each test makes a
 * TLSSetup, hands its cfg to a ServerFixture, and judges the server by its answers or its log. The
 * setup has to be declared before the fixture: the certificate callback points into it, and the
 * fixture, destroyed first, closes the server before the setup goes away.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/http/server.h"
#include "internal/http/test_server.h"
#include "internal/net/tcp.h"
#include "internal/net/test_certs.h"
#include "internal/net/tls.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::http {
namespace {

using namespace servertest;
using namespace std::chrono_literals;

struct TLSSetup {
  net::testing::PemPair ca = net::testing::MakeCert("Test Root", "", true);
  // Signed by ca, so it has to stay declared after it: members are initialised in the order they
  // are declared.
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
    // The certificate is copied into the callback because the local one ends with the constructor.
    // The captured this ties the callback to the setup's address, and the lock is needed because
    // handshakes run off the test's thread.
    cfg->getCertificate =
        [this, c = *cert](const net::ClientHelloInfo& h) -> base::Result<net::CertificateChoice> {
      std::lock_guard lock(mu);
      hellos.push_back(h);
      return net::CertificateChoice{c, ""};
    };
  }
};

// Passes writes through, or holds them until Release, so that a test can
// put several TLS records into one send.
class HeldConn final : public net::Conn {
 public:
  explicit HeldConn(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
  void Hold() { hold_ = true; }
  // Sends all that was held in a single write. The swap leaves held_ empty, so a later Hold starts
  // afresh.
  base::Status Release() {
    hold_ = false;
    std::string out;
    out.swap(held_);
    return c_->Write(out);
  }
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  // While holding, success only means that the bytes were stored; an error from the connection
  // shows up in Release.
  base::Status Write(std::string_view data) override {
    if (!hold_) return c_->Write(data);
    held_.append(data);
    return base::Ok();
  }
  base::Status Close() override { return c_->Close(); }
  base::Status SetDeadline(base::MonoTime t) override { return c_->SetDeadline(t); }
  base::Status SetReadDeadline(base::MonoTime t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::MonoTime t) override { return c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> c_;
  bool hold_ = false;
  std::string held_;
};

// One answer's head and Content-Length body from c, after what buf holds.
std::string ReadAnswer(net::Conn& c, std::string& buf) {
  char b[4096];
  size_t end;
  // Reads only when buf lacks a full head, so an answer that came along with the one before it is
  // taken from buf.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(b);
    if (!n) return "read failed: " + n.error().Text();
    buf.append(b, *n);
  }
  // Stays 0 for a head without a Content-Length, such as 100 Continue, which then counts as a
  // whole answer.
  size_t length = 0;
  // The test against end keeps a match in the body or in a later answer from counting; 16 is the
  // length of the searched text.
  if (size_t at = buf.find("Content-Length: "); at != std::string::npos && at < end)
    length = std::stoul(buf.substr(at + 16));
  while (buf.size() < end + 4 + length) {
    auto n = c.Read(b);
    if (!n) return "read failed: " + n.error().Text();
    buf.append(b, *n);
  }
  // For "HTTP/1.1 100 Continue" and its blank line, end is 21 and length 0, so 25 bytes are taken
  // and the rest waits in buf for the next call.
  std::string out = buf.substr(0, end + 4 + length);
  buf.erase(0, out.size());
  return out;
}

// A go-ahead sent when the body is already there would be read as the first answer and fail the
// check for 200.
TEST(ServerTLSTest, ContinueIsLeftOutForABodyThatCameWithItsHead) {
  TLSSetup tls;
  ServerFixture srv(
      [](ResponseWriter& w, ServerRequest& r) {
        auto body = base::io::ReadAll(*r.body);
        (void)w.Write(body ? *body : body.error().Text());
      },
      {}, tls.cfg);
  auto tcp = net::Dial(base::Context::Background(), srv.addr());
  ASSERT_TRUE(tcp);
  (void)(*tcp)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  auto held = std::make_unique<HeldConn>(std::move(*tcp));
  // Kept because the TLS client takes ownership below; it stays usable as long as c lives.
  HeldConn* h = held.get();
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->insecureSkipVerify = true;
  cfg->serverName = "print.example";
  std::unique_ptr<net::TLSConn> c = net::TLSClient(std::move(held), cfg);
  // Has to come before any Hold, since a held handshake message would leave both ends waiting.
  ASSERT_TRUE(c->Handshake(base::Context::Background()));
  const std::string head =
      "POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";

  struct Case {
    std::string what;
    std::function<void()> send;
    bool continues;  // the go-ahead comes before the answer
  };
  const std::vector<Case> cases = {
      {"head and body in one record", [&] { ASSERT_TRUE(c->Write(head + "hello")); }, false},
      {"head and body in two records of one send",
       [&] {
         // Both writes pass through the TLS layer while held, so the server is sent the two
         // records together.
         h->Hold();
         ASSERT_TRUE(c->Write(head));
         ASSERT_TRUE(c->Write("hello"));
         ASSERT_TRUE(h->Release());
       },
       false},
      {"the head alone", [&] { ASSERT_TRUE(c->Write(head)); }, true},
  };
  // Shared by all cases, so a surplus answer would surface as the next one read and fail there.
  std::string buf;
  // Twice round, on the one kept connection.
  for (int round = 0; round < 2; round++) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      k.send();
      if (k.continues) {
        EXPECT_EQ(ReadAnswer(*c, buf), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(c->Write("hello"));
      }
      std::string a = ReadAnswer(*c, buf);
      EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
      EXPECT_TRUE(a.ends_with("\r\n\r\nhello")) << a;
    }
  }
}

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
  // The --resolve entry leads print.example to loopback without DNS, so curl still sends that name
  // in SNI and Host and can match it against the leaf, with the test root as its CA.
  auto res = testutil::RunProcess({"curl", "-sS", "--http1.1", "--cacert", ca, "--resolve",
                                   "print.example:" + srv.port() + ":127.0.0.1", url},
                                  "");
  EXPECT_EQ(res.out, "print.example http/1.1 print.example:" + srv.port());
  std::lock_guard lock(tls.mu);
  // One entry means that the single curl run made a single handshake.
  ASSERT_EQ(tls.hellos.size(), 1u);
  EXPECT_EQ(tls.hellos[0].serverName, "print.example");
  EXPECT_NE(std::find(tls.hellos[0].supportedProtos.begin(), tls.hellos[0].supportedProtos.end(),
                      "http/1.1"),
            tls.hellos[0].supportedProtos.end());
}

// The handshake limit is 200 ms and the header limit 10 s, while ServerClosed waits 5 s, so only
// the handshake limit can close the connection in time.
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
  // Other bytes may come back, such as a TLS alert, so only a 200 answer is ruled out.
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(srv.WaitLog("http: TLS handshake error from "));
}

TEST(ServerTLSTest, OpenSSLClientKeepsAliveOverTLS) {
  TW_REQUIRE_PROGRAM("openssl");
  TLSSetup tls;
  ServerFixture srv(
      [](ResponseWriter& w, ServerRequest& r) { (void)w.Write("path=" + r.url.path + "\n"); }, {},
      tls.cfg);
  // Both requests go in as one input. The second asks for close, which lets s_client end, as
  // -quiet keeps it running after its input is used up.
  auto res = testutil::RunProcess(
      {"openssl", "s_client", "-quiet", "-connect", srv.addr(), "-servername", "print.example"},
      "GET /one HTTP/1.1\r\nHost: print.example\r\n\r\nGET /two HTTP/1.1\r\nHost: "
      "print.example\r\nConnection: close\r\n\r\n");
  EXPECT_NE(res.out.find("path=/one"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("path=/two"), std::string::npos) << res.out;
}

}  // namespace
}  // namespace tarnwick::http
