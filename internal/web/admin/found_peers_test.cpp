// The found-printers card against a real scan: two printers shared by one
// computer (two ippeveprinters on one address, announced over mDNS by the
// peer's own avahi-daemon) in a network namespace of the test's own, found
// by the real watcher and added from the card one after the other.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "internal/discovery/test_netns.h"
#include "internal/discovery/watcher.h"
#include "internal/printers/ipp.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/admin_pages_test.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {
namespace {

namespace fs = std::filesystem;
using discovery::Found;

constexpr const char* kPeer = "10.77.0.2";

// An avahi service file announcing an IPP printer of the peer's host name.
void announce(const std::string& dir, const std::string& name, int port) {
  std::ofstream(dir + "/services/" + std::to_string(port) + ".service")
      << "<?xml version=\"1.0\" standalone='no'?>\n"
         "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
         "<service-group><name>"
      << name << "</name><service><type>_ipp._tcp</type><port>" << port
      << "</port><host-name>peer-share.local</host-name>"
         "<txt-record>rp=ipp/print</txt-record><txt-record>ty=Shared "
      << name << "</txt-record></service></service-group>\n";
}

std::vector<Found> onPeer(const std::vector<Found>& fs) {
  std::vector<Found> out;
  for (const auto& f : fs)
    if (f.Host == kPeer) out.push_back(f);
  return out;
}

std::string describe(const std::vector<Found>& fs) {
  std::string out;
  for (const auto& f : fs) {
    out += f.Key + " | " + f.Name + " | " + f.Conn + " | " + f.URI + " | alt:";
    for (const auto& a : f.Alt) out += " " + a;
    out += "\n";
  }
  return out;
}

bool listed(const Answer& page, const std::string& uri) {
  return page.body.find("name=\"uri\" value=\"" + uri + "\"") != std::string::npos;
}

TEST_F(SiteTest, TwoPrintersOfOneComputerAreFoundAndAddedOneByOne) {
  TW_PRIVATE_NETWORK();
  for (auto p : {"avahi-daemon", "dbus-daemon", "ippeveprinter", "unshare", "ip"})
    TW_REQUIRE_PROGRAM(p);
  std::string peerDir = dir_.Join("peer");
  fs::create_directories(peerDir + "/services");
  std::ofstream(peerDir + "/hosts") << kPeer << " peer-share.local\n";
  announce(peerDir, "Front Desk", 631);
  announce(peerDir, "Back Office", 8632);
  std::vector<std::string> commands;
  for (auto [port, name] : {std::pair{631, "Front Desk"}, std::pair{8632, "Back Office"}}) {
    std::string spool = peerDir + "/spool" + std::to_string(port);
    fs::create_directories(spool);
    commands.push_back("ippeveprinter -r off -n peer-share -p " + std::to_string(port) + " -d " +
                       spool + " -f application/pdf,image/pwg-raster '" + name + "'");
  }
  const std::string hosts =
      "127.0.0.1 localhost\\n" + std::string(kPeer) + " peer-share\\nfd77::2 peer-share\\n";
  // ippeveprinter listens on the addresses of its -n name, IPv4 and IPv6.
  discovery::testnet::Peer peer(peerDir, {kPeer}, commands, true,
                                {"ip -6 addr add fd77::2/64 dev twp nodad",
                                 "printf '" + hosts + "' >" + peerDir + "/etc-hosts",
                                 "mount --bind " + peerDir + "/etc-hosts /etc/hosts"});
  ASSERT_TRUE(peer.ok()) << "peer namespace did not come up; see " << peerDir;
  for (int port : {631, 8632}) {
    auto up = testutil::RunProcess({"bash", "-c",
                                    "until (exec 3<>/dev/tcp/" + std::string(kPeer) + "/" +
                                        std::to_string(port) + ") 2>/dev/null; do sleep 0.1; done"},
                                   "", std::chrono::seconds(20));
    ASSERT_EQ(up.exitCode, 0) << "no printer listens on port " << port << ": "
                              << testutil::ReadFile(peerDir + "/cmd0.log")
                              << testutil::ReadFile(peerDir + "/cmd1.log");
  }
  discovery::testnet::ServerDNSSD dnssd(dir_.Join("server"));
  ASSERT_TRUE(dnssd.ok()) << "server avahi-daemon did not start";

  discovery::Watcher watcher(discovery::Options{});
  // Both printers listen and are announced once a scan sees them both.
  std::vector<Found> first;
  for (int i = 0; i < 20 && first.size() < 2; i++) {
    auto [got, err] = watcher.Rescan(base::Context::Background());
    ASSERT_FALSE(err) << err.Text();
    first = onPeer(got);
  }
  SCOPED_TRACE(describe(first));
  ASSERT_EQ(first.size(), 2u);
  std::set<std::string> uris;
  for (const auto& f : first) uris.insert(f.URI);
  EXPECT_EQ(uris, (std::set<std::string>{"ipp://10.77.0.2:631/ipp/print",
                                         "ipp://10.77.0.2:8632/ipp/print"}));
  EXPECT_NE(first[0].Key, first[1].Key);
  // The same two, under the same keys, on the next scan.
  auto [again, err] = watcher.Rescan(base::Context::Background());
  ASSERT_FALSE(err) << err.Text();
  std::vector<Found> second = onPeer(again);
  ASSERT_EQ(second.size(), 2u) << describe(second);
  auto keysOf = [](const std::vector<Found>& fs) {
    std::set<std::string> out;
    for (const auto& f : fs) out.insert(f.Key);
    return out;
  };
  EXPECT_EQ(keysOf(second), keysOf(first));

  // Added from the card one by one: the first added leaves the other on it.
  deps_.Discovery = &watcher;
  Build();
  MakeAdmin();
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  auto b = SignedIn();
  for (size_t i = 0; i < 2; i++) {
    const Found& f = second[i];
    SCOPED_TRACE(f.Name);
    auto page = b.Do("GET", "/printers");
    for (size_t j = i; j < 2; j++) EXPECT_TRUE(listed(page, second[j].URI)) << second[j].URI;
    auto a = b.Post("/printers/add", CardForm("ipp", f.Name, f.URI, "pdf"), "/printers");
    ASSERT_EQ(a.code, 303) << a.body;
    EXPECT_FALSE(listed(b.Do("GET", "/printers"), f.URI));
  }
  auto ps = st_->ListPrinters();
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 2u);
  std::set<std::string> added;
  for (const auto& p : *ps) added.insert(p.URI);
  EXPECT_EQ(added, uris);
}

// A printer the owner added by its host name is the one announced at its
// IP address: ippeveprinter announces itself (with its printer-uuid) over
// the peer's avahi-daemon, the owner types its name, and the card does not
// offer it again, also after a restart of the server, which then asks the
// printer who it is.
TEST_F(SiteTest, APrinterAddedByItsHostNameIsNotFoundAgainAtItsAddress) {
  TW_PRIVATE_NETWORK();
  for (auto p : {"avahi-daemon", "dbus-daemon", "ippeveprinter", "unshare", "ip"})
    TW_REQUIRE_PROGRAM(p);
  std::string peerDir = dir_.Join("peer");
  fs::create_directories(peerDir + "/spool");
  const std::string hosts =
      "127.0.0.1 localhost\\n" + std::string(kPeer) + " peer-share\\nfd77::2 peer-share\\n";
  // ippeveprinter listens on the addresses of its -n name, IPv4 and IPv6.
  discovery::testnet::Peer peer(peerDir, {kPeer},
                                {"ippeveprinter -r off -n peer-share -p 631 -d " + peerDir +
                                 "/spool -f application/pdf,image/pwg-raster 'Front Desk'"},
                                true,
                                {"ip -6 addr add fd77::2/64 dev twp nodad",
                                 "printf '" + hosts + "' >" + peerDir + "/etc-hosts",
                                 "mount --bind " + peerDir + "/etc-hosts /etc/hosts"});
  ASSERT_TRUE(peer.ok()) << "peer namespace did not come up; see " << peerDir;
  // Announced (by the peer's avahi-daemon) with the UUID the printer says
  // it has, as a printer announces itself.
  auto up = testutil::RunProcess(
      {"bash", "-c",
       "until (exec 3<>/dev/tcp/" + std::string(kPeer) + "/631) 2>/dev/null; do sleep 0.1; done"},
      "", std::chrono::seconds(20));
  ASSERT_EQ(up.exitCode, 0) << testutil::ReadFile(peerDir + "/cmd0.log");
  auto info = printers::Identify(base::Context::Background(),
                                 "ipp://" + std::string(kPeer) + ":631/ipp/print");
  ASSERT_TRUE(info) << info.error().Text();
  std::string uuid = info->UUID.substr(info->UUID.rfind(':') + 1);
  ASSERT_FALSE(uuid.empty()) << info->UUID;
  std::ofstream(peerDir + "/hosts") << kPeer << " peer-share.local\n";
  std::ofstream(peerDir + "/services/631.service")
      << "<?xml version=\"1.0\" standalone='no'?>\n"
         "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
         "<service-group><name>Front Desk</name><service><type>_ipp._tcp</type><port>631"
         "</port><host-name>peer-share.local</host-name>"
         "<txt-record>rp=ipp/print</txt-record><txt-record>UUID="
      << uuid << "</txt-record></service></service-group>\n";
  discovery::testnet::ServerDNSSD dnssd(dir_.Join("server"));
  ASSERT_TRUE(dnssd.ok()) << "server avahi-daemon did not start";
  // The owner's machine knows the printer by its name (this namespace's own
  // hosts file).
  std::ofstream(dir_.Join("hosts")) << "127.0.0.1 localhost\n" << kPeer << " peer-share\n";
  ASSERT_EQ(::mount(dir_.Join("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  struct unbind {
    ~unbind() { (void)::umount2("/etc/hosts", MNT_DETACH); }
  } unbindHosts;

  discovery::Watcher watcher(discovery::Options{});
  std::vector<Found> found;
  for (int i = 0; i < 20 && (found.empty() || found[0].UUID.empty()); i++) {
    auto [got, err] = watcher.Rescan(base::Context::Background());
    ASSERT_FALSE(err) << err.Text();
    found = onPeer(got);
  }
  SCOPED_TRACE(describe(found));
  ASSERT_EQ(found.size(), 1u) << testutil::ReadFile(peerDir + "/cmd0.log")
                              << testutil::ReadFile(peerDir + "/avahi.log");
  ASSERT_EQ(found[0].UUID, uuid);
  const std::string atAddress = found[0].URI;
  ASSERT_EQ(atAddress.find("peer-share"), std::string::npos) << atAddress;

  deps_.Discovery = &watcher;
  Build();
  MakeAdmin();
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  auto b = SignedIn();
  EXPECT_TRUE(listed(b.Do("GET", "/printers"), atAddress));
  auto a =
      b.Post("/printers/add",
             CardForm("ipp", "Front Desk", "ipp://peer-share:631/ipp/print", "pdf"), "/printers");
  ASSERT_EQ(a.code, 303) << a.body;
  auto page = b.Do("GET", "/printers");
  EXPECT_FALSE(listed(page, atAddress)) << page.body;
  EXPECT_FALSE(Has(page, "New printer found")) << page.body;

  // After a restart the server does not remember: it asks.
  Build();
  auto fresh = SignedIn();
  page = fresh.Do("GET", "/printers");
  EXPECT_FALSE(listed(page, atAddress)) << page.body;
}

// Without an mDNS daemon the search over mDNS is off: the card says so and
// what to do, rather than only "No new printers found."; with one it says
// nothing of it. (The daemon comes first: the D-Bus library reads the bus
// address once a process.)
TEST_F(SiteTest, TheCardSaysWhenTheSearchOverMDNSIsOff) {
  TW_PRIVATE_NETWORK();
  for (auto p : {"avahi-daemon", "dbus-daemon"}) TW_REQUIRE_PROGRAM(p);
  discovery::Watcher watcher(discovery::Options{});
  deps_.Discovery = &watcher;
  Build();
  MakeAdmin();
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  auto b = SignedIn();
  Answer page;
  {
    discovery::testnet::ServerDNSSD dnssd(dir_.Join("server"));
    ASSERT_TRUE(dnssd.ok()) << "server avahi-daemon did not start";
    // Once the daemon has joined its bus, the search runs through it.
    for (int i = 0; i < 30; i++) {
      (void)watcher.Rescan(base::Context::Background());
      page = b.Do("GET", "/printers");
      if (!Has(page, "id=\"mdns-off\"")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(Has(page, "id=\"mdns-off\"")) << page.body;
  }
  // The daemon is gone (stopped, or never installed): the card says so.
  (void)watcher.Rescan(base::Context::Background());
  page = b.Do("GET", "/printers");
  EXPECT_TRUE(Has(page, "id=\"mdns-off\"")) << page.body;
  EXPECT_TRUE(Has(page, "this machine runs no mDNS daemon"));
  EXPECT_TRUE(Has(page, "systemctl enable --now avahi-daemon"));
}

}  // namespace
}  // namespace tarnwick::web::admin
