/*
 * Drives the TLS layer over real loopback connections, checking certificate loading, verification,
 * protocol choice, deadlines, cancellation and the count of received bytes. One lazily built set
 * of certificates feeds the server and client configurations, so both ends trust the same root.
 * Many tests start a fixture that hands accepted connections to a handler on its own thread, then
 * dial it and compare what both ends saw. Handlers report back through locals captured by
 * reference, so those locals are declared before the fixture, whose destructor joins the threads
 * that use them. Where a result comes from a server thread, the test polls an atomic flag for a
 * bounded time before checking it.
 */
#include "internal/net/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"
#include "internal/net/test_certs.h"
#include "internal/net/test_trickle.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using testing::MakeCert;
using testing::PemPair;

// Both end certificates are signed by ca through a pointer to that member. Members are initialised
// in declaration order, so ca must stay first.
struct Certs {
  PemPair ca = MakeCert("Test Root", "", true);
  // Its alternative names are what the verification tests rely on: an exact name, a wildcard and
  // the loopback address.
  PemPair leaf =
      MakeCert("print.example", "DNS:print.example,DNS:*.relay.example,IP:127.0.0.1", false, &ca);
  // Signed by the same root but holding a different key, which gives the mismatched pair for the
  // key check.
  PemPair other = MakeCert("other.example", "DNS:other.example", false, &ca);
};

// The static local is built once, on first use, even when threads race to it. Because later calls
// return the same pairs, a certificate parsed again by Leaf() has the same DER bytes, and tests
// can compare it with what a peer received.
const Certs& TestCerts() {
  static const Certs c;
  return c;
}

std::shared_ptr<const Certificate> Leaf() {
  auto c = Certificate::FromPEM(TestCerts().leaf.cert, TestCerts().leaf.key);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Holds just the test root, so a client using this pool accepts only chains that end there.
std::shared_ptr<const CertPool> Roots() {
  auto pool = std::make_shared<CertPool>();
  EXPECT_TRUE(pool->AppendPEM(TestCerts().ca.cert));
  return pool;
}

// Accepts TLS connections on loopback and runs fn for each on its own thread.
class TLSServerFixture {
 public:
  // Binds to port 0 so the system picks a free port, then records the real address for clients.
  // The accept thread starts last because it uses the listener, the configuration and the handler.
  TLSServerFixture(std::shared_ptr<const TLSConfig> cfg, std::function<void(TLSConn&)> fn)
      : cfg_(std::move(cfg)), fn_(std::move(fn)) {
    auto ln = Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    addr_ = ln_->Addr();
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        // Accept failing is the loop's way out; the destructor brings that about by closing the
        // listener.
        if (!c) return;
        // Ownership is shared between the handler's thread and conns_. The entry in conns_ stays
        // until the fixture is destroyed, so a handler may publish a raw pointer to its connection
        // for the test to use meanwhile.
        std::shared_ptr<TLSConn> tc = TLSServer(std::move(*c), cfg_);
        std::lock_guard lock(mu_);
        conns_.push_back(tc);
        threads_.emplace_back([this, tc] { fn_(*tc); });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining that thread means no
  // connection or thread can be added afterwards. Closing the connections then unblocks handlers
  // still waiting in a read, which must happen before their threads are joined or the join could
  // wait forever.
  ~TLSServerFixture() {
    (void)ln_->Close();
    accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
      // Moves the threads out under the lock so that the joins below run without holding it.
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  const std::string& addr() const { return addr_; }
  std::string port() const { return SplitHostPort(addr_).value().second; }

 private:
  std::shared_ptr<const TLSConfig> cfg_;
  std::function<void(TLSConn&)> fn_;
  std::unique_ptr<Listener> ln_;
  std::string addr_;
  // Assigned in the constructor body, when the members declared below it already exist, so the
  // thread can use the mutex and both vectors at once.
  std::thread accept_;
  std::mutex mu_;  // guards conns_ and threads_
  std::vector<std::shared_ptr<TLSConn>> conns_;
  std::vector<std::thread> threads_;
};

// Sends back whatever each read returns until a read or write fails, which is how closing the
// connection from either end stops it. It makes no handshake call of its own.
void Echo(TLSConn& c) {
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return;
    if (!c.Write(std::string_view(buf, *n))) return;
  }
}

// Returns a mutable configuration so that a test can add protocols before dialling. The name is
// the one the server's certificate is checked against.
std::shared_ptr<TLSConfig> ClientConfig(std::string name) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->serverName = std::move(name);
  cfg->rootCAs = Roots();
  return cfg;
}

TEST(CertificateTest, ParsesAndExposesFields) {
  auto c = Leaf();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Subject(), "CN=print.example");
  EXPECT_EQ(c->Issuer(), "CN=Test Root");
  // The IP entry of the certificate is not among the DNS names, and the two that are keep their
  // order.
  EXPECT_EQ(c->DNSNames(), (std::vector<std::string>{"print.example", "*.relay.example"}));
  EXPECT_GT(c->NotAfter(), base::Now());
  EXPECT_LT(c->NotBefore(), base::Now());
  auto again = Certificate::FromDER(c->ChainDER(), "");
  EXPECT_FALSE(again);
  auto viaPem = Certificate::FromPEM(c->ChainPEM(), c->KeyPEM());
  ASSERT_TRUE(viaPem) << viaPem.error().Text();
  // Writing the chain and key out as PEM and loading them again must give the same leaf, byte for
  // byte.
  EXPECT_EQ(viaPem.value()->LeafDER(), c->LeafDER());
  EXPECT_NE(c->NativeLeaf(), nullptr);
  EXPECT_NE(c->NativeKey(), nullptr);
}

// The certificate and key are each well formed here, so only the comparison between them can cause
// the refusal. The second check covers text that holds no certificate at all.
TEST(CertificateTest, RefusesMismatchedKey) {
  auto c = Certificate::FromPEM(TestCerts().leaf.cert, TestCerts().other.key);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tls: private key does not match public key");
  EXPECT_FALSE(Certificate::FromPEM("junk", TestCerts().leaf.key));
}

TEST(TLSTest, EchoWithVerifiedServer) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  TLSServerFixture srv(cfg, Echo);
  auto c = DialTLS(base::Context::Background(), srv.addr(), ClientConfig("print.example"));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write("ping"));
  char buf[16];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string_view(buf, *n), "ping");
  auto st = (*c)->State();
  EXPECT_TRUE(st.handshakeComplete);
  EXPECT_GE(st.version, kVersionTLS12);
  EXPECT_FALSE(st.cipherSuite.empty());
  ASSERT_FALSE(st.peerCertificates.empty());
  // Compares the bytes the client received with a fresh parse of the same PEM, the leaf being
  // first in the peer's list.
  EXPECT_EQ(st.peerCertificates[0], Leaf()->LeafDER());
}

TEST(TLSTest, ClientVerificationFailures) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  TLSServerFixture srv(cfg, Echo);
  struct Case {
    const char* name;
    std::shared_ptr<TLSConfig> cfg;
    std::string want;  // empty: success
  };
  // The root is trusted here, so the name alone causes the failure.
  auto wrongName = ClientConfig("wrong.example");
  auto unknownRoot = std::make_shared<TLSConfig>();
  // The name is correct here, so the failure can come only from the unrelated root in the pool.
  unknownRoot->serverName = "print.example";
  auto otherPool = std::make_shared<CertPool>();
  ASSERT_TRUE(otherPool->AppendPEM(MakeCert("Another Root", "", true).cert));
  unknownRoot->rootCAs = otherPool;
  // Sets neither a server name nor roots, so the success expected below depends on verification
  // being skipped.
  auto insecure = std::make_shared<TLSConfig>();
  insecure->insecureSkipVerify = true;
  auto byIP = ClientConfig("127.0.0.1");
  // Matches *.relay.example, with abc standing for the single label the wildcard covers.
  auto wildcard = ClientConfig("abc.relay.example");
  Case cases[] = {
      {"wrong name", wrongName, "tls: failed to verify certificate: x509: "},
      {"unknown root", unknownRoot, "tls: failed to verify certificate: x509: "},
      {"insecure", insecure, ""},
      {"ip address", byIP, ""},
      {"wildcard", wildcard, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialTLS(base::Context::Background(), srv.addr(), c.cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(conn) << conn.error().Text();
    } else {
      ASSERT_FALSE(conn);
      // Compares only the common prefix, as the detail after it depends on the cause. A shorter
      // text simply fails to match, since substr stops at the end.
      EXPECT_EQ(conn.error().Text().substr(0, c.want.size()), c.want) << conn.error().Text();
    }
  }
}

// Makes two connections through one callback. The first offers h2 and http/1.1 and gets the only
// protocol in common; the second offers acme-tls/1 as well, and the callback selects it.
TEST(TLSTest, CallbackSeesSNIAndALPNAndPicksProtocol) {
  std::mutex mu;
  std::vector<ClientHelloInfo> seen;
  auto cfg = std::make_shared<TLSConfig>();
  cfg->nextProtos = {"http/1.1", "acme-tls/1"};
  cfg->sessionTicketsDisabled = true;
  auto leaf = Leaf();
  cfg->getCertificate = [&](const ClientHelloInfo& hello) -> base::Result<CertificateChoice> {
    // The callback runs on server threads while the vector belongs to the test, so both sides take
    // mu.
    std::lock_guard lock(mu);
    seen.push_back(hello);
    CertificateChoice ch;
    ch.certificate = leaf;
    // An ACME validator offers only acme-tls/1; answer it with that protocol.
    for (const auto& p : hello.supportedProtos)
      if (p == "acme-tls/1") ch.alpn = p;
    return ch;
  };
  TLSServerFixture srv(cfg, [](TLSConn& c) {
    (void)c.Handshake(base::Context::Background());
    Echo(c);
  });

  auto client = ClientConfig("print.example");
  client->nextProtos = {"h2", "http/1.1"};
  auto c = DialTLS(base::Context::Background(), srv.addr(), client);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->State().negotiatedProtocol, "http/1.1");

  auto acme = ClientConfig("abc.relay.example");
  // Client and server both list http/1.1 first, so ending up with acme-tls/1 shows that the
  // callback's choice wins over list order.
  acme->nextProtos = {"http/1.1", "acme-tls/1"};
  auto c2 = DialTLS(base::Context::Background(), srv.addr(), acme);
  ASSERT_TRUE(c2) << c2.error().Text();
  EXPECT_EQ((*c2)->State().negotiatedProtocol, "acme-tls/1");

  std::lock_guard lock(mu);
  // Exactly one callback per handshake is expected, in the order of the dials; the indexes below
  // depend on that.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].serverName, "print.example");
  EXPECT_EQ(seen[0].supportedProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(seen[1].serverName, "abc.relay.example");
  EXPECT_NE(
      std::find(seen[0].supportedVersions.begin(), seen[0].supportedVersions.end(), kVersionTLS13),
      seen[0].supportedVersions.end());
  auto remote = SplitHostPort(seen[0].remoteAddr);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->first, "127.0.0.1");
}

TEST(TLSTest, NoCommonProtocolFailsTheHandshake) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  cfg->nextProtos = {"http/1.1"};
  std::atomic<bool> serverFailed{false};
  std::string serverErr;
  TLSServerFixture srv(cfg, [&](TLSConn& c) {
    auto st = c.Handshake(base::Context::Background());
    if (!st) {
      serverErr = st.error().Text();
      // Set after the text is stored, so a test that sees the flag can also read the string
      // without a lock.
      serverFailed = true;
    }
  });
  auto client = ClientConfig("print.example");
  client->nextProtos = {"h2"};
  auto c = DialTLS(base::Context::Background(), srv.addr(), client);
  EXPECT_FALSE(c);
  // The client may see the failure before the server's handler has recorded its own, so this waits
  // up to 100 times 10 ms, about one second.
  for (int i = 0; i < 100 && !serverFailed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(serverFailed);
  EXPECT_EQ(serverErr, "tls: client requested unsupported application protocols");
}

// The text returned by the callback must reach the server's Handshake error unchanged, including
// the name the client asked for.
TEST(TLSTest, CallbackErrorFailsTheHandshake) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->getCertificate = [](const ClientHelloInfo& hello) -> base::Result<CertificateChoice> {
    return base::Fail(base::NewError("tlsmgr: no certificate for " + hello.serverName));
  };
  std::string serverErr;
  std::atomic<bool> done{false};
  TLSServerFixture srv(cfg, [&](TLSConn& c) {
    auto st = c.Handshake(base::Context::Background());
    if (!st) serverErr = st.error().Text();
    done = true;
  });
  auto c = DialTLS(base::Context::Background(), srv.addr(), ClientConfig("x.example"));
  EXPECT_FALSE(c);
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(serverErr, "tlsmgr: no certificate for x.example");
}

// The context has no deadline, so the 200 ms handshakeTimeout is the only limit that can end the
// wait.
TEST(TLSTest, SilentClientHitsTheHandshakeDeadline) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  cfg->handshakeTimeout = 200ms;
  std::atomic<bool> done{false};
  base::Error err;
  TLSServerFixture srv(cfg, [&](TLSConn& c) {
    auto st = c.Handshake(base::Context::Background());
    if (!st) err = st.error();
    done = true;
  });
  // A plain TCP connection that sends nothing. It stays in scope during the wait, so the server
  // sees silence and not a closed peer.
  auto raw = Dial(base::Context::Background(), srv.addr());
  ASSERT_TRUE(raw);
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done) << "handshake still waiting for a silent client";
  EXPECT_TRUE(IsTimeout(err)) << err.Text();
}

TEST(TLSTest, HandshakeHonoursContext) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // A server that accepts the TCP connection but never answers.
  auto raw = Dial(base::Context::Background(), (*ln)->Addr());
  ASSERT_TRUE(raw);
  // Kept in scope so the connection stays open; if it were closed, the handshake would end for
  // that reason instead of the cancellation.
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted);
  auto client = TLSClient(std::move(*raw), ClientConfig("print.example"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Copies cancel under a new name because capturing a structured binding directly is not
  // portable. The delay gives Handshake time to start waiting, so the cancellation has to
  // interrupt it.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto st = client->Handshake(ctx);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
}

// Writes and reads 4 MiB at the same time on one connection. Reading cannot wait for the writer to
// finish: the server echoes as it goes, and with nobody taking the echo, full buffers could stall
// both directions.
TEST(TLSTest, ConcurrentReadAndWriteAndCloseUnblocksRead) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  TLSServerFixture srv(cfg, Echo);
  auto c = DialTLS(base::Context::Background(), srv.addr(), ClientConfig("print.example"));
  ASSERT_TRUE(c) << c.error().Text();
  TLSConn& conn = **c;
  constexpr size_t kTotal = 4 << 20;
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'a');
    // 4194304 bytes in chunks of 65536 make 64 writes.
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) ASSERT_TRUE(conn.Write(chunk));
  });
  size_t got = 0;
  char buf[32 * 1024];
  while (got < kTotal) {
    auto n = conn.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got += *n;
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)conn.Close();
  });
  // The whole echo has been read and nothing more is sent, so this read blocks until closer closes
  // the connection about 50 ms later, and must then fail.
  auto n = conn.Read(buf);
  closer.join();
  EXPECT_FALSE(n);
}

TEST(TLSTest, ReadDeadlineOnTLSConn) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  TLSServerFixture srv(cfg, Echo);
  auto c = DialTLS(base::Context::Background(), srv.addr(), ClientConfig("print.example"));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  char buf[8];
  // The server speaks only when spoken to, so nothing can arrive before the deadline.
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error()));
  // A read time-out does not break the stream.
  ASSERT_TRUE((*c)->SetReadDeadline(kNoDeadline));
  ASSERT_TRUE((*c)->Write("ok"));
  auto m = (*c)->Read(buf);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(std::string_view(buf, *m), "ok");
}

// Writes data to dir/name and returns the path.
std::string writeIn(const testutil::TempDir& dir, const std::string& name,
                    const std::string& data) {
  std::string p = dir.Join(name);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned.
  std::ofstream(p) << data;
  return p;
}

// Uses the openssl command as an independent client, so name, protocol and tickets are checked
// against another program's view and not just this library's own.
TEST(TLSTest, OpenSSLClientSeesNameProtocolAndNoTickets) {
  TW_REQUIRE_PROGRAM("openssl");
  std::mutex mu;
  std::string sni;
  auto cfg = std::make_shared<TLSConfig>();
  cfg->nextProtos = {"http/1.1", "acme-tls/1"};
  auto leaf = Leaf();
  cfg->getCertificate = [&](const ClientHelloInfo& hello) -> base::Result<CertificateChoice> {
    std::lock_guard lock(mu);
    sni = hello.serverName;
    return CertificateChoice{leaf, ""};
  };
  testutil::TempDir dir("tw-net");
  std::string ca = writeIn(dir, "ca.pem", TestCerts().ca.cert);
  for (bool tickets : {true, false}) {
    SCOPED_TRACE(tickets ? "tickets on" : "tickets off");
    // Each pass changes its own copy, leaving the shared configuration as it was.
    auto c = std::make_shared<TLSConfig>(*cfg);
    c->sessionTicketsDisabled = !tickets;
    // One echo, then close: the client has read everything the server sent
    // (tickets come before the echo) when it sees the end.
    TLSServerFixture srv(c, [](TLSConn& conn) {
      char buf[64];
      auto n = conn.Read(buf);
      if (n) (void)conn.Write(std::string_view(buf, *n));
      (void)conn.Close();
    });
    // With -ign_eof the client stays connected after its input ends, until the server closes.
    // Without it, the client could leave before printing the tickets.
    auto res =
        testutil::RunProcess({"openssl", "s_client", "-ign_eof", "-connect", srv.addr(),
                              "-servername", "print.example", "-alpn", "http/1.1", "-CAfile", ca,
                              "-verify_return_error", "-verify_hostname", "print.example"},
                             "hello\n");
    EXPECT_NE(res.out.find("ALPN protocol: http/1.1"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("Verify return code: 0 (ok)"), std::string::npos) << res.out;
    // Checks both directions: a ticket must appear when tickets are on and must be absent when
    // they are off.
    EXPECT_EQ(res.out.find("New Session Ticket") != std::string::npos, tickets) << res.out;
    std::lock_guard lock(mu);
    EXPECT_EQ(sni, "print.example");
  }
}

// The server side of the tests that count what arrives: after its
// handshake it reads total bytes, or until a read fails.
struct ReadingServer {
  // Set only after a successful handshake, so a non-null value also tells the test that the server
  // has finished it. The connection belongs to the fixture, so the pointer must not be used after
  // that is destroyed.
  std::atomic<TLSConn*> conn{nullptr};
  std::atomic<bool> done{false};
  std::atomic<size_t> got{0};

  // The returned function captures this, so the object must be declared before the fixture that
  // runs it. If the handshake fails, conn stays null and done stays false.
  std::function<void(TLSConn&)> Handler(size_t total) {
    return [this, total](TLSConn& c) {
      if (!c.Handshake(base::Context::Background())) return;
      conn = &c;
      (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      char buf[16384];
      size_t n = 0;
      while (n < total) {
        auto r = c.Read(buf);
        // A failure, including the ten-second deadline, still leads to done being set, so a
        // polling test ends and then finds got too small.
        if (!r) break;
        n += *r;
      }
      // Stored before done, so whoever sees done set reads the final count.
      got = n;
      done = true;
    };
  }
};

// Checks that the count grows while a record is still incomplete, and that in the end it equals
// the content alone. Slow delivery of one large record tests the first, and many one-byte records,
// where framing dominates, test the second.
TEST(TLSTest, WhatArrivesCountsByTheRecordsContentAsItsBytesCome) {
  struct Case {
    const char* name;
    uint16_t version;  // the server's highest
    size_t record;     // content bytes of each record
    int records;
    size_t piece;  // ciphertext bytes every 50 ms; 0: at once
    int rises;     // times the count rose at least, before the read returned
  };
  const Case cases[] = {
      {"one record of 8 KiB, its ciphertext 512 bytes every 50 ms", kVersionTLS13, 8192, 1, 512, 5},
      {"the same over TLS 1.2", kVersionTLS12, 8192, 1, 512, 5},
      {"records of one byte, whose framing is twenty times their content", kVersionTLS13, 1, 40, 0,
       0},
      {"records of one byte over TLS 1.2", kVersionTLS12, 1, 40, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = std::make_shared<TLSConfig>();
    cfg->certificates.push_back(Leaf());
    cfg->maxVersion = tc.version;
    const size_t total = tc.record * static_cast<size_t>(tc.records);
    ReadingServer reading;
    TLSServerFixture srv(cfg, reading.Handler(total));
    auto& server = reading.conn;
    auto& readDone = reading.done;
    auto c = TrickleTLSClient(testutil::ConnectFrom("127.0.0.1", std::stoi(srv.port())),
                              "print.example");
    ASSERT_TRUE(c);
    for (int i = 0; i < 500 && server.load() == nullptr; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server.load(), nullptr);
    // The starting point is taken after the handshake and before the client writes, so the
    // differences below cover only this test's records.
    Inflow before = server.load()->Received();
    ASSERT_TRUE(before.Counted());

    // Set only now so that the handshake runs at full speed. The 8192-byte record then needs at
    // least 16 pieces of 512, or 16 times 50 ms, which leaves ample room for the five rises asked
    // for.
    if (tc.piece > 0) TrickleOf(*c).SetPace(tc.piece, 50ms);
    std::thread writer([&] {
      // One Write per record: the small cases make 40 writes of one byte, for a total of 40.
      for (int i = 0; i < tc.records; ++i) EXPECT_TRUE(c->Write(std::string(tc.record, 'r')));
    });
    int rises = 0;
    int64_t last = before.bytes;
    while (!readDone) {
      Inflow in = server.load()->Received();
      // The count may stand still between polls but must not go back.
      EXPECT_GE(in.bytes, last);
      if (in.bytes > last) {
        ++rises;
        last = in.bytes;
        EXPECT_GE(in.lastNs, before.lastNs);
      }
      // Polling faster than the 50 ms between pieces lets separate pieces show up as separate
      // rises.
      std::this_thread::sleep_for(20ms);
    }
    writer.join();
    EXPECT_EQ(reading.got.load(), total);
    // A record's bytes were seen coming before the read returned it.
    EXPECT_GE(rises, tc.rises);
    // Its content, never its framing.
    EXPECT_EQ(server.load()->Received().bytes - before.bytes, static_cast<int64_t>(total));
  }
}

// A client sends its first request right behind the last message of its
// handshake, and the server can take the start of it in the same piece,
// before it has seen the handshake end: that record still counts as its
// bytes come, from the first of them.
TEST(TLSTest, ARecordBegunWithTheHandshakesLastMessageCountsAsItsBytesCome) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  cfg->maxVersion = kVersionTLS13;  // where the client's Finished needs no answer
  constexpr size_t kRecord = 8192;
  ReadingServer reading;
  TLSServerFixture srv(cfg, reading.Handler(kRecord));
  auto& server = reading.conn;
  auto& readDone = reading.done;
  // Everything after the client's hello waits: its Finished, then the record.
  auto c = TrickleTLSClient(testutil::ConnectFrom("127.0.0.1", std::stoi(srv.port())),
                            "print.example", 5s, 1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::string(kRecord, 'r')));
  TrickleConn& t = TrickleOf(*c);
  // The record on the wire takes 8192 + 5 + 17 = 8214 bytes, the 17 being a 16-byte tag and one
  // byte of content type.
  const size_t ciphertext = kRecord + 5 + 17;  // header, tag and content type
  // Holding more than the record's own bytes means that the end of the handshake is still held in
  // front of it.
  ASSERT_GT(t.Held(), ciphertext);
  // Lets through everything ahead of the record plus its first 512 bytes, so the handshake's end
  // and the record's start go out together. Of the record, 8214 - 512 = 7702 bytes stay held.
  ASSERT_TRUE(t.Let(t.Held() - ciphertext + 512));
  for (int i = 0; i < 500 && server.load() == nullptr; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server.load(), nullptr);
  int rises = 0;
  // Starts from zero and not from a reading taken here, since the record's first bytes may already
  // be counted by now.
  int64_t last = 0;
  while (!readDone) {
    Inflow in = server.load()->Received();
    if (in.bytes > last) {
      ++rises;
      last = in.bytes;
    }
    // The 7702 held bytes need 16 releases of up to 512, one every 50 ms, so at least five rises
    // can be seen before the read returns.
    ASSERT_TRUE(t.Let(512));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(rises, 5);
  // With no starting value subtracted, this also shows that handshake bytes are not counted.
  EXPECT_EQ(server.load()->Received().bytes, static_cast<int64_t>(kRecord));
}

// The client is limited to TLS 1.1 and its security level is lowered to 0, so that its own policy
// does not rule the old version out first. The server keeps its default versions.
TEST(TLSTest, TLS11IsRefused) {
  TW_REQUIRE_PROGRAM("openssl");
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(Leaf());
  TLSServerFixture srv(cfg, Echo);
  auto res = testutil::RunProcess(
      {"openssl", "s_client", "-connect", srv.addr(), "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
      "");
  // No cipher may have been agreed, and the client must also report failure through its exit code.
  EXPECT_EQ(res.out.find("Cipher is ECDHE"), std::string::npos) << res.out;
  EXPECT_NE(res.exitCode, 0) << res.out;
}

}  // namespace
}  // namespace tarnwick::net
