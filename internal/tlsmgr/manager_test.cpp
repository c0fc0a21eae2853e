/*
 * Checks the host name rules, the construction of a manager, the life of its self-signed
 * certificate and the handshakes made with its configuration. No test orders a certificate:
 * managers with a domain are never started, and Start on one without a domain returns at once.
 * Expiry is tested by moving a replaced clock, while the silent-client test waits out the real
 * handshake bound. The last part runs a server on the loopback interface, where a fixture accepts
 * one connection and hands the result of its handshake to the test.
 */
#include "internal/tlsmgr/manager.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/net/tcp.h"
#include "internal/testutil/log_capture.h"

namespace tarnwick::tlsmgr {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse(const std::string& der) {
  // d2i_X509 moves the pointer it is given past what it has read, hence the local copy. It returns
  // null for malformed DER, so callers check the result before use.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(ValidDomainTest, Table) {
  // The cases sit on both sides of each rule: labels of 63 and 64 characters, hyphens inside and
  // at the edges. "Print.example.com" fails here because lower-casing is New's task, and
  // "print.example.com." fails on the empty label after its last dot.
  struct Case {
    std::string domain;
    bool ok;
  } cases[] = {
      {"print.example.com", true},
      {"a", true},
      {"xn--bcher-kva.example", true},
      {"a-b.c-d", true},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"print.example.com:8443", false},
      {"https://print.example.com", false},
      {"print.example.com/path", false},
      {"print.example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {"Print.example.com", false},
      {"192.168.1.10", false},
      {"::1", false},
      {"under_score.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto st = validDomain(c.domain);
    EXPECT_EQ(st.has_value(), c.ok);
    // The second condition keeps a wrongly accepted name from reaching error() on a result that
    // holds none; the expectation above has already recorded it.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Text(), "tlsmgr: invalid domain \"" + c.domain +
                                       "\" (hostname only: no scheme, port, path or IP)");
    }
  }
  // 253 characters pass, 254 do not.
  std::string l63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 give 189 + 3 + 61 = 253. Adding one "a"
  // makes that label 62 long, still allowed, so only the total length can cause the refusal.
  std::string d253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');
  ASSERT_EQ(d253.size(), 253u);
  EXPECT_TRUE(validDomain(d253));
  EXPECT_FALSE(validDomain(d253 + "a"));
}

TEST(IssuableTest, Table) {
  // The pairs show that position decides: "local" at the front or in the middle is accepted, at
  // the end it is not. "printer" fails for want of a dot.
  struct Case {
    std::string domain;
    bool want;
  } cases[] = {
      {"print.example.com", true},
      {"print.test", true},
      {"local.example.com", true},
      {"example.local.com", true},
      {"localhost", false},
      {"shop.localhost", false},
      {"printer.local", false},
      {"a.b.printer.local", false},
      {"printer", false},
      {"10.0.0.5", false},
      {"::1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(Issuable(c.domain), c.want);
  }
}

TEST(ManagerTest, NewTrimsAndLowersTheDomain) {
  // New only keeps the data folder's path, so "/tmp/x" need not exist for the tests that use it.
  auto m = Manager::New("  Print.Example.COM \t", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->domain(), "print.example.com");
  EXPECT_EQ((*m)->ssName(), "print.example.com");
}

TEST(ManagerTest, NewRefusals) {
  struct Case {
    // The first case shows that an empty domain is no error in itself. The last one expects the
    // address without its spaces, since the message quotes the name after trimming.
    std::string domain, dataDir, want;
  } cases[] = {
      {"", "", "tlsmgr: data dir is required"},
      {"print.example.com:443", "/d",
       "tlsmgr: invalid domain \"print.example.com:443\" (hostname only: no scheme, port, path or "
       "IP)"},
      {" 10.0.0.1 ", "/d",
       "tlsmgr: invalid domain \"10.0.0.1\" (hostname only: no scheme, port, path or IP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto m = Manager::New(c.domain, "", c.dataDir, false, "", false);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.want);
  }
}

TEST(ManagerTest, WithoutDomainServesOnlySelfSigned) {
  auto m = Manager::New("", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(m);
  Manager& mgr = **m;
  EXPECT_EQ(mgr.ssName(), "tarnwick.local");
  EXPECT_TRUE(mgr.Start(base::Context::Background()));
  auto [cert, found] = mgr.SigningCert();
  EXPECT_FALSE(found);
  EXPECT_EQ(cert, nullptr);
  // Taken before Status, which makes the certificate on this first use. Certificate times hold
  // whole seconds, so the remaining time can come out slightly under 90 days; an hour either way
  // absorbs that and the time the test takes.
  base::Time before = base::Now();
  CertStatus st = mgr.Status();
  EXPECT_EQ(st.issuer, "self-signed");
  EXPECT_FALSE(st.err);
  auto left = st.notAfter - before;
  EXPECT_GT(left, std::chrono::hours(24 * 90 - 1));
  EXPECT_LE(left, std::chrono::hours(24 * 90 + 1));
  mgr.Close();
  // The second call must find nothing left to join.
  mgr.Close();
}

TEST(ManagerTest, DomainServesSelfSignedUntilACertificateArrives) {
  auto m = Manager::New("print.example.com", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->directoryURL(), kProductionDirectory);
  EXPECT_FALSE((*m)->SigningCert().second);
  EXPECT_EQ((*m)->Status().issuer, "self-signed");
  auto ss = (*m)->selfSigned();
  ASSERT_TRUE(ss);
  EXPECT_EQ((*ss)->DNSNames(), std::vector<std::string>{"print.example.com"});
}

// Each start of the public side makes a manager of its own: the fallback
// line is said once a run for a name, not at every start.
TEST(ManagerTest, TheFallbackLineIsSaidOnceARun) {
  // The record of names already logged lasts for the whole process and is never reset, so the two
  // names here must not be used by another test that makes a fallback certificate.
  testutil::LogCapture logs;
  // Each manager starts with an empty cache and makes its own certificate, so selfSigned gets as
  // far as the log decision three times.
  for (int i = 0; i < 3; i++) {
    auto m = Manager::New("once.example.com", "", "/tmp/x", false, "", false);
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->selfSigned());
  }
  auto other = Manager::New("other.example.com", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->selfSigned());
  auto said = [&](std::string_view name) {
    return logs
        ->With("tlsmgr: no issued certificate for \"" + std::string(name) +
               "\" yet; serving a self-signed fallback certificate for \"" + std::string(name) +
               "\"")
        .size();
  };
  EXPECT_EQ(said("once.example.com"), 1u);
  EXPECT_EQ(said("other.example.com"), 1u);
}

TEST(ManagerTest, TLSConfigSettings) {
  for (bool alpn : {false, true}) {
    SCOPED_TRACE(alpn);
    auto m = Manager::New("", "", "/tmp/x", false, "", alpn);
    ASSERT_TRUE(m);
    auto cfg = (*m)->TLSConfig();
    ASSERT_NE(cfg, nullptr);
    // Compares pointers: both calls must return the same object, not merely equal settings.
    EXPECT_EQ(cfg, (*m)->TLSConfig());
    EXPECT_EQ(cfg->minVersion, net::kVersionTLS12);
    EXPECT_TRUE(cfg->sessionTicketsDisabled);
    EXPECT_EQ(cfg->handshakeTimeout, std::chrono::seconds(10));
    std::vector<std::string> protos = {"http/1.1"};
    if (alpn) protos.push_back("acme-tls/1");
    EXPECT_EQ(cfg->nextProtos, protos);
    ASSERT_TRUE(cfg->getCertificate);
    // An empty hello offers no protocol and no name, so the callback passes over the challenge
    // branch and, without a domain, goes straight to the self-signed certificate.
    auto choice = cfg->getCertificate(net::ClientHelloInfo{});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->certificate->DNSNames(), std::vector<std::string>{"tarnwick.local"});
  }
}

TEST(SelfSignedTest, CertificateFields) {
  // A fixed time in whole seconds lets the two validity dates be compared exactly.
  base::Time now = base::FromUnix(1'750'000'000);
  auto c = genSelfSigned("tarnwick.local", now);
  ASSERT_TRUE(c) << c.error().Text();
  const net::Certificate& cert = **c;
  EXPECT_EQ(cert.Subject(), "CN=tarnwick.local");
  EXPECT_EQ(cert.Issuer(), "CN=tarnwick.local");
  EXPECT_EQ(cert.DNSNames(), std::vector<std::string>{"tarnwick.local"});
  EXPECT_EQ(cert.NotBefore(), now - std::chrono::hours(1));
  EXPECT_EQ(cert.NotAfter(), now + std::chrono::hours(24 * 90));

  auto x = parse(cert.LeafDER());
  ASSERT_NE(x, nullptr);
  // Borrowed from the certificate, so it must not be freed and is valid only as long as x.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), pub), 1) << "signed with its own key";
  // The version field counts from zero: 2 stands for X.509 v3, which extensions require.
  EXPECT_EQ(X509_get_version(x.get()), 2);
  // Equality, not a bit test: a further usage would fail, and so would a missing extension, for
  // which OpenSSL returns all bits set.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  int crit = 0;
  // Unlike the public key above, this is a decoded copy that the test owns and has to free.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr) << "basic constraints present";
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
}

TEST(SelfSignedTest, SerialIsPositiveAndBelow2To127) {
  std::set<std::string> seen;
  for (int i = 0; i < 40; i++) {
    auto c = genSelfSigned("tarnwick.local", base::Now());
    ASSERT_TRUE(c);
    auto x = parse((*c)->LeafDER());
    ASSERT_NE(x, nullptr);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_FALSE(BN_is_zero(bn));
    // At most 127 bits leave the top bit of a 16-byte number clear, so DER needs no extra zero
    // byte to keep the serial positive.
    EXPECT_LE(BN_num_bits(bn), 127);
    char* hex = BN_bn2hex(bn);
    seen.insert(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  // A repeated serial would collapse in the set and leave it smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 40u);
}

TEST(SelfSignedTest, ReusedUntilFewerThan30DaysRemain) {
  auto m = Manager::New("", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(m);
  base::Time t0 = base::FromUnix(1'750'000'000);
  base::Time now = t0;
  (*m)->SetClockForTest([&] { return now; });
  auto first = (*m)->selfSigned();
  ASSERT_TRUE(first);
  struct Case {
    int days;
    // Order matters: day 61 replaces the cached certificate, so a "same" case after it would fail
    // against first.
    bool same;
  } cases[] = {{0, true}, {59, true}, {61, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    now = t0 + std::chrono::hours(24 * c.days);
    auto again = (*m)->selfSigned();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again == *first, c.same);
  }
  // The replacement runs from the clock's time at which it was made.
  now = t0 + std::chrono::hours(24 * 61);
  // The clock stands where the last case left it, so Status reports the certificate made then: day
  // 61 plus 90 days, day 151 from t0.
  EXPECT_EQ((*m)->Status().notAfter, now + std::chrono::hours(24 * 90));
}

TEST(SelfSignedTest, ConcurrentHandshakesShareOneCertificate) {
  auto m = Manager::New("", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(m);
  auto cfg = (*m)->TLSConfig();
  std::vector<CertPtr> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); i++)
    ts.emplace_back([&, i] {
      auto c = cfg->getCertificate(net::ClientHelloInfo{});
      // Each thread writes only its own slot, so no lock is needed. A failed call leaves the slot
      // null for the main thread to report after the joins.
      if (c) got[i] = c->certificate;
    });
  for (auto& t : ts) t.join();
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got[0]);
  }
}

}  // namespace
}  // namespace tarnwick::tlsmgr

namespace tarnwick::tlsmgr {
namespace {

// A loopback TLS server with the manager's configuration; each accepted
// connection runs its handshake and reports the outcome.
struct TLSServerFixture {
  // Declared before the listener and therefore destroyed after it, as the manager has to outlive
  // the connections that use its configuration.
  std::unique_ptr<Manager> mgr;
  std::shared_ptr<net::Listener> ln;
  std::thread thread;
  // Guards done, handshake and took. The last two mean something only once done is set.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Status handshake;
  std::chrono::steady_clock::duration took{};

  explicit TLSServerFixture(std::string_view domain) {
    auto m = Manager::New(domain, "", "/tmp/x", false, "", false);
    EXPECT_TRUE(m);
    mgr = std::move(*m);
    // Port 0 lets the system choose a free port; the tests read it back through Addr().
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = net::TLSListener(std::shared_ptr<net::Listener>(std::move(*l)), mgr->TLSConfig());
    // Started last, because the thread uses ln at once.
    thread = std::thread([this] {
      auto c = ln->Accept();
      // Reached when the destructor closes the listener before a client has come.
      if (!c) return;
      auto* tc = dynamic_cast<net::TLSConn*>(c->get());
      auto start = std::chrono::steady_clock::now();
      // This context has no deadline, so the bound on a silent client can only come from the
      // manager's configuration.
      base::Status st = tc->Handshake(base::Context::Background());
      {
        std::lock_guard<std::mutex> lock(mu);
        took = std::chrono::steady_clock::now() - start;
        handshake = st;
        done = true;
      }
      cv.notify_all();
      if (st) {
        // Keeps the connection open until the client sends or closes, so that the client can look
        // at its state in the meantime.
        char buf[1];
        (void)tc->Read(buf);
      }
    });
  }
  ~TLSServerFixture() {
    (void)ln->Close();
    // Has to follow the Close, which releases a thread still waiting in Accept.
    thread.join();
  }
  base::Status Wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a handshake that ended before the wait began. Without a client it never
    // becomes true, so the tests dial first.
    cv.wait(lock, [&] { return done; });
    return handshake;
  }
};

TEST(ManagerTLSTest, HandshakePresentsTheSelfSignedCertificate) {
  TLSServerFixture srv("");
  auto cfg = std::make_shared<net::TLSConfig>();
  // A self-signed certificate has no trusted issuer, and the name asked for differs from the one
  // in it; with checks on, the client would break off before the test could see it.
  cfg->insecureSkipVerify = true;
  cfg->serverName = "anything.example";
  cfg->nextProtos = {"http/1.1"};
  auto c = net::DialTLS(base::Context::Background(), srv.ln->Addr(), cfg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(srv.Wait());
  net::ConnectionState st = (*c)->State();
  EXPECT_GE(st.version, net::kVersionTLS12);
  EXPECT_EQ(st.negotiatedProtocol, "http/1.1");
  ASSERT_FALSE(st.peerCertificates.empty());
  auto x = parse(st.peerCertificates[0]);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_check_host(x.get(), "tarnwick.local", 0, 0, nullptr), 1);
  (void)(*c)->Close();
}

TEST(ManagerTLSTest, SilentClientHandshakeEndsWithinItsBound) {
  TLSServerFixture srv("");
  // A plain TCP connection, kept open to the end of the test: closing it would end the handshake
  // with a different error than the timeout.
  auto c = net::Dial(base::Context::Background(), srv.ln->Addr());
  ASSERT_TRUE(c);
  // Send nothing: the server's handshake must give up by itself.
  base::Status st = srv.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrTimeout)) << st.error().Text();
  EXPECT_LT(srv.took, std::chrono::seconds(15));
  // The lower limit shows that the server waited for its 10-second bound and did not fail early
  // for some other reason; the upper one leaves room for a slow machine.
  EXPECT_GE(srv.took, std::chrono::seconds(9));
}

}  // namespace
}  // namespace tarnwick::tlsmgr
