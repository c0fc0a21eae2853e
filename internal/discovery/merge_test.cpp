/*
 * Checks how one scan's findings are reduced to one entry per printer, and how a whole run reports
 * errors. Hand-made findings go into merge, which joins them by service, UUID, name, serial and
 * host, picks the best-ranked member of each group and fills its gaps from the others. The tests
 * then compare the names, keys and order that come out, in one test for every order of the input.
 * The last two tests step back to Run, with fake sources in place of the network, and to the
 * defaults that withDefaults puts into the options.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/discovery/internal.h"
#include "internal/discovery/watcher.h"

namespace tarnwick::discovery {
namespace {

// Builds a finding without serial or UUID. When no name is given it takes the host as its name,
// which merge treats as unnamed.
Found rec(std::string conn, std::string host, std::string uri, std::string source,
          std::string name = "", std::string lang = "pdf") {
  Found f;
  f.Conn = std::move(conn);
  f.Host = std::move(host);
  f.URI = std::move(uri);
  f.Source = std::move(source);
  // Reads f.Host, not the parameter, because the parameter was moved from a few lines up.
  f.Name = name.empty() ? f.Host : std::move(name);
  f.Lang = std::move(lang);
  return f;
}

// The raw port comes first in the input, but IPP ranks 3 against 5 and leads the group. With a
// single IPP service on the host, everything there is joined and the key is the bare host.
TEST(MergeTest, IPPAndRawOnOneHost) {
  auto out = merge({rec("raw9100", "10.0.0.5", "raw://10.0.0.5:9100", "scan"),
                    rec("ipp", "10.0.0.5", "ipp://10.0.0.5:631/ipp/print", "scan", "Acme 9")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Conn, "ipp");
  EXPECT_EQ(out[0].Key, "net:10.0.0.5");
  EXPECT_EQ(out[0].Name, "Acme 9");
  // The alternatives include the leader's own URI and are sorted as text, so their order says
  // nothing about rank.
  std::vector<std::string> alt = {"ipp://10.0.0.5:631/ipp/print", "raw://10.0.0.5:9100"};
  EXPECT_EQ(out[0].Alt, alt);
}

// ZPL takes 10 off the rank: raw gets 5 - 10 = -5 and passes IPPS at 2 and IPP at 3. Its name is
// merely its host, so the name comes from the mDNS member, the first source merge looks through.
TEST(MergeTest, ZPLRawLeadsAndTakesTheMDNSName) {
  auto out = merge({rec("ipp", "10.0.0.5", "ipp://10.0.0.5:631/ipp/print", "scan"),
                    rec("raw9100", "10.0.0.5", "raw://10.0.0.5:9100", "scan", "", "zpl"),
                    rec("ipps", "10.0.0.5", "ipps://10.0.0.5:631/ipp/print", "mdns", "Dock ZD")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Conn, "raw9100");
  EXPECT_EQ(out[0].Name, "Dock ZD");
  // IPP and IPPS share an address once the scheme is removed, which joins them, but their URIs
  // differ, so all three stay listed.
  EXPECT_EQ(out[0].Alt.size(), 3u);
}

TEST(MergeTest, SerialJoinsAcrossHostsAndUSBLoopbackNeverJoins) {
  Found a = rec("ipp", "10.0.0.5", "ipp://10.0.0.5:631/ipp/print", "scan", "A");
  a.Serial = "abc1";
  Found b = rec("ipp", "10.0.0.6", "ipp://10.0.0.6:631/ipp/print", "scan", "A");
  // Differs from the first serial in case alone. Serials are uppercased before they are compared,
  // so two hosts become one entry.
  b.Serial = "ABC1";
  // The two USB printers share a host and a name. Loopback hosts are skipped when findings are
  // joined by host, and an mDNS name joins network IPP services alone, so two serials stay two
  // printers.
  Found u1 = rec("usb-ipp", "localhost", "ipp://localhost:60000/ipp/print", "mdns", "U");
  u1.Serial = "S1";
  Found u2 = rec("usb-ipp", "localhost", "ipp://localhost:60001/ipp/print", "mdns", "U");
  u2.Serial = "S2";
  auto out = merge({a, b, u1, u2});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Key, "sn:ABC1");
  EXPECT_EQ(out[0].Alt.size(), 2u);
  // Both entries are named "U", so the key settles their order.
  EXPECT_EQ(out[1].Key, "sn:S1");
  EXPECT_EQ(out[2].Key, "sn:S2");
}

TEST(MergeTest, NamesKeysAndOrder) {
  Found noName = rec("ipp", "10.0.0.7", "ipp://10.0.0.7:631/ipp/print", "scan");
  // With no name in the group, the name is built from make and model. The model is empty too, so
  // "Brother " is trimmed to "Brother".
  noName.Name = "";
  noName.Make = "Brother";
  Found same1 = rec("ipp", "10.0.0.9", "ipp://10.0.0.9:631/ipp/print", "scan", "Same");
  Found same2 = rec("ipp", "10.0.0.8", "ipp://10.0.0.8:631/ipp/print", "scan", "Same");
  Found usb = rec("usb-ipp", "localhost", "ipp://localhost:60002/ipp/print", "mdns", "Label");
  auto out = merge({same1, noName, usb, same2});
  std::vector<std::string> got;
  for (const auto& f : out) got.push_back(f.Name + "|" + f.Key);
  std::vector<std::string> want = {"Brother|net:10.0.0.7",
                                   "Label|usb-ipp:ipp://localhost:60002/ipp/print",
                                   "Same|net:10.0.0.8", "Same|net:10.0.0.9"};
  EXPECT_EQ(got, want);
}

TEST(MergeTest, CompletesFromOtherMembersInRankOrder) {
  Found best = rec("ipps", "10.0.0.5", "ipps://10.0.0.5:631/ipp/print", "mdns", "Front");
  Found scan = rec("ipp", "10.0.0.5", "ipp://10.0.0.5:631/ipp/print", "scan", "HP M404");
  // Make and model are copied as a pair, and only while the leader has neither, so they are not
  // mixed from two sources.
  scan.Make = "HP";
  scan.Model = "M404";
  scan.Serial = "PHB1";
  auto out = merge({scan, best});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Conn, "ipps");
  EXPECT_EQ(out[0].Name, "Front");
  EXPECT_EQ(out[0].Make, "HP");
  EXPECT_EQ(out[0].Model, "M404");
  EXPECT_EQ(out[0].Key, "sn:PHB1");
}

// A computer or print server sharing several printers: each IPP service on
// the host is a printer of its own, whatever order the findings came in,
// while one printer seen several ways (announced over IPP and IPPS on two
// ports with one UUID or one name) stays one entry.
TEST(MergeTest, SeveralIPPServicesOnOneHostAreSeveralPrinters) {
  // Puts every service on the same host, so that port, path, name, serial and UUID are all that
  // can tell them apart.
  auto svc = [](std::string scheme, std::string port, std::string path, std::string source,
                std::string name = "", std::string serial = "", std::string uuid = "") {
    Found f = rec(scheme, "10.0.0.5", scheme + "://10.0.0.5:" + port + path, source, name);
    f.Serial = std::move(serial);
    f.UUID = std::move(uuid);
    return f;
  };
  const std::string ua = "4e5a1b7c-0000-4000-8000-00000000000a";
  const std::string ub = "4e5a1b7c-0000-4000-8000-00000000000b";
  // A raw port names no IPP service. It joins the printer when the host has just one, and
  // otherwise becomes an entry of its own.
  Found raw = rec("raw9100", "10.0.0.5", "raw://10.0.0.5:9100", "scan");
  struct Case {
    std::string name;
    std::vector<Found> in;
    std::vector<std::string> want;  // name|key of each entry, in order
  };
  // Where a host keeps several printers, the key is the smallest announced address in the group,
  // compared as text. That is why printer "A", on ports 631 and 443, is keyed by 443. The
  // unclaimed raw port has no service address, so its key is the bare host, and its name, also the
  // host, sorts before "Back" and "Front".
  const std::vector<Case> cases = {
      {"two ports, each announced over IPP and IPPS",
       {svc("ipp", "631", "/ipp/print", "mdns", "Front"),
        svc("ipps", "631", "/ipp/print", "mdns", "Front"),
        svc("ipp", "8631", "/ipp/print", "mdns", "Back"),
        svc("ipps", "8631", "/ipp/print", "mdns", "Back")},
       {"Back|net:10.0.0.5:8631/ipp/print", "Front|net:10.0.0.5:631/ipp/print"}},
      {"two resource paths on one port, and a raw port that could be either's",
       {svc("ipp", "631", "/printers/front", "mdns", "Front"),
        svc("ipp", "631", "/printers/back", "mdns", "Back"), raw},
       {"10.0.0.5|net:10.0.0.5", "Back|net:10.0.0.5:631/printers/back",
        "Front|net:10.0.0.5:631/printers/front"}},
      {"a probed path is the one announced service on its port",
       {svc("ipp", "631", "/ipp", "mdns", "Front"), svc("ipp", "631", "/ipp/print", "scan"),
        svc("ipp", "8631", "/ipp/print", "mdns", "Back")},
       {"Back|net:10.0.0.5:8631/ipp/print", "Front|net:10.0.0.5:631/ipp"}},
      {"a common serial makes one printer of two services",
       {svc("ipp", "631", "/ipp/print", "mdns", "Front", "SN7"),
        svc("ipp", "8631", "/ipp/print", "mdns", "Front", "sn7"), raw},
       {"Front|sn:SN7"}},
      {"one printer announced over IPPS on 443 and probed on 631",
       {svc("ipps", "443", "/ipp/print", "mdns", "Front"), svc("ipp", "631", "/ipp/print", "scan")},
       {"Front|net:10.0.0.5"}},
      {"IPP on 631 and IPPS on 443 with one UUID, probed on 631, and its raw port",
       {svc("ipp", "631", "/ipp/print", "mdns", "Front", "", ua),
        svc("ipps", "443", "/ipp/print", "mdns", "Front", "", ua),
        svc("ipp", "631", "/ipp/print", "scan"), raw},
       {"Front|net:10.0.0.5"}},
      {"one UUID under two announced names",
       {svc("ipp", "631", "/ipp/print", "mdns", "Front", "", ua),
        svc("ipps", "443", "/ipp/print", "mdns", "Front (secure)", "", ua)},
       {"Front (secure)|net:10.0.0.5"}},
      {"IPP and IPPS on two ports without a UUID, one announced name",
       {svc("ipp", "631", "/ipp/print", "mdns", "Front"),
        svc("ipps", "443", "/ipp/print", "mdns", "Front")},
       {"Front|net:10.0.0.5"}},
      {"one announced name, a UUID in one announcement only",
       {svc("ipp", "631", "/ipp/print", "mdns", "Front"),
        svc("ipps", "443", "/ipp/print", "mdns", "Front", "", ua)},
       {"Front|net:10.0.0.5"}},
      {"two printers with their own UUIDs, each over IPP and IPPS",
       {svc("ipp", "631", "/printers/a", "mdns", "A", "", ua),
        svc("ipps", "443", "/printers/a", "mdns", "A", "", ua),
        svc("ipp", "631", "/printers/b", "mdns", "B", "", ub),
        svc("ipps", "443", "/printers/b", "mdns", "B", "", ub)},
       {"A|net:10.0.0.5:443/printers/a", "B|net:10.0.0.5:443/printers/b"}},
      {"one announced name, two UUIDs",
       {svc("ipp", "631", "/a", "mdns", "Lab", "", ua),
        svc("ipps", "443", "/b", "mdns", "Lab", "", ub)},
       {"Lab|net:10.0.0.5:443/b", "Lab|net:10.0.0.5:631/a"}},
      {"one service, probed at another path, and its raw port",
       {svc("ipp", "631", "/ipp", "mdns", "Front"), svc("ipp", "631", "/ipp/print", "scan"), raw},
       {"Front|net:10.0.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Positions are permuted instead of findings, because next_permutation needs elements it can
    // compare. They must start ascending: it stops after the last order, so any other start would
    // skip some.
    std::vector<size_t> order(c.in.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // The body runs before the first step, so the order as written is tested too. The largest
    // cases have four findings, which makes 24 merges.
    do {
      std::vector<Found> in;
      for (size_t i : order) in.push_back(c.in[i]);
      std::vector<std::string> got;
      for (const auto& f : merge(in)) got.push_back(f.Name + "|" + f.Key);
      // The first order that gives another result ends the whole test.
      ASSERT_EQ(got, c.want);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(RunTest, ErrorsJoinOnlyWhenNothingFound) {
  Options o;
  o.NoMDNS = false;
  o.browse = [](const base::Context&, const std::string& type, base::Duration) {
    return std::pair<std::vector<entry>, base::Error>{{},
                                                      base::NewError("browse " + type + " failed")};
  };
  // Stands for a subnet scan that cannot even list its networks, so a second kind of source fails
  // next to mDNS.
  o.prefixes = []() -> base::Result<std::vector<Prefix>> {
    return base::Fail(base::NewError("interfaces failed"));
  };
  auto got = discovery::Run(base::Context::Background(), o);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("interfaces failed"), std::string::npos);
  EXPECT_NE(got.error().Text().find("browse _ipp._tcp failed"), std::string::npos);
  // The messages are searched for separately, and a line break must stand between them, so the
  // test does not fix their order.
  EXPECT_NE(got.error().Text().find('\n'), std::string::npos);

  // One printer found: no error.
  o.browse = [](const base::Context&, const std::string& type, base::Duration) {
    // The prefixes function still fails in this second run. One printer from mDNS is enough for
    // Run to succeed in spite of it.
    std::vector<entry> es;
    if (type == "_ipp._tcp")
      es.push_back({"_ipp._tcp", "One", "one.local.", {"10.9.0.1"}, 631, {}});
    return std::pair<std::vector<entry>, base::Error>{es, {}};
  };
  auto one = discovery::Run(base::Context::Background(), o);
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Key, "net:10.9.0.1");

  // With all four switches set nothing is searched, so nothing can fail. The result is an empty
  // list and not an error.
  Options none;
  none.NoMDNS = none.NoScan = none.NoUSB = none.NoSystem = true;
  auto empty = discovery::Run(base::Context::Background(), none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(OptionsTest, Defaults) {
  Options in;
  // A negative wait is replaced by the default, so it cannot reach the browse call.
  in.MDNSWait = std::chrono::seconds(-1);
  Options o = withDefaults(in);
  EXPECT_EQ(o.MDNSWait, std::chrono::seconds(4));
  // The caller's options must stay as they were: the defaults go into the returned copy.
  EXPECT_EQ(in.MDNSWait, std::chrono::seconds(-1));
  EXPECT_EQ(o.ippPort, 631);
  EXPECT_EQ(o.rawPort, 9100);
  EXPECT_EQ(o.snmpPort, 161);
  EXPECT_EQ(o.httpPort, 80);
  EXPECT_EQ(o.probeTimeout, std::chrono::milliseconds(400));
  EXPECT_EQ(o.maxProbes, 64);
  EXPECT_EQ(o.hiTimeout, std::chrono::seconds(1));
  EXPECT_EQ(o.deadline, std::chrono::seconds(50));
  EXPECT_EQ(o.sysfs, "/sys");
  // Sixteen ports, 60000 to 60015 inclusive. This is the range in which fromEntry accepts a
  // loopback printer: 60015 is kept and 60016 dropped.
  ASSERT_EQ(o.usbIPPPorts.size(), 16u);
  EXPECT_EQ(o.usbIPPPorts.front(), 60000);
  EXPECT_EQ(o.usbIPPPorts.back(), 60015);
  // Hooks left empty are filled in, which is why a test can replace one of them and pass the rest
  // through withDefaults.
  EXPECT_TRUE(o.browse && o.prefixes && o.dial && o.identify && o.lookup);
  EXPECT_FALSE(in.browse);
}

}  // namespace
}  // namespace tarnwick::discovery
