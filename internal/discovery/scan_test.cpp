/*
 * Tests the choice of scan targets and the two passes of the scan: which addresses are probed, how
 * many probes run at once, how a scan stops early and which records come out. The scan tests put
 * lambdas in the dial or identify hook of Options and let withDefaults fill in the rest; one of
 * them connects to real listeners on loopback. Dial hooks run on several worker threads at once,
 * so what they count is atomic wherever workers are started.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>

#include "internal/discovery/internal.h"
#include "internal/discovery/test_peers.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::discovery {
namespace {

std::vector<std::string> range(const std::string& prefix, int from, int to,
                               const std::string& skip = "") {
  std::vector<std::string> out;
  for (int i = from; i <= to; i++) {
    std::string a = prefix + std::to_string(i);
    if (a != skip) out.push_back(a);
  }
  return out;
}

TEST(ScanTargetsTest, Table) {
  std::vector<std::string> wide;
  for (int c = 4; c <= 7; c++)
    for (int d = 0; d <= 255; d++) {
      std::string a = "10.1." + std::to_string(c) + "." + std::to_string(d);
      if (a != "10.1.4.0" && a != "10.1.7.255" && a != "10.1.5.7") wide.push_back(a);
    }
  struct {
    std::string name;
    std::vector<Prefix> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      {"a /24 without the own address",
       {{"192.168.1.23", 24}},
       range("192.168.1.", 1, 254, "192.168.1.23")},
      {"a /16 is the /22 around the address", {{"10.1.5.7", 16}}, wide},
      {"a /30", {{"192.168.1.1", 30}}, {"192.168.1.2"}},
      {"/31 and /32", {{"192.168.1.1", 31}, {"192.168.1.9", 32}}, {}},
      {"shared, link-local, public and IPv6",
       {{"100.64.1.1", 24},
        {"169.254.3.3", 16},
        {"8.8.8.1", 24},
        {"fd00::1", 64},
        {"2001:db8::1", 120}},
       {}},
      {"two interfaces on one subnet",
       {{"192.168.9.10", 29}, {"192.168.9.12", 29}},
       {"192.168.9.9", "192.168.9.11", "192.168.9.13", "192.168.9.14"}},
      {"172.16/12 is private, 172.32 is not",
       {{"172.31.0.1", 30}, {"172.32.0.1", 30}},
       {"172.31.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanTargets(c.prefixes), c.want);
  }
}

TEST(ScanTargetsTest, WidestSubnetsStayBounded) {
  // A /16 (65,536 addresses), a /8 and a /0 each give one /22 at most.
  for (int bits : {0, 8, 16}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(scanTargets({{"10.20.30.40", bits}}).size(), 1021u);
  }
}

// Probing 1021 addresses of a /16 whose hosts never answer a connection:
// the probes run at most maxProbes at once, each ends at its limit, and the
// whole scan ends well within its deadline.
TEST(ScanHostsTest, SilentSixteenIsBounded) {
  auto targets = scanTargets({{"10.20.30.40", 16}});
  std::atomic<int> now{0}, peak{0}, dials{0};
  Options o;
  o.probeTimeout = std::chrono::milliseconds(20);
  o.dial = [&](const base::Context& ctx, const std::string&,
               const std::string&) -> base::Result<std::unique_ptr<net::Conn>> {
    int n = ++now;
    // Raises peak to n unless it is already as high; a failed exchange loads the current peak into
    // p and the loop compares again.
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    dials++;
    ctx.Wait();  // a host that never answers the SYN
    --now;
    return base::Fail(ctx.Err());
  };
  // maxProbes was left at 0 and becomes 64 here, the bound checked on peak below.
  o = withDefaults(o);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(50));
  auto fs = scanHosts(ctx, targets, o);
  cancel();
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(fs.empty());
  // The full count shows that the deadline cut nothing off: 2042 waits of 20 ms over 64 workers
  // take about 32 rounds, or 0.64 s.
  EXPECT_EQ(dials.load(), 2 * 1021);
  EXPECT_LE(peak.load(), 64);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kB: no growth with the subnet
}

TEST(ScanHostsTest, EndedContextStopsFeeding) {
  auto targets = scanTargets({{"10.20.30.40", 16}});
  std::atomic<int> dials{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Options o;
  o.dial = [&](const base::Context&, const std::string&,
               const std::string&) -> base::Result<std::unique_ptr<net::Conn>> {
    if (++dials == 10) cancel();
    return base::Fail(base::ErrConnRefused);
  };
  auto fs = scanHosts(ctx, targets, withDefaults(o));
  EXPECT_TRUE(fs.empty());
  // Other workers may claim a job before the cancel takes effect, so the count can pass 10; 200
  // leaves room for them and is far below the 2042 jobs of a full scan.
  EXPECT_LT(dials.load(), 200);
}

// With no jobs there are no workers, and runWorkers must not fall back to running the work itself.
// No thread touches dials, so a plain int will do.
TEST(ScanHostsTest, NoTargetsNoWork) {
  int dials = 0;
  Options o;
  o.dial = [&](const base::Context&, const std::string&,
               const std::string&) -> base::Result<std::unique_ptr<net::Conn>> {
    dials++;
    return base::Fail(base::ErrConnRefused);
  };
  EXPECT_TRUE(scanHosts(base::Context::Background(), {}, withDefaults(o)).empty());
  EXPECT_EQ(dials, 0);
}

// Real probes on loopback: the "hosts" are 127.0.0.x addresses and the IPP
// and raw ports are ports of our own.
TEST(ScanHostsTest, IdentifiesOpenHostsOnLoopback) {
  TW_PRIVATE_NETWORK();
  testpeers::TCPServer ipp([](net::Conn& c) { testpeers::drain(c); }, "127.0.0.1:0");
  int ippPort = ipp.port();
  testpeers::TCPServer raw([](net::Conn& c) { testpeers::drain(c); }, "127.0.0.2:0");
  int rawPort = raw.port();
  // The same ports on 127.0.0.3: both open (an IPP Zebra).
  testpeers::TCPServer ipp3([](net::Conn& c) { testpeers::drain(c); },
                            "127.0.0.3:" + std::to_string(ippPort));
  testpeers::TCPServer raw3([](net::Conn& c) { testpeers::drain(c); },
                            "127.0.0.3:" + std::to_string(rawPort));
  // 127.0.0.4: IPP open but not speaking IPP, raw open.
  testpeers::TCPServer ipp4([](net::Conn& c) { testpeers::drain(c); },
                            "127.0.0.4:" + std::to_string(ippPort));
  testpeers::TCPServer raw4([](net::Conn& c) { testpeers::drain(c); },
                            "127.0.0.4:" + std::to_string(rawPort));
  ASSERT_TRUE(ipp3.ok() && raw3.ok() && ipp4.ok() && raw4.ok());
  Options o;
  o.ippPort = ippPort;
  o.rawPort = rawPort;
  o.snmpPort = testutil::FreePort();
  o.httpPort = testutil::FreePort();
  o.identify = [&](const base::Context&, const std::string& uri) -> base::Result<printers::Info> {
    printers::Info i;
    if (uri.starts_with("ipp://127.0.0.1:")) {
      i.MakeAndModel = "Acme Office 9";
      return i;
    }
    if (uri.starts_with("ipp://127.0.0.3:")) {
      i.MakeAndModel = "Zebra ZD621";
      i.DeviceID = "MFG:Zebra Technologies;MDL:ZD621;SN:Z1;";
      return i;
    }
    return base::Fail(base::NewError("no IPP here"));
  };
  auto fs =
      scanHosts(base::Context::Background(),
                {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.1"},
                withDefaults(o));
  std::vector<std::string> got;
  for (const auto& f : fs) got.push_back(f.Host + " " + f.Conn + " " + f.Lang + " " + f.Name);
  std::vector<std::string> want = {
      "127.0.0.1 ipp pdf Acme Office 9", "127.0.0.2 raw9100 pdf 127.0.0.2",
      "127.0.0.3 ipp pdf Zebra ZD621", "127.0.0.3 raw9100 zpl Zebra ZD621",
      "127.0.0.4 raw9100 pdf 127.0.0.4"};
  EXPECT_EQ(got, want);
  for (const auto& f : fs) EXPECT_EQ(f.Source, "scan");
}

TEST(ScanHostsTest, RecordsSortAsHostAndConnText) {
  Options o;
  o.dial = [](const base::Context&, const std::string&,
              const std::string& addr) -> base::Result<std::unique_ptr<net::Conn>> {
    if (!addr.ends_with(":631")) return base::Fail(base::ErrConnRefused);
    // The probe just closes its end, so the other end of the pipe can go away with p.
    auto p = net::Pipe();
    return std::move(p->first);
  };
  o.identify = [](const base::Context&, const std::string&) -> base::Result<printers::Info> {
    return printers::Info{};
  };
  auto fs =
      scanHosts(base::Context::Background(), {"192.168.1.10", "192.168.1.100"}, withDefaults(o));
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].Host, "192.168.1.100");
  EXPECT_EQ(fs[1].Host, "192.168.1.10");
}

TEST(HostPrefixesTest, LoopbackOnlyGivesNothing) {
  TW_PRIVATE_NETWORK();
  auto p = hostPrefixes();
  ASSERT_TRUE(p) << p.error().Text();
  // hostPrefixes skips loopback interfaces, and having none left is an empty list, not an error.
  EXPECT_TRUE(p->empty());
}

}  // namespace
}  // namespace tarnwick::discovery
