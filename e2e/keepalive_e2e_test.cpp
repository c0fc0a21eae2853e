// libcups clients keep their connection: ipptool sends every request with
// "Expect: 100-continue", and a run of many requests must cost one TCP
// connection and one TLS handshake, not one each.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/app/server.h"
#include "internal/ippserver/test_service.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT
namespace tu = tarnwick::testutil;

// Counts the connections it hands out.
class CountingListener final : public net::Listener {
 public:
  explicit CountingListener(std::shared_ptr<net::Listener> ln) : ln_(std::move(ln)) {}
  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    auto c = ln_->Accept();
    if (c) accepted_.fetch_add(1);
    return c;
  }
  base::Status Close() override { return ln_->Close(); }
  [[nodiscard]] std::string Addr() const override { return ln_->Addr(); }
  [[nodiscard]] int Accepted() const { return accepted_.load(); }

 private:
  std::shared_ptr<net::Listener> ln_;
  std::atomic<int> accepted_{0};
};

// An ipptool file of n Get-Printer-Attributes tests against $uri.
std::string ManyRequests(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "{\n  NAME \"Get-Printer-Attributes " + std::to_string(i) +
           "\"\n  OPERATION Get-Printer-Attributes\n  GROUP operation-attributes-tag\n"
           "  ATTR charset attributes-charset utf-8\n"
           "  ATTR naturalLanguage attributes-natural-language en\n"
           "  ATTR uri printer-uri $uri\n"
           "  ATTR keyword requested-attributes all\n"
           "  STATUS successful-ok\n}\n";
  }
  return out;
}

TEST(KeepAliveE2E, IPPToolKeepsOneConnectionForAHundredRequests) {
  TW_REQUIRE_PROGRAM("ipptool");
  World w;
  auto pem = net::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false);
  auto cert = net::Certificate::FromPEM(pem.cert, pem.key);
  ASSERT_TRUE(cert.has_value());
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->certificates.push_back(*cert);
  cfg->nextProtos = {"http/1.1"};
  cfg->sessionTicketsDisabled = true;

  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string addr = (*ln)->Addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto counting = std::make_shared<CountingListener>(std::move(*ln));
  // The public side's server, with its time-outs and limits.
  auto srv = app::newHTTPServer(New(w.deps(0, "127.0.0.1", port)), cfg, app::kPublicLimits);
  std::thread serving([&] { (void)srv->ServeTLS(counting); });

  std::string file = w.dir.path() + "/many.test";
  std::ofstream(file) << ManyRequests(100);
  std::string uri = "ipps://127.0.0.1:" + std::to_string(port) + "/p/" + w.key + "/office";
  auto r = tu::RunProcess({"ipptool", "-t", "-T", "30", uri, file}, "", std::chrono::minutes(5));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("[FAIL]"), std::string::npos) << r.out;
  EXPECT_EQ(counting->Accepted(), 1) << "ipptool opened a connection per request";

  (void)srv->Close();
  serving.join();
}

}  // namespace
}  // namespace tarnwick::ippserver
