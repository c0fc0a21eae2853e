// Discovery against real peers in a second network namespace: avahi-daemon
// announcing printers, ippeveprinter, snmpd, socat as raw and ZPL printers,
// and a node exporter (a non-printer with no page on port 80) on port 9100;
// on the server's side its own avahi-daemon with an IPP-over-USB printer announced
// on loopback, as ipp-usb announces one.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <regex>

#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/discovery/test_netns.h"
#include "internal/discovery/watcher.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::discovery {
namespace {

// Announces services on the loopback interface only, through the server's
// avahi-daemon, as ipp-usb does for the printers it serves.
class LoopbackPublisher {
 public:
  struct Service {
    std::string name;
    std::string type;
    int port;
    std::vector<std::string> txt;
  };
  explicit LoopbackPublisher(const std::vector<Service>& services) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return;
    int err = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                               nullptr, nullptr, &err);
    if (!client_) return;
    group_ = avahi_entry_group_new(client_, nullptr, nullptr);
    if (!group_) return;
    auto lo = static_cast<AvahiIfIndex>(if_nametoindex("lo"));
    for (const auto& s : services) {
      AvahiStringList* txt = nullptr;
      for (auto it = s.txt.rbegin(); it != s.txt.rend(); ++it)
        txt = avahi_string_list_add(txt, it->c_str());
      int rc = avahi_entry_group_add_service_strlst(
          group_, lo, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), s.name.c_str(),
          s.type.c_str(), nullptr, nullptr, static_cast<uint16_t>(s.port), txt);
      avahi_string_list_free(txt);
      if (rc < 0) return;
    }
    if (avahi_entry_group_commit(group_) < 0) return;
    ok_ = avahi_threaded_poll_start(poll_) == 0;
  }
  ~LoopbackPublisher() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the group too
    if (poll_) avahi_threaded_poll_free(poll_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
};

const Found* byHost(const std::vector<Found>& fs, const std::string& host) {
  for (const auto& f : fs)
    if (f.Host == host) return &f;
  return nullptr;
}

std::string describe(const std::vector<Found>& fs) {
  std::string out;
  for (const auto& f : fs) {
    out += f.Key + " | " + f.Name + " | " + f.Conn + " | " + f.URI + " | " + f.Lang + " | " +
           f.Make + " | " + f.Model + " | alt:";
    for (const auto& a : f.Alt) out += " " + a;
    out += "\n";
  }
  return out;
}

TEST(PeersTest, ScanFindsAndMergesRealPrinters) {
  TW_PRIVATE_NETWORK();
  for (auto p : {"avahi-daemon", "dbus-daemon", "ippeveprinter", "snmpd", "socat",
                 "prometheus-node-exporter", "tcpdump", "unshare", "ip"})
    TW_REQUIRE_PROGRAM(p);
  testutil::TempDir dir("twdisc");
  std::string peerDir = dir.Join("peer");
  std::filesystem::create_directories(peerDir + "/services");
  for (auto spool : {"/spool", "/spool-front", "/spool-back"})
    std::filesystem::create_directories(peerDir + spool);
  // The peer announces its IPP printer over IPPS, under a host name of its own.
  std::ofstream(peerDir + "/hosts") << "10.77.0.2 peer-office.local\n10.77.0.6 peer-pair.local\n";
  auto announce = [&](const std::string& file, const std::string& name, const std::string& type,
                      int port, const std::string& host, const std::vector<std::string>& txt) {
    std::ofstream out(peerDir + "/services/" + file + ".service");
    out << "<?xml version=\"1.0\" standalone='no'?>\n"
           "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
           "<service-group><name>"
        << name << "</name><service><type>" << type << "</type><port>" << port
        << "</port><host-name>" << host << "</host-name>";
    for (const auto& t : txt) out << "<txt-record>" << t << "</txt-record>";
    out << "</service></service-group>\n";
  };
  announce("office", "Peer Office Secure", "_ipps._tcp", 631, "peer-office.local",
           {"rp=ipp/print", "ty=Example Office"});
  // A second host with two printers: one announced over IPP on 631 and over
  // IPPS on 443 with one UUID (as several makers' printers announce
  // themselves), and one more with a UUID of its own on another port.
  const std::string frontUUID = "6c1f0a52-7e3d-4b8a-9f2e-1a2b3c4d5e6f";
  const std::string backUUID = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
  announce("front-ipp", "Pair Front", "_ipp._tcp", 631, "peer-pair.local",
           {"rp=ipp/print", "ty=Example Front", "UUID=" + frontUUID});
  announce("front-ipps", "Pair Front", "_ipps._tcp", 443, "peer-pair.local",
           {"rp=ipp/print", "ty=Example Front", "UUID=" + frontUUID});
  announce("back-ipp", "Pair Back", "_ipp._tcp", 8632, "peer-pair.local",
           {"rp=ipp/print", "ty=Example Back", "UUID=" + backUUID});
  std::ofstream(peerDir + "/snmpd.conf")
      << "rocommunity public 10.77.0.0/24\n"
         "sysDescr Label printer host\n"
         "override .1.3.6.1.2.1.25.3.2.1.3.1 octet_str \"ZTC ZD420-203dpi ZPL\"\n";
  std::string hi = peerDir + "/hi.sh";
  std::ofstream(hi)
      << "head -c 3 >/dev/null; printf '\\002ZD420-203dpi,V84.20.18Z,8,8192KB\\003'\n";
  std::vector<std::string> commands = {
      "ippeveprinter -r off -n peer-office -p 631 -d " + peerDir +
          "/spool -f application/pdf,image/pwg-raster 'Peer Office'",
      "ippeveprinter -r off -n peer-pair -p 631 -d " + peerDir +
          "/spool-front -f application/pdf,image/pwg-raster 'Pair Front'",
      "ippeveprinter -r off -n peer-pair -p 8632 -d " + peerDir +
          "/spool-back -f application/pdf,image/pwg-raster 'Pair Back'",
      "env SNMP_PERSISTENT_DIR=" + peerDir + "/snmp MIBS= snmpd -f -C -c " + peerDir +
          "/snmpd.conf -Lf " + peerDir + "/snmpd.log udp:10.77.0.3:161",
      "socat TCP-LISTEN:9100,bind=10.77.0.3,reuseaddr,fork SYSTEM:'sh " + hi + "'",
      "prometheus-node-exporter --web.listen-address=10.77.0.4:9100",
      "socat -u TCP-LISTEN:9100,bind=10.77.0.5,reuseaddr,fork OPEN:" + peerDir +
          "/raw-got,creat,append",
  };
  testnet::Peer peer(
      peerDir, {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"}, commands, true,
      {// ippeveprinter listens on the addresses of its -n name, IPv4 and IPv6.
       "ip -6 addr add fd77::2/64 dev twp nodad", "ip -6 addr add fd77::6/64 dev twp nodad",
       "printf '127.0.0.1 localhost\\n10.77.0.2 peer-office\\nfd77::2 peer-office\\n"
       "10.77.0.6 peer-pair\\nfd77::6 peer-pair\\n' >" +
           peerDir + "/etc-hosts",
       "mount --bind " + peerDir + "/etc-hosts /etc/hosts"});
  struct DumpOnFailure {
    std::string dir;
    ~DumpOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.path().extension() != ".log") continue;
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.size() > 3000) text = text.substr(text.size() - 3000);
        std::fprintf(stderr, "---- %s\n%s\n", e.path().c_str(), text.c_str());
      }
    }
  } dumpLogs{dir.path()};
  ASSERT_TRUE(peer.ok()) << "peer namespace did not come up; see " << peerDir;

  testnet::ServerDNSSD dnssd(dir.Join("server"));
  ASSERT_TRUE(dnssd.ok()) << "server avahi-daemon did not start";
  // The IPP-over-USB printer on this side's loopback, and a local service
  // announced on loopback that is no printer.
  testutil::EvePrinter usb(dir.Join("usbspool"), 60000, "application/pdf,image/pwg-raster",
                           "USB Label");
  ASSERT_TRUE(usb.ok());
  LoopbackPublisher pub({{"USB Label", "_ipp._tcp", 60000, {"rp=ipp/print", "ty=Acme Label 4"}},
                         {"Local Thing", "_ipp._tcp", 18631, {"rp=ipp/print"}}});
  ASSERT_TRUE(pub.ok());
  // Let both daemons settle, and wait for the peer's printer to listen.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  testutil::Process dump({"tcpdump", "-i", "any", "-nn", "-U", "-w", dir.Join("scan.pcap")},
                         dir.Join("tcpdump.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Watcher w(Options{});
  auto [first, err] = w.Rescan(base::Context::Background());
  ASSERT_FALSE(err) << err.Text();
  dump.Signal(SIGINT);
  auto [second, err2] = w.Rescan(base::Context::Background());
  ASSERT_FALSE(err2) << err2.Text();
  SCOPED_TRACE(describe(first));
  // Nothing was written to the raw printer's port in the two scans.
  std::error_code ec;
  auto got = std::filesystem::file_size(peerDir + "/raw-got", ec);
  EXPECT_EQ(ec ? 0 : got, 0u) << "bytes written to the raw printer: "
                              << base::Quote(testutil::ReadFile(peerDir + "/raw-got"));

  // The IPP printer found by the probe and announced over IPPS: one entry.
  const Found* office = byHost(first, "10.77.0.2");
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->Conn, "ipps");
  EXPECT_EQ(office->Name, "Peer Office Secure");
  EXPECT_EQ(office->Key, "net:10.77.0.2");
  std::vector<std::string> alt = {"ipp://10.77.0.2:631/ipp/print",
                                  "ipps://10.77.0.2:631/ipp/print"};
  EXPECT_EQ(office->Alt, alt);
  int officeEntries = 0;
  for (const auto& f : first)
    for (const auto& a : f.Alt) officeEntries += a.find("10.77.0.2") != std::string::npos;
  EXPECT_EQ(officeEntries, 2);

  // The printer announced over IPP and IPPS with one UUID is one entry, the
  // other printer of its host one more.
  std::vector<std::string> pair;
  for (const auto& f : first)
    if (f.Host == "10.77.0.6") pair.push_back(f.Name + "|" + f.Key);
  std::vector<std::string> wantPair = {"Pair Back|net:10.77.0.6:8632/ipp/print",
                                       "Pair Front|net:10.77.0.6:443/ipp/print"};
  EXPECT_EQ(pair, wantPair);
  for (const auto& f : first)
    if (f.Name == "Pair Front") {
      std::vector<std::string> want = {"ipp://10.77.0.6:631/ipp/print",
                                       "ipps://10.77.0.6:443/ipp/print"};
      EXPECT_EQ(f.Alt, want);
      EXPECT_EQ(f.UUID, frontUUID);
    }

  // The ZPL printer identified by SNMP.
  const Found* zebra = byHost(first, "10.77.0.3");
  ASSERT_NE(zebra, nullptr);
  EXPECT_EQ(zebra->Conn, "raw9100");
  EXPECT_EQ(zebra->Lang, "zpl");
  EXPECT_EQ(zebra->Make, "Zebra");
  EXPECT_EQ(zebra->Name, "ZTC ZD420-203dpi ZPL");

  // The silent raw printer is offered, and so is the node exporter on 9100,
  // which only its own port could tell apart: nothing is sent to a
  // printing port during a scan.
  const Found* raw = byHost(first, "10.77.0.5");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Conn, "raw9100");
  EXPECT_EQ(raw->Name, "10.77.0.5");
  const Found* exporter = byHost(first, "10.77.0.4");
  ASSERT_NE(exporter, nullptr);
  EXPECT_EQ(exporter->Conn, "raw9100");
  EXPECT_EQ(exporter->Name, "10.77.0.4");

  // The IPP-over-USB printer on loopback, with its identity; the other
  // loopback service is not offered.
  const Found* label = byHost(first, "localhost");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Conn, "usb-ipp");
  EXPECT_EQ(label->URI, "ipp://localhost:60000/ipp/print");
  EXPECT_TRUE(label->Ident.starts_with("urn:uuid:")) << label->Ident;
  for (const auto& f : first) EXPECT_EQ(f.URI.find(":18631"), std::string::npos) << f.URI;
  EXPECT_EQ(first.size(), 7u);

  // The same identities on the next scan.
  std::vector<std::string> k1, k2;
  for (const auto& f : first) k1.push_back(f.Key);
  for (const auto& f : second) k2.push_back(f.Key);
  EXPECT_EQ(k1, k2);

  // The ZPL printer identified by its answer to ~HI.
  auto [z, isZPL, zerr] = w.Identify(base::Context::Background(), zebra->Key);
  EXPECT_FALSE(zerr);
  EXPECT_TRUE(isZPL);
  EXPECT_EQ(z.Model, "ZD420-203dpi");
  EXPECT_EQ(z.Lang, "zpl");
  // The raw printer that does not speak ZPL: no flag, no error.
  auto [r, rawZPL, rerr] = w.Identify(base::Context::Background(), raw->Key);
  EXPECT_FALSE(rerr);
  EXPECT_FALSE(rawZPL);

  // Everything the scans sent stayed on the namespaces' own ranges.
  dump.Stop();
  auto read = testutil::RunProcess({"tcpdump", "-nn", "-r", dir.Join("scan.pcap")});
  std::regex ends(R"( IP (\d+\.\d+\.\d+\.\d+)(\.\d+)? > (\d+\.\d+\.\d+\.\d+)(\.\d+)?:)");
  size_t packets = 0;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, ends)) continue;
    packets++;
    for (std::string a : {m[1].str(), m[3].str()})
      EXPECT_TRUE(a.starts_with("10.77.0.") || a.starts_with("127.") || a == "224.0.0.251") << line;
  }
  EXPECT_GT(packets, 0u) << read.out;
}

}  // namespace
}  // namespace tarnwick::discovery
