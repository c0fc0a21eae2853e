/*
 * Checks how a service announcement becomes a printer finding. Entries built by one helper go
 * straight to fromEntry, which either turns them into a finding with connection, host and URI or
 * drops them. The same entries also come back from a fake browse function, so that browseAll can
 * be watched collecting findings, joining errors and identifying USB printers on loopback.
 * resolveHost is fed a finding that fromEntry made and a fake lookup whose answer changes between
 * calls. The last test calls the real zeroconfBrowse and depends on a process-wide flag that it
 * must reset first.
 */
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/discovery/internal.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::discovery {
namespace {

// Builds an announcement named "Office" whose host name ends in a dot, the way DNS writes full
// names, so the expected "office.local" also shows that the dot is removed. With an empty address
// list, that host name is all there is to dial.
entry ipp(std::vector<std::string> ips, int port = 631, std::vector<std::string> txt = {},
          std::string service = "_ipp._tcp") {
  entry e;
  e.Service = std::move(service);
  e.Instance = "Office";
  e.Host = "office.local.";
  e.IPs = std::move(ips);
  e.Port = port;
  e.Text = std::move(txt);
  return e;
}

// Runs one announcement per row through fromEntry. Rows that must be dropped leave the expected
// strings empty, because the loop moves on before comparing them.
TEST(FromEntryTest, Table) {
  struct Case {
    std::string name;
    entry e;
    bool usable;
    // The language defaults to "pdf", so just the Zebra rows spell one out. The last raw row
    // relies on the default to show that an ordinary printer on port 9100 is not taken for a ZPL
    // one.
    std::string conn{}, host{}, uri{}, lang = "pdf";
  } cases[] = {
      {"IPv4 wins over an earlier IPv6", ipp({"2001:db8::5", "192.168.1.5"}), true, "ipp",
       "192.168.1.5", "ipp://192.168.1.5:631/ipp/print"},
      {"IPv4-mapped IPv6 counts as IPv4", ipp({"::ffff:10.0.0.7"}), true, "ipp", "10.0.0.7",
       "ipp://10.0.0.7:631/ipp/print"},
      {"only IPv6: brackets", ipp({"2001:db8::5"}, 631, {}, "_ipps._tcp"), true, "ipps",
       "2001:db8::5", "ipps://[2001:db8::5]:631/ipp/print"},
      {"link-local with its zone: escaped zone in the URI", ipp({"fe80::1%eth0"}), true, "ipp",
       "fe80::1%eth0", "ipp://[fe80::1%25eth0]:631/ipp/print"},
      {"link-local without zone is passed over for the next address",
       ipp({"fe80::1", "2001:db8::9"}), true, "ipp", "2001:db8::9",
       "ipp://[2001:db8::9]:631/ipp/print"},
      {"link-local without zone only: the host name stays", ipp({"fe80::1"}), true, "ipp",
       "office.local", "ipp://office.local:631/ipp/print"},
      {"no address: host name without its dot", ipp({}), true, "ipp", "office.local",
       "ipp://office.local:631/ipp/print"},
      {"rp without slash", ipp({"10.0.0.2"}, 631, {"rp=ipp/print"}), true, "ipp", "10.0.0.2",
       "ipp://10.0.0.2:631/ipp/print"},
      {"rp with slash", ipp({"10.0.0.2"}, 631, {"rp=/ipp/print"}), true, "ipp", "10.0.0.2",
       "ipp://10.0.0.2:631/ipp/print"},
      {"empty rp counts as missing", ipp({"10.0.0.2"}, 631, {"rp="}), true, "ipp", "10.0.0.2",
       "ipp://10.0.0.2:631/ipp/print"},
      {"rp escaped", ipp({"10.0.0.2"}, 631, {"RP=printers/a b"}), true, "ipp", "10.0.0.2",
       "ipp://10.0.0.2:631/printers/a%20b"},
      {"loopback on an ipp-usb port: usb-ipp", ipp({"127.0.0.1"}, 60000), true, "usb-ipp",
       "localhost", "ipp://localhost:60000/ipp/print"},
      {"loopback ::1 on the last ipp-usb port", ipp({"::1"}, 60015), true, "usb-ipp", "localhost",
       "ipp://localhost:60015/ipp/print"},
      {"loopback on another port is dropped", ipp({"127.0.0.1"}, 631), false, "", "", ""},
      {"loopback just past the range is dropped", ipp({"127.0.0.1"}, 60016), false, "", "", ""},
      {"localhost name on another port is dropped",
       [] {
         // No address is given, so the machine itself has to be recognised by name, with the
         // trailing dot still on it. Port 8080 lies outside the ipp-usb range 60000 to 60015,
         // which leaves no reason to keep it.
         entry e = ipp({}, 8080);
         e.Host = "localhost.";
         return e;
       }(),
       false, "", "", ""},
      {"raw on loopback is dropped", ipp({"127.0.0.1"}, 60001, {}, "_pdl-datastream._tcp"), false,
       "", "", ""},
      {"the unspecified address reaches this machine too", ipp({"0.0.0.0"}, 60000), false, "", "",
       ""},
      {"the unspecified IPv6 address", ipp({"::"}, 631), false, "", "", ""},
      {"port 0", ipp({"10.0.0.2"}, 0), false, "", "", ""},
      {"port past 65535", ipp({"10.0.0.2"}, 65536), false, "", "", ""},
      {"nothing to dial",
       [] {
         // Without an address the host name would be the fallback. Clearing it as well leaves
         // nothing to build a URI from.
         entry e = ipp({});
         e.Host = "";
         return e;
       }(),
       false, "", "", ""},
      {"raw Zebra by usb_MFG",
       ipp({"10.0.0.3"}, 9100, {"usb_MFG=Zebra Technologies"}, "_pdl-datastream._tcp"), true,
       "raw9100", "10.0.0.3", "raw://10.0.0.3:9100", "zpl"},
      {"raw Zebra by the first word of ty",
       ipp({"10.0.0.3"}, 9100, {"TY=ZEBRA ZD420"}, "_pdl-datastream._tcp"), true, "raw9100",
       "10.0.0.3", "raw://10.0.0.3:9100", "zpl"},
      {"raw ZPL by pdl",
       ipp({"10.0.0.3"}, 9100, {"pdl=application/vnd.zebra-ZPL"}, "_pdl-datastream._tcp"), true,
       "raw9100", "10.0.0.3", "raw://10.0.0.3:9100", "zpl"},
      {"raw other printer",
       ipp({"2001:db8::3"}, 9100, {"ty=HP LaserJet", "noequals"}, "_pdl-datastream._tcp"), true,
       "raw9100", "2001:db8::3", "raw://[2001:db8::3]:9100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fromEntry(c.e);
    // A fatal assertion returns from the test body, so the first row with the wrong outcome also
    // ends the rows after it. The trace above names that row.
    ASSERT_EQ(f.has_value(), c.usable);
    if (!f) continue;
    EXPECT_EQ(f->Conn, c.conn);
    // Host and URI are compared separately because they can spell one address differently. Host
    // holds the bare "fe80::1%eth0", while the URI needs brackets and the percent sign escaped,
    // "[fe80::1%25eth0]".
    EXPECT_EQ(f->Host, c.host);
    EXPECT_EQ(f->URI, c.uri);
    EXPECT_EQ(f->Lang, c.lang);
    EXPECT_EQ(f->Source, "mdns");
    // The announced port survives even where the host is rewritten: "::1" on 60015 becomes
    // "localhost", still on 60015.
    EXPECT_EQ(f->Port, c.e.Port);
    // A printer URI never names a link-local address without its zone.
    EXPECT_EQ(f->URI.find("[fe80::1]"), std::string::npos);
  }
}

TEST(FromEntryTest, MakeModelAndName) {
  // usb_MDL is present but empty while ty has a value. The model must stay empty, so that a make
  // from usb_MFG is not paired with words from ty.
  auto f = fromEntry(ipp({"10.0.0.2"}, 631, {"usb_MFG=Acme", "usb_MDL=", "ty=Other Thing"}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Make, "Acme");
  EXPECT_EQ(f->Model, "");
  // With no usb_ values, ty is trimmed and split at its first inner space: "Brother" is the make
  // and the remainder the model.
  f = fromEntry(ipp({"10.0.0.2"}, 631, {"ty=  Brother HL-L2350DW series "}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Make, "Brother");
  EXPECT_EQ(f->Model, "HL-L2350DW series");
  EXPECT_EQ(f->Name, "Office");
  EXPECT_EQ(f->UUID, "");
  // One printer's announcements carry one UUID, in whatever letter case.
  f = fromEntry(ipp({"10.0.0.2"}, 631, {"uuid= 6C1F0A52-7E3D-4B8A-9F2E-1A2B3C4D5E6F "}));
  // The value is trimmed and lowercased here because merge compares UUIDs as plain strings. Two
  // spellings left as announced would not join there.
  EXPECT_EQ(f->UUID, "6c1f0a52-7e3d-4b8a-9f2e-1a2b3c4d5e6f");
  // The "urn:uuid:" prefix is dropped, so both ways of announcing one UUID end in the same string.
  f = fromEntry(ipp({"10.0.0.2"}, 631, {"UUID=urn:uuid:6c1f0a52-7e3d-4b8a-9f2e-1a2b3c4d5e6f"}));
  EXPECT_EQ(f->UUID, "6c1f0a52-7e3d-4b8a-9f2e-1a2b3c4d5e6f");
  entry e = ipp({"10.0.0.2"});
  // Without an instance name the finding is named by its host. merge reads a name equal to the
  // host as no name at all and looks for a better one.
  e.Instance = "";
  EXPECT_EQ(fromEntry(e)->Name, "10.0.0.2");
}

// "Ty= First " wins over the later "ty=Second", so position decides, not exact case. An item
// without an equals sign gives the same empty string as a missing key.
TEST(TxtValueTest, FirstMatchInAnyCaseTrimmed) {
  std::vector<std::string> txt = {"novalue", "Ty= First ", "ty=Second", "rp"};
  EXPECT_EQ(txtValue(txt, "ty"), "First");
  EXPECT_EQ(txtValue(txt, "rp"), "");
  EXPECT_EQ(txtValue(txt, "novalue"), "");
}

TEST(ResolveHostTest, LookupReplacesHostURIAndName) {
  Options o;
  // The lambda holds this by reference, so assigning a new list changes what the next lookup
  // returns. In this first list the zoneless link-local address is skipped, and the IPv4 address
  // wins although it comes last.
  std::vector<std::string> answer = {"fe80::9", "2001:db8::1", "192.168.7.7"};
  o.lookup = [&](const base::Context&,
                 const std::string& h) -> base::Result<std::vector<std::string>> {
    // The lookup must get the name without its trailing dot. This check runs again on later calls,
    // so it also shows that resolveHost leaves the finding passed to it unchanged.
    EXPECT_EQ(h, "office.local");
    return answer;
  };
  // No address and no instance name: both Host and Name start as "office.local", which lets the
  // test see both being replaced.
  entry e = ipp({});
  e.Instance = "";
  auto f = fromEntry(e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "office.local");
  auto r = resolveHost(base::Context::Background(), o, *f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "192.168.7.7");
  EXPECT_EQ(r->URI, "ipp://192.168.7.7:631/ipp/print");
  EXPECT_EQ(r->Name, "192.168.7.7");

  // Only a zoneless link-local answer: nothing changes.
  answer = {"fe80::9"};
  r = resolveHost(base::Context::Background(), o, *f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "office.local");

  // IPv6 answer: in brackets in the URI.
  answer = {"2001:db8::1"};
  r = resolveHost(base::Context::Background(), o, *f);
  EXPECT_EQ(r->URI, "ipp://[2001:db8::1]:631/ipp/print");

  // A name that leads to this machine is not a network printer.
  answer = {"127.0.0.1"};
  EXPECT_FALSE(resolveHost(base::Context::Background(), o, *f));
  answer = {"0.0.0.0"};
  // The unspecified address counts as this machine, just as it does when it is announced directly.
  EXPECT_FALSE(resolveHost(base::Context::Background(), o, *f));

  // A failed lookup leaves the record as announced.
  o.lookup = [](const base::Context&,
                const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail(base::NewError("no such host"));
  };
  r = resolveHost(base::Context::Background(), o, *f);
  EXPECT_EQ(r->Host, "office.local");
}

TEST(BrowseAllTest, ErrorsJoinOnlyWhenNothingWasFound) {
  // Runs browseAll with a canned answer per service type. A type missing from the map answers with
  // no entries and no error, so a test lists just the types it cares about.
  auto browseWith = [](std::map<std::string, std::pair<std::vector<entry>, base::Error>> m) {
    Options o;
    o.browse = [m](const base::Context&, const std::string& type, base::Duration wait) {
      // The four seconds come from withDefaults, since the options here set no wait of their own.
      EXPECT_EQ(wait, std::chrono::seconds(4));
      auto it = m.find(type);
      return it == m.end() ? std::pair<std::vector<entry>, base::Error>{} : it->second;
    };
    return browseAll(base::Context::Background(), withDefaults(o));
  };
  auto e1 = base::NewError("browse ipps broke");
  auto e2 = base::NewError("browse pdl broke");
  // _ipp._tcp is left out and so succeeds with nothing. Two failures and no printer is the case
  // where the errors must surface.
  auto [none, err] = browseWith({{"_ipps._tcp", {{}, e1}}, {"_pdl-datastream._tcp", {{}, e2}}});
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(err);
  // Both original errors must still be found inside the joined one. Their order in the text is
  // left open, so either order is accepted below.
  EXPECT_TRUE(base::Is(err, e1));
  EXPECT_TRUE(base::Is(err, e2));
  EXPECT_TRUE(err.Text() == "browse ipps broke\nbrowse pdl broke" ||
              err.Text() == "browse pdl broke\nbrowse ipps broke")
      << err.Text();

  // The same two failures, now with one printer from the third type: that single finding is enough
  // to suppress both errors.
  auto [one, err2] = browseWith({{"_ipps._tcp", {{}, e1}},
                                 {"_ipp._tcp", {{ipp({"10.0.0.2"})}, {}}},
                                 {"_pdl-datastream._tcp", {{}, e2}}});
  EXPECT_FALSE(err2);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].URI, "ipp://10.0.0.2:631/ipp/print");
}

TEST(BrowseAllTest, USBPrinterOnLoopbackIsIdentified) {
  Options o;
  o.browse = [](const base::Context&, const std::string& type, base::Duration) {
    std::vector<entry> es;
    if (type == "_ipp._tcp") {
      es.push_back(ipp({"127.0.0.1"}, 60003));
      es.push_back(ipp({"127.0.0.1"}, 8631));  // a local service: never a printer
    }
    return std::pair<std::vector<entry>, base::Error>{es, {}};
  };
  // Records which URIs were identified. The list must hold just the printer on 60003, so the
  // service on 8631 is dropped before anything is asked of it.
  std::vector<std::string> asked;
  o.identify = [&](const base::Context&, const std::string& uri) -> base::Result<printers::Info> {
    asked.push_back(uri);
    printers::Info i;
    i.MakeAndModel = "Acme Label 4";
    // The serial number appears nowhere else in the answer, so the expected "X99" has to be read
    // from the SN field of this string.
    i.DeviceID = "MFG:Acme;MDL:Label 4;SN:X99;";
    i.UUID = "urn:uuid:01234567-89ab-cdef-0123-456789abcdef";
    return i;
  };
  auto [fs, err] = browseAll(base::Context::Background(), withDefaults(o));
  EXPECT_FALSE(err);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(asked, std::vector<std::string>{"ipp://localhost:60003/ipp/print"});
  EXPECT_EQ(fs[0].Conn, "usb-ipp");
  EXPECT_EQ(fs[0].Host, "localhost");
  // Ident keeps the UUID as the printer gave it, prefix included, unlike the shortened form taken
  // from an announcement.
  EXPECT_EQ(fs[0].Ident, "urn:uuid:01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(fs[0].Serial, "X99");
  EXPECT_EQ(fs[0].Make, "Acme");
  // The announced instance name stays, even though the printer also reported its make and model.
  EXPECT_EQ(fs[0].Name, "Office");
}

TEST(ZeroconfBrowseTest, NoDaemonYieldsNothingAndLogsOnce) {
  TW_PRIVATE_NETWORK();
  testutil::LogCapture logs;
  // The flag outlives a single test. If an earlier one had left it set, the message would not be
  // logged and the count below would be zero.
  noDaemonLogged() = false;
  // Repeated calls show both halves of the rule: a missing daemon is an empty result without an
  // error each time, yet it is logged once.
  for (int i = 0; i < 3; i++) {
    auto [es, err] =
        zeroconfBrowse(base::Context::Background(), "_ipp._tcp", std::chrono::seconds(2));
    EXPECT_TRUE(es.empty());
    EXPECT_FALSE(err) << err.Text();
  }
  auto recs = logs->With(kNoDaemonMsg);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::log::Level::kInfo);
}

}  // namespace
}  // namespace tarnwick::discovery
