/*
 * Tests browsing without a reachable daemon and against a real one that publishes a single static
 * service. In the second test the service file is written and mounted before the daemon starts,
 * and the mount is taken away only after the daemon's scope has closed.
 */
#include "internal/platform/dnssd.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/testutil/testutil.h"

namespace tarnwick::platform {
namespace {

TEST(BrowseDNSSDTest, NoDaemon) {
  TW_PRIVATE_NETWORK();
  // No socket exists at this path, so connecting to the bus fails, and that has to come back as
  // ErrNoDNSSDDaemon rather than as a general error.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
  int n = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto st = BrowseDNSSD(ctx, "_ipp._tcp", "local.", [&](DNSSDService) { n++; });
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoDNSSDDaemon)) << st.error().Text();
  EXPECT_EQ(n, 0);
}

// A static service published by a daemon of this test's own, on loopback.
TEST(BrowseDNSSDTest, ResolvesAStaticService) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("avahi-daemon");
  TW_REQUIRE_PROGRAM("dbus-daemon");
  testutil::TempDir dir("twdnssd");
  std::filesystem::create_directories(dir.Join("services"));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the daemon can read it.
  std::ofstream(dir.Join("services/p.service"))
      << "<?xml version=\"1.0\" standalone='no'?>\n"
         "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
         "<service-group><name>Front Desk</name><service><type>_ipp._tcp</type>"
         "<port>8631</port><txt-record>rp=ipp/print</txt-record>"
         "<txt-record>ty=Acme One</txt-record><txt-record>flag</txt-record></service>"
         "</service-group>\n";
  // Avahi reads static services from this fixed folder; the bind mount puts the test's own files
  // there without writing to the real one.
  ASSERT_EQ(mount(dir.Join("services").c_str(), "/etc/avahi/services", nullptr, MS_BIND, nullptr),
            0);
  {
    testutil::DNSSD daemon(dir.Join("dnssd"));
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    std::vector<DNSSDService> got;
    // Announcements take a moment to settle after the daemon starts.
    // The daemon may still be joining the bus at first.
    for (int attempt = 0; attempt < 10 && got.empty(); attempt++) {
      // A browse that works ends only with its context, so each such attempt takes the full 3
      // seconds.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
      auto st = BrowseDNSSD(ctx, "_ipp._tcp", "local.", [&](DNSSDService s) { got.push_back(s); });
      cancel();
      // Only a missing daemon is worth another try here; any other error fails the test at once.
      if (!st && base::Is(st.error(), ErrNoDNSSDDaemon)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        continue;
      }
      ASSERT_TRUE(st) << st.error().Text();
    }
    // Exactly one, however many interfaces and families reported it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Instance, "Front Desk");
    EXPECT_EQ(got[0].Port, 8631);
    EXPECT_TRUE(got[0].Host.ends_with(".local.")) << got[0].Host;
    EXPECT_EQ(got[0].IPs, std::vector<std::string>{"127.0.0.1"});
    std::vector<std::string> txt = {"rp=ipp/print", "ty=Acme One", "flag"};
    EXPECT_EQ(got[0].Text, txt);
  }
  umount2("/etc/avahi/services", MNT_DETACH);
}

}  // namespace
}  // namespace tarnwick::platform
