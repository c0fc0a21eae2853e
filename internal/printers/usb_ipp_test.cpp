/*
 * Checks how identities are built, validated and matched with tables, then runs the port search
 * against real ippeveprinter processes on ports of the ipp-usb range. The tests for an empty
 * identity, a bad URI and an ended context need no printer, because resolution returns before its
 * first probe. The fixture brings up the shared DNS-SD daemon, and each test then starts printers
 * whose attributes decide which identities they match. The last two tests store a port where the
 * printer is not, so the backend passes only by searching.
 */
#include "internal/printers/usb_ipp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/printers/busy.h"
#include "internal/printers/test_support.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using namespace std::chrono_literals;
using testsupport::ConfPrinter;

constexpr std::string_view kUUID = "urn:uuid:0a1b2c3d-4e5f-6789-abcd-ef0123456789";

Info info(std::string mm, std::string deviceID, std::string uuid = "") {
  Info i;
  i.MakeAndModel = std::move(mm);
  i.DeviceID = std::move(deviceID);
  i.UUID = std::move(uuid);
  return i;
}

TEST(IPPIdent, Table) {
  struct Case {
    std::string name;
    Info in;
    std::string want;
  };
  // The rows go down IPPIdent's order of preference, and a lower source is used only when the
  // higher ones are missing or malformed. In the second row the UUID is too short, so serial X1
  // wins over the MFG beside it. Escaping works on bytes: "Ä" is C3 84 in UTF-8 and becomes
  // %C3%84.
  const Case cases[] = {
      {"uuid in capitals", info("", "SN:X1", " URN:UUID:0A1B2C3D-4E5F-6789-ABCD-EF0123456789 "),
       std::string(kUUID)},
      {"not a uuid urn, serial", info("Acme", "MFG:Acme;SN:X1;", "urn:uuid:1234"), "sn:X1"},
      {"serial kept as it is", info("", "SERIAL NUMBER:ab/12%"), "sn:ab/12%"},
      {"mfg and mdl", info("Acme L", "MFG:Acme;MDL:Label Pro;"), "ieee1284:Acme;Label+Pro"},
      {"mdl only", info("", "MODEL:L 200;"), "ieee1284:;L+200"},
      {"mfg escaped", info("", "MFG:Äcme & Co"), "ieee1284:%C3%84cme+%26+Co;"},
      {"make and model", info("Acme L-200/2 series", ""), "mm:Acme+L-200%2F2+series"},
      {"make and model with unreserved", info("a.b_c~d", "CMD:PCL;"), "mm:a.b_c~d"},
      {"nothing", info("", "CMD:PCL;"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IPPIdent(c.in), c.want);
  }
  // A serial number holding a space gives an identity that is refused.
  std::string spaced = IPPIdent(info("", "SN:AB 12"));
  EXPECT_EQ(spaced, "sn:AB 12");
  EXPECT_FALSE(ValidIPPIdent(spaced));
}

TEST(ValidIPPIdent, Table) {
  struct Case {
    std::string ident;
    bool valid, weak;
  };
  // WeakIPPIdent looks at the prefix alone, so "ieee1284:Acme" is weak although it is not valid.
  // "ieee1284:;" is valid with both halves empty, while "sn:" and "mm:" need something after the
  // prefix.
  const Case cases[] = {
      {std::string(kUUID), true, false},
      {"urn:uuid:0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false, false},
      {"urn:uuid:0a1b2c3d-4e5f-6789-abcd-ef012345678", false, false},
      {"sn:X1", true, false},
      {"sn:ab/12%é", true, false},
      {"sn:", false, false},
      {"sn:a b", false, false},
      {"sn:a\tb", false, false},
      {"ieee1284:;", true, true},
      {"ieee1284:Acme;Label+Pro", true, true},
      {"ieee1284:Acme;Label Pro", false, true},
      {"ieee1284:Acme", false, true},
      {"ieee1284:a;b;c", false, true},
      {"mm:", false, true},
      {"mm:Acme+L-200%2F2+series", true, true},
      {"mm:Acme L", false, true},
      {"usb:04b8:0202:X", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ident);
    EXPECT_EQ(ValidIPPIdent(c.ident), c.valid);
    EXPECT_EQ(WeakIPPIdent(c.ident), c.weak);
  }
  // Three prefix bytes and 1021 more make exactly 1024, the largest size accepted; one more byte
  // is refused.
  EXPECT_TRUE(ValidIPPIdent("sn:" + std::string(1021, 'a')));
  EXPECT_FALSE(ValidIPPIdent("sn:" + std::string(1022, 'a')));
  EXPECT_FALSE(ValidIPPIdent("mm:" + std::string(1022, 'a')));
}

TEST(IsIPPUSBPort, Range) {
  EXPECT_FALSE(IsIPPUSBPort(59999));
  EXPECT_TRUE(IsIPPUSBPort(60000));
  EXPECT_TRUE(IsIPPUSBPort(60007));
  EXPECT_TRUE(IsIPPUSBPort(60015));
  EXPECT_FALSE(IsIPPUSBPort(60016));
  // From 60000 to 60015 there are 16 numbers, so with distinct ports this size leaves no gap for
  // the range check to accept wrongly.
  EXPECT_EQ(ippUSBPorts.size(), 16u);
}

TEST(IdentMatches, Table) {
  struct Case {
    std::string name, ident;
    Info in;
    bool want;
  };
  // Serial numbers and UUIDs match in any letter case, weak identities only exactly. In the "mm
  // from make and model alone" row the printer has a serial number and still matches, because the
  // device id is ignored for that form.
  const Case cases[] = {
      {"serial in another case", "sn:ab12", info("", "MFG:Acme;SN:AB12"), true},
      {"other serial", "sn:ab12", info("", "SN:ab13"), false},
      {"no serial", "sn:ab12", info("Acme", ""), false},
      {"uuid in another case", std::string(kUUID),
       info("", "", "URN:UUID:0A1B2C3D-4E5F-6789-ABCD-EF0123456789"), true},
      {"other uuid", std::string(kUUID), info("", "", "urn:uuid:1"), false},
      {"no uuid", std::string(kUUID), info("", "", ""), false},
      // A weak identity ignores the printer's UUID.
      {"ieee1284 exact", "ieee1284:Acme;Label+Pro",
       info("x", "MFG:Acme;MDL:Label Pro;", std::string(kUUID)), true},
      {"ieee1284 case differs", "ieee1284:acme;Label+Pro", info("x", "MFG:Acme;MDL:Label Pro;"),
       false},
      // A printer whose device id now has a serial is no longer the weak one.
      {"ieee1284 but serial now", "ieee1284:Acme;Label+Pro",
       info("x", "MFG:Acme;MDL:Label Pro;SN:1"), false},
      {"mm from make and model alone", "mm:Acme+L", info("Acme L", "MFG:Acme;MDL:L;SN:1"), true},
      {"mm differs", "mm:Acme+L", info("Acme L2", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identMatches(c.ident, c.in), c.want);
  }
}

TEST(ResolveUSBIPP, EmptyIdentity) {
  // The admin UI holds it as a function value.
  std::function<base::Result<std::string>(const base::Context&, const std::string&,
                                          const std::string&)>
      resolve = ResolveUSBIPP;
  // Assigning the bare name compiles only while ResolveUSBIPP has no overloads, which is why the
  // variant taking a client needs a name of its own.
  auto r = resolve(base::Context::Background(), "ipp://localhost:60000/ipp/print", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "printers: this USB printer has no stored identity; add it again from “Printers "
            "found”");
}

TEST(ResolveUSBIPP, StoredURIThatDoesNotParse) {
  // The weak identity matters: a strong one would first probe the stored address, while a weak one
  // goes straight to the parser.
  auto r = ResolveUSBIPP(base::Context::Background(), "ipp://localhost:6x/ipp/print", "mm:Acme");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "parse \"ipp://localhost:6x/ipp/print\": invalid port \":6x\" after host");
}

TEST(ResolveUSBIPP, EndedContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the check ahead of the first probe returns the context's error
  // and no port is contacted.
  cancel();
  auto r = ResolveUSBIPP(ctx, "ipp://127.0.0.1:60000/ipp/print", "mm:Acme");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
}

// ---- with ippeveprinter standing in for printers behind ipp-usb ----

std::vector<std::string> attrs(const std::string& mm, const std::string& deviceID,
                               const std::string& uuid = "") {
  // The values go between the quotes as they are, so they must not contain a double quote. An
  // empty uuid leaves the printer-uuid line out.
  std::vector<std::string> out = {
      "ATTR text printer-make-and-model \"" + mm + "\"",
      "ATTR text printer-device-id \"" + deviceID + "\"",
  };
  if (!uuid.empty()) out.push_back("ATTR uri printer-uuid " + uuid);
  return out;
}

// Tests compare this text whole. A moved printer keeps the host and path of its stored URI, so
// both sides must use 127.0.0.1.
std::string at(int port) { return "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print"; }

class ResolveWithPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests use fixed ports from 60000 up, so they need a network where nothing else answers
    // there. In CI a missing requirement fails instead of skipping, so that the tests cannot drop
    // out unnoticed. Either way the test body does not run.
    if (!testutil::HaveProgram("ippeveprinter") || !testutil::InPrivateNetwork()) {
      if (testutil::InCI()) FAIL() << "ippeveprinter and a private network are needed";
      GTEST_SKIP() << "ippeveprinter and a private network are needed";
    }
    std::string why;
    // The daemon has to be up before the first printer starts, since ippeveprinter needs it.
    ASSERT_NE(testsupport::SharedDNSSD(&why), nullptr) << why;
  }
  std::unique_ptr<ConfPrinter> start(int port, const std::vector<std::string>& a) {
    auto p = std::make_unique<ConfPrinter>(dir_.path(), port, a);
    // EXPECT is used because ASSERT cannot return from a function that gives back a value. Callers
    // keep the returned pointer in a variable even when they do not use it, as the ConfPrinter
    // would otherwise be destroyed at once.
    EXPECT_TRUE(p->ok()) << "ippeveprinter on " << port << " did not start";
    return p;
  }
  // As a member of the fixture it outlives the printers, which are locals of the test bodies and
  // use it for their files.
  testutil::TempDir dir_{"tw-usbipp"};
};

TEST_F(ResolveWithPrinters, StrongIdentityFollowsThePrinterToAnotherPort) {
  auto p = start(60003, attrs("Acme Label Pro", "MFG:Acme;MDL:Label Pro;", std::string(kUUID)));
  // Nothing listens on 60001, so the first probe fails. The search then tries 60000, 60002 and
  // 60003, where the UUID matches.
  auto r = ResolveUSBIPP(base::Context::Background(), at(60001), std::string(kUUID));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, at(60003));
}

TEST_F(ResolveWithPrinters, StrongIdentityAtItsStoredAddress) {
  auto p = start(60002, attrs("Acme Label Pro", "MFG:Acme;MDL:Label Pro;SN:AB12;"));
  // Stored with "localhost" and another letter case of the serial.
  auto r = ResolveUSBIPP(base::Context::Background(), "ipp://localhost:60002/ipp/print", "sn:ab12");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The first probe matches, so "localhost" survives; the address is neither parsed nor rebuilt.
  EXPECT_EQ(*r, "ipp://localhost:60002/ipp/print");
}

TEST_F(ResolveWithPrinters, WeakIdentityMustBeUnique) {
  auto a = start(60000, attrs("Acme Label Pro", "MFG:Acme;MDL:Label Pro;"));
  auto b = start(60002, attrs("Acme Label Pro", "MFG:Acme;MDL:Label Pro;"));
  // Same maker and model, but its serial number turns its identity into "sn:Z9". Three printers
  // run, yet the error must count two.
  auto other = start(60004, attrs("Acme Label Pro", "MFG:Acme;MDL:Label Pro;SN:Z9;"));
  const std::string ident = "ieee1284:Acme;Label+Pro";
  auto r = ResolveUSBIPP(base::Context::Background(), at(60000), ident);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "printers: 2 identical USB printers without serial numbers match "
            "ieee1284:Acme;Label+Pro: unplug all but one of them");
  b->Stop();
  // With one match left the weak identity resolves, here from a stored port where nothing listens,
  // so weak identities follow a move too.
  r = ResolveUSBIPP(base::Context::Background(), at(60001), ident);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, at(60000));
}

TEST_F(ResolveWithPrinters, StoredURIWithoutAPortSearchesEveryPort) {
  auto p = start(60015, attrs("Acme L-200/2 series", "CMD:PWG;"));
  // No stored port means no port is skipped: the stored URI and all 16 ports are candidates. The
  // printer sits on the last one, so the search has to reach the end.
  auto r = ResolveUSBIPP(base::Context::Background(), "ipp://127.0.0.1/ipp/print",
                         "mm:Acme+L-200%2F2+series");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, at(60015));
}

TEST_F(ResolveWithPrinters, NotConnected) {
  auto p = start(60006, attrs("Other", "MFG:Other;MDL:X;SN:1;"));
  // One strong and one weak identity, because they take different paths to the same error. A
  // printer does answer at the stored address, which shows that an answer alone is not enough.
  for (std::string ident : {std::string(kUUID), std::string("ieee1284:Acme;Label+Pro")}) {
    SCOPED_TRACE(ident);
    auto r = ResolveUSBIPP(base::Context::Background(), at(60006), ident);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "printers: the USB printer " + ident + " is not connected (not found on ipp-usb)");
    // The printer may be plugged in again, so the error must not count as permanent.
    EXPECT_FALSE(Permanent(r.error()));
  }
}

TEST_F(ResolveWithPrinters, BackendPrintsWhereThePrinterIsNow) {
  auto p = start(60009, attrs("Acme Label Pro", "MFG:Acme;MDL:Label Pro;SN:AB12;"));
  model::Printer printer;
  printer.Name = "Labels";
  printer.Kind = "usb-ipp";
  // The printer runs on 60009, so the stored address leads nowhere. Queue carries the identity
  // that the backend searches by.
  printer.URI = "ipp://localhost:60001/ipp/print";
  printer.Queue = "sn:AB12";
  auto b = Env{}.For(printer);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  std::string path = dir_.Join("page.pwg");
  ASSERT_TRUE(base::io::WriteFile(path, std::string("RaS2") + std::string(5000, '\x7f')));
  Doc d;
  d.Path = path;
  d.Format = "image/pwg-raster";
  int64_t jobID = 0;
  // Print hands over the job id here. jobID stays 0 if the callback never runs, which the later
  // ASSERT_GT catches.
  d.Accepted = [&](int64_t id) {
    jobID = id;
    return true;
  };
  auto st = (*b)->Print(base::Context::Background(), d);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Another process writes the spool file, so the test waits for it instead of expecting it as
  // soon as Print returns.
  ASSERT_TRUE(testsupport::WaitForFiles(p->spool(), 1));
  EXPECT_EQ(base::io::ReadFile(testsupport::FilesUnder(p->spool()).back()).value(),
            base::io::ReadFile(path).value());
  // The job is asked after where the printer is now.
  ASSERT_GT(jobID, 0);
  auto resumed = (*b)->Resume(base::Context::Background(), KeptJob{jobID, {}, nullptr});
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(*resumed, Resumed::kPrinted);

  // Unplugged: the print fails with the resolution's error, and the job
  // is asked after again later.
  p->Stop();
  st = (*b)->Print(base::Context::Background(), d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "printers: the USB printer sn:AB12 is not connected (not found on ipp-usb)");
  EXPECT_FALSE((*b)->Resume(base::Context::Background(), KeptJob{jobID, {}, nullptr}));
}

TEST_F(ResolveWithPrinters, BackendAsksTheStateWhereThePrinterIsNow) {
  auto p = start(60011, attrs("Acme Label Pro", "MFG:Acme;MDL:Label Pro;SN:AB12;"));
  model::Printer printer;
  printer.Name = "Labels";
  printer.Kind = "usb-ipp";
  printer.URI = "ipp://localhost:60001/ipp/print";
  printer.Queue = "sn:AB12";
  auto b = Env{}.For(printer);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // For gives a Backend, and StateReporter is a separate base of the same object, so only a
  // dynamic_cast gets from one to the other.
  auto* reporter = dynamic_cast<StateReporter*>(b->get());
  ASSERT_NE(reporter, nullptr);
  auto ready = reporter->Ready(base::Context::Background());
  ASSERT_TRUE(ready.has_value()) << ready.error().Text();
  EXPECT_TRUE(*ready);

  p->Stop();
  // The first Ready stored port 60011 in the backend, so this call asks that address without a new
  // search. The error then comes from the client and not from the resolution, and its text is not
  // compared.
  ready = reporter->Ready(base::Context::Background());
  EXPECT_FALSE(ready.has_value()) << "an unplugged printer says nothing";
}

}  // namespace
}  // namespace tarnwick::printers
