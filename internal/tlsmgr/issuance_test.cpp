// Against an authority that hands out certificates that cannot be used now
// and asks for absurd waits (testdata/acme_authority.py on loopback): such a
// certificate is a failed order, never stored or served, orders stay spaced
// even when the back-off cannot be stored, and no wait outlasts a week.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/http/server.h"
#include "internal/net/tcp.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"
#include "internal/tlsmgr/acme.h"
#include "internal/tlsmgr/manager.h"
#include "internal/tlsmgr/storage.h"

namespace tarnwick::tlsmgr {
namespace {

using namespace std::chrono_literals;

// testdata/acme_authority.py, started for one test and stopped by its pid.
class MisbehavingAuthority {
 public:
  explicit MisbehavingAuthority(const std::string& dir) : dir_(dir) {
    const std::string python =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    proc_ = testutil::Process(
        {python, std::string(TW_SOURCE_DIR) + "/internal/tlsmgr/testdata/acme_authority.py", dir},
        dir + "/authority.log");
    // Python and its crypto library start slowly on a loaded machine.
    for (int i = 0; i < 1200 && port_ == 0; i++) {
      std::ifstream in(dir + "/port");
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(50ms);
      if (!proc_.Running()) break;
    }
    if (port_ > 0) ca_ = testutil::ReadFile(dir + "/ca.pem");
  }

  [[nodiscard]] bool ok() const { return port_ > 0 && !ca_.empty(); }
  [[nodiscard]] std::string Log() const { return testutil::ReadFile(dir_ + "/authority.log"); }
  [[nodiscard]] std::string directoryURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/dir";
  }
  [[nodiscard]] const std::string& rootsPEM() const { return ca_; }
  // The orders it has received for domain.
  [[nodiscard]] int Orders(const std::string& domain) const {
    return testutil::CountOf(testutil::ReadFile(dir_ + "/orders"), domain + "\n");
  }

 private:
  std::string dir_;
  testutil::Process proc_;
  int port_ = 0;
  std::string ca_;
};

bool haveCryptography() {
  return testutil::RunProcess({"python3", "-c", "import cryptography"}).exitCode == 0;
}

#define REQUIRE_AUTHORITY()                                                          \
  TW_REQUIRE_PROGRAM("python3");                                                     \
  do {                                                                               \
    if (!haveCryptography()) {                                                       \
      if (::tarnwick::testutil::InCI()) FAIL() << "python3-cryptography is missing"; \
      GTEST_SKIP() << "python3-cryptography is missing";                             \
    }                                                                                \
  } while (0)

// A TLS listener on loopback presenting the manager's certificates.
class TLSServer {
 public:
  explicit TLSServer(std::shared_ptr<const net::TLSConfig> cfg)
      : srv_(std::make_shared<http::Server>([](http::ResponseWriter& w, http::ServerRequest&) {
          w.Headers().Set("Content-Length", "0");
          w.WriteHeader(200);
        })) {
    auto ln = net::Listen("127.0.0.1:0");
    if (!ln) return;
    addr_ = (*ln)->Addr();
    std::shared_ptr<net::Listener> l = net::TLSListener(std::move(*ln), std::move(cfg));
    thread_ = std::thread([this, l] { (void)srv_->Serve(l); });
  }
  ~TLSServer() {
    (void)srv_->Close();
    if (thread_.joinable()) thread_.join();
  }
  // The leaf a client asking for name is shown.
  [[nodiscard]] std::string presentedLeaf(const std::string& name) const {
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->serverName = name;
    cfg->insecureSkipVerify = true;
    auto conn = net::DialTLS(base::Context::Background(), addr_, cfg);
    if (!conn) return "";
    auto chain = (*conn)->State().peerCertificates;
    (void)(*conn)->Close();
    return chain.empty() ? "" : chain[0];
  }

 private:
  std::shared_ptr<http::Server> srv_;
  std::string addr_;
  std::thread thread_;
};

bool fileExists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

TEST(IssuanceTest, CertificateNotUsableNowIsAFailedOrderAndOrdersStaySpaced) {
  REQUIRE_AUTHORITY();
  testutil::TempDir dir("tw-issue");
  MisbehavingAuthority auth(dir.path());
  ASSERT_TRUE(auth.ok()) << auth.Log();
  struct Case {
    std::string name, domain;
    // How far the manager's clock is ahead of this machine's.
    base::Duration clockAhead;
    // The back-off file cannot be written (a folder is in its place).
    bool backoffUnwritable;
    // What Status reports; empty: the certificate is taken.
    std::string wantErr;
  } cases[] = {
      {"expired", "expired.test", {}, false, "the issued certificate expired at"},
      {"not valid yet", "future.test", {}, false, "the issued certificate is not valid before"},
      {"inside its renewal window", "renewal.test", {}, false, "already due for renewal"},
      {"an honest authority and a server clock two years ahead", "valid.test",
       std::chrono::hours(24 * 730), false, "the issued certificate expired at"},
      {"expired, and the back-off cannot be stored",
       "expired-nofile.test",
       {},
       true,
       "the issued certificate expired at"},
      {"due for renewal four seconds after it arrives, and the back-off cannot be stored",
       "short-nofile.test",
       {},
       true,
       ""},
  };
  struct Run {
    std::unique_ptr<Manager> m;
    std::unique_ptr<TLSServer> tls;
    std::string domainDir;
  };
  std::vector<std::unique_ptr<Run>> runs;
  // Every case at once, each with its own data folder, so the wait below is
  // paid once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_unique<Run>();
    std::string data = dir.Join("data-" + c.domain);
    r->domainDir = Storage(data, auth.directoryURL(), c.domain).domainDir();
    if (c.backoffUnwritable) {
      std::filesystem::create_directories(r->domainDir + "/backoff.json/in-the-way");
    }
    ManagerOptions o;
    o.rootsPEM = auth.rootsPEM();
    o.pollInterval = 100ms;
    o.requestTimeout = 20s;
    o.clockCheck = 100ms;
    auto m = Manager::New(c.domain, "", data, false, auth.directoryURL(), false, o);
    ASSERT_TRUE(m) << m.error().Text();
    r->m = std::move(*m);
    base::Duration ahead = c.clockAhead;
    r->m->SetClockForTest([ahead] { return base::Now() + ahead; });
    r->tls = std::make_unique<TLSServer>(r->m->TLSConfig());
    ASSERT_TRUE(r->m->Start(base::Context::Background()));
    runs.push_back(std::move(r));
  }
  // Until every first order has ended (or a loop shows), then a while more:
  // a second order in that while is one too many (they are 30 s apart).
  auto settled = [&](size_t i) {
    Manager& m = *runs[i]->m;
    return m.Status().err || m.SigningCert().second || auth.Orders(cases[i].domain) > 1;
  };
  auto end = std::chrono::steady_clock::now() + 90s;
  for (size_t i = 0; i < runs.size(); i++)
    while (!settled(i) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(6s);

  for (size_t i = 0; i < runs.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Manager& m = *runs[i]->m;
    EXPECT_EQ(auth.Orders(c.domain), 1) << auth.Log();
    CertStatus st = m.Status();
    std::string presented = runs[i]->tls->presentedLeaf(c.domain);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(st.err) << st.err.Text();
      auto [cert, found] = m.SigningCert();
      ASSERT_TRUE(found);
      EXPECT_EQ(presented, cert->LeafDER());
      continue;
    }
    if (!st.err) {
      ADD_FAILURE() << "an unusable certificate was taken as obtained";
      continue;
    }
    EXPECT_NE(st.err.Text().find(c.wantErr), std::string::npos) << st.err.Text();
    EXPECT_EQ(st.issuer, "self-signed");
    // The card shows when the next attempt is made: at the end of the first
    // back-off (a minute).
    base::Time now = base::Now() + c.clockAhead;
    EXPECT_GT(st.nextTry, now) << base::FormatRFC3339(st.nextTry);
    EXPECT_LE(st.nextTry, now + 1min);
    EXPECT_FALSE(m.SigningCert().second);
    auto ss = m.selfSigned();
    ASSERT_TRUE(ss);
    EXPECT_EQ(presented, (*ss)->LeafDER()) << "the unusable certificate was served";
    EXPECT_FALSE(fileExists(runs[i]->domainDir + "/pair.pem"));
    EXPECT_FALSE(fileExists(runs[i]->domainDir + "/cert.pem"));
  }
  for (auto& r : runs) r->m->Close();
}

// Names that no public authority can ever certify are never ordered: each
// keeps a self-signed certificate in its own name, without an error, while a
// public name beside them is ordered and issued.
TEST(IssuanceTest, LocalNamesAreNeverOrdered) {
  REQUIRE_AUTHORITY();
  testutil::TempDir dir("tw-issue");
  MisbehavingAuthority auth(dir.path());
  ASSERT_TRUE(auth.ok()) << auth.Log();
  const std::vector<std::string> local = {"localhost", "printer.local", "shop.localhost",
                                          "printer"};
  std::vector<std::string> names = {"valid.test"};
  names.insert(names.end(), local.begin(), local.end());
  std::vector<std::unique_ptr<Manager>> ms;
  for (const std::string& d : names) {
    ManagerOptions o;
    o.rootsPEM = auth.rootsPEM();
    o.pollInterval = 100ms;
    o.requestTimeout = 20s;
    auto m = Manager::New(d, "", dir.Join("data-" + d), false, auth.directoryURL(), false, o);
    ASSERT_TRUE(m) << d << ": " << m.error().Text();
    ASSERT_TRUE((*m)->Start(base::Context::Background()));
    ms.push_back(std::move(*m));
  }
  auto end = std::chrono::steady_clock::now() + 90s;
  while (!ms[0]->SigningCert().second && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ms[0]->SigningCert().second) << auth.Log();
  std::this_thread::sleep_for(1s);
  for (size_t i = 0; i < local.size(); i++) {
    SCOPED_TRACE(local[i]);
    Manager& m = *ms[i + 1];
    EXPECT_EQ(auth.Orders(local[i]), 0) << auth.Log();
    CertStatus st = m.Status();
    EXPECT_FALSE(st.err) << st.err.Text();
    EXPECT_EQ(st.issuer, "self-signed");
    EXPECT_FALSE(m.SigningCert().second);
    TLSServer tls(m.TLSConfig());
    auto ss = m.selfSigned();
    ASSERT_TRUE(ss);
    EXPECT_EQ(tls.presentedLeaf(local[i]), (*ss)->LeafDER());
  }
  for (auto& m : ms) m->Close();
}

TEST(IssuanceTest, AnAbsurdRetryAfterWaitsAWeekAtMost) {
  REQUIRE_AUTHORITY();
  testutil::TempDir dir("tw-issue");
  MisbehavingAuthority auth(dir.path());
  ASSERT_TRUE(auth.ok()) << auth.Log();
  testutil::LogCapture logs;
  const std::string domain = "ratelimited.test", data = dir.Join("data");
  testutil::FakeClock clock(base::Now());
  const base::Time start = clock.Now();
  const base::Time week = start + std::chrono::hours(24 * 7);
  ManagerOptions o;
  o.rootsPEM = auth.rootsPEM();
  o.requestTimeout = 20s;
  o.clockCheck = 50ms;
  auto newManager = [&] {
    auto m = Manager::New(domain, "", data, false, auth.directoryURL(), false, o);
    EXPECT_TRUE(m) << m.error().Text();
    (*m)->SetClockForTest(clock.Func());
    return std::move(*m);
  };

  // The authority answers "Retry-After: 999999999" (31 years).
  auto m = newManager();
  ASSERT_TRUE(m->Start(base::Context::Background()));
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!m->Status().err && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  m->Close();
  CertStatus st = m->Status();
  ASSERT_TRUE(st.err) << auth.Log();
  EXPECT_NE(st.err.Text().find("rateLimited"), std::string::npos) << st.err.Text();
  EXPECT_EQ(st.nextTry, week);
  auto warn = logs->With("tlsmgr: certificate order failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("retry_in"), "168h0m0s");
  Storage store(data, auth.directoryURL(), domain);
  auto bo = store.LoadBackoff();
  ASSERT_TRUE(bo) << bo.error().Text();
  EXPECT_LE(bo->next, week);

  // The same wait as a version without the bound stored it: 31 years.
  Backoff old = *bo;
  old.next = start + std::chrono::seconds(999999999);
  old.authorityUntil = base::Time{};
  ASSERT_TRUE(store.SaveBackoff(old));
  m = newManager();
  ASSERT_TRUE(m->Start(base::Context::Background()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->Status().nextTry, week);
  auto waiting = logs->With("tlsmgr: waiting before the next order");
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting.back().Get("until"), base::FormatRFC3339(week));
  // A minute before the week is up nothing has gone out; after it, an order.
  clock.Set(week - 1min);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(auth.Orders(domain), 1);
  clock.Set(week + 1s);
  end = std::chrono::steady_clock::now() + 30s;
  while (auth.Orders(domain) < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(auth.Orders(domain), 2) << "no order once the week had passed";
  m->Close();
}

}  // namespace
}  // namespace tarnwick::tlsmgr
