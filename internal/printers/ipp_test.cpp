// The IPP client against ippeveprinter (a real IPP Everywhere printer) and
// against scripted servers for the answers no real printer gives on demand.
#include "internal/printers/ipp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/net/tcp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/test_support.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::HTTPAnswer;
using testsupport::HTTPReader;
using testsupport::IPPAnswer;
using testsupport::ScriptedServer;
using testsupport::WriteDoc;

// A small but well-formed PDF.
constexpr std::string_view kPDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// A file that cannot be read comes back as an empty string, so a comparison with a document that
// has bytes in it fails as a test failure instead of throwing.
std::string readFile(const std::string& path) { return base::io::ReadFile(path).value_or(""); }

// ---- against ippeveprinter ----

TEST(IPPEve, PrintsEachFormatWhole) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  struct Case {
    std::string format;
    std::string head;
    size_t tail;
    std::string ext;
  };
  // The length 8 keeps the NUL that ends the URF magic; a std::string made from the literal alone
  // would stop after seven bytes. The third number is the tail that WriteDoc adds after the head:
  // none for the PDF, 300 KiB and 2 MiB for the rasters, so the larger formats are sent well past
  // a single small write.
  const Case cases[] = {
      {"application/pdf", std::string(kPDF), 0, "pdf"},
      {"image/urf", std::string("UNIRAST\0", 8), 300 << 10, "urf"},
      {"image/pwg-raster", "RaS2", 2 << 20, "pwg"},
  };
  // Each printer takes the next port, 18710 to 18712, so a printer does not have to wait for the
  // port of the one before it.
  int port = 18710;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // One printer each: ippeveprinter takes one job at a time.
    testutil::EvePrinter eve(dir.Join("spool-" + c.ext), port++);
    ASSERT_TRUE(eve.ok()) << "ippeveprinter did not start";
    std::string path = WriteDoc(dir, "doc." + c.ext, c.head, c.tail);
    model::Printer p;
    p.Name = "Eve";
    p.Kind = "ipp";
    p.URI = eve.uri();
    // The backend is made here the way a configured printer gets one, from its Kind and URI
    // through Env::For; the other tests in this file construct ippBackend or call the client
    // themselves.
    auto b = Env{}.For(p);
    ASSERT_TRUE(b.has_value());
    Doc d;
    d.Path = path;
    d.Format = c.format;
    d.Title = "Report " + c.ext;
    d.Copies = 2;
    d.Media = "iso_a4_210x297mm";
    d.Sides = "one-sided";
    d.ColorMode = "monochrome";
    // The printer takes one job at a time and says so while it prints.
    base::Status st;
    // Success ends the loop, and so does an error other than busy, which the assertion below then
    // reports. The pauses add up to 120 times 500 ms, a minute, on top of what the attempts
    // themselves take.
    for (int i = 0; i < 120; i++) {
      st = (*b)->Print(base::Context::Background(), d);
      if (st || st.error().Text().find("server-error-busy") == std::string::npos) break;
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // This also guards the back() below, which has no meaning on an empty list.
    ASSERT_TRUE(eve.WaitForDocuments(1, 60s));
    auto docs = eve.Documents();
    EXPECT_EQ(readFile(docs.back()), readFile(path)) << docs.back();
  }
}

// The printer's job-id goes to the caller, and a later start asks the
// printer about that job instead of sending the document again.
TEST(IPPEve, TheJobIdIsHandedOverAndTheJobFollowedLater) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18708, "application/pdf");
  ASSERT_TRUE(eve.ok());
  Doc d;
  d.Path = WriteDoc(dir, "a.pdf", std::string(kPDF), 0);
  d.Format = "application/pdf";
  std::vector<int64_t> ids;
  d.Accepted = [&](int64_t id) {
    ids.push_back(id);
    return true;
  };
  std::string mark;
  // The callback gets a view, and assigning it to a std::string copies the characters, so mark can
  // still be read after Print has returned.
  d.Identified = [&](std::string_view m) { mark = m; };
  ippBackend b(eve.uri());
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_GT(ids[0], 0);
  // The mark is plain text of fields joined by semicolons, like the ones written by hand in the
  // cases below. Resume gets nothing else about the printer's state at the send, so the job's
  // UUID, its creation and the printer's up time must all have been filled in by Print.
  const JobMark marked = JobMark::Parse(mark);
  EXPECT_TRUE(marked.UUID.starts_with("urn:uuid:")) << mark;
  EXPECT_TRUE(marked.Created && marked.UpAtSend) << mark;

  const base::Time sent = base::Now();
  struct Case {
    std::string name;
    int64_t id;
    std::string mark;
    Resumed want;
  };
  // The printer has taken one job, so its id plus 1000 is one it does not know. Whether that means
  // printed or lost depends on the mark: with the real one the printer has been up since the send,
  // so the job is taken as done; "up=100000" claims far more up time than a printer just started
  // can report, so it must have restarted. A known id with a foreign UUID is somebody else's job,
  // and 1 << 40 does not fit IPP's 32-bit integers.
  for (const Case& c : std::vector<Case>{
           {"the printer has it", ids[0], mark, Resumed::kPrinted},
           {"unknown to a printer up since it was sent", ids[0] + 1000, mark, Resumed::kPrinted},
           {"unknown to a printer started since it was sent", ids[0] + 1000, "up=100000",
            Resumed::kSendAgain},
           {"another job under its id", ids[0], "up=100000;uuid=urn:uuid:another",
            Resumed::kSendAgain},
           {"no IPP job id", int64_t{1} << 40, mark, Resumed::kSendAgain}}) {
    SCOPED_TRACE(c.name);
    auto got = b.Resume(base::Context::Background(), KeptJob{c.id, sent, nullptr, d.Title, c.mark});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Five calls to Resume lie behind this point, three of them answered with kSendAgain. The count
  // must still be one, since Resume only reports what should happen and leaves the sending to its
  // caller.
  ASSERT_TRUE(eve.WaitForDocuments(1, 60s));
  EXPECT_EQ(eve.Documents().size(), 1u);

  // A printer that does not answer is asked again later.
  ippBackend away("ipp://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/ipp/print");
  // The result must be an error and not one of the Resumed values: kSendAgain from a printer that
  // is merely switched off could print the document twice, and kPrinted could lose it.
  auto none = away.Resume(base::Context::Background(), KeptJob{ids[0], sent, nullptr});
  EXPECT_FALSE(none);
}

// ippeveprinter prints one job at a time: while it does, it answers
// server-error-busy to the next and says it is processing.
TEST(IPPEve, BusyWhileItPrintsAndReadyAfter) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  const std::string script = testutil::WriteSlowPrintCommand(dir.path(), 2);
  ASSERT_FALSE(script.empty());
  // With -c ippeveprinter runs the given command for each job, and the slow script holds the
  // printer in its first job. Without it the printer could be idle again before the second Print
  // arrives, and the refusal under test would not happen.
  testutil::EvePrinter eve(dir.Join("spool"), testutil::FreePort(), "application/pdf", "Slow",
                           {"-c", script});
  ASSERT_TRUE(eve.ok());
  ippBackend b(eve.uri());
  auto ready = b.Ready(base::Context::Background());
  ASSERT_TRUE(ready.has_value()) << ready.error().Text();
  EXPECT_TRUE(*ready);

  Doc d;
  d.Path = WriteDoc(dir, "a.pdf", kPDF, 0);
  d.Format = "application/pdf";
  auto first = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // No retry loop here, unlike in the other tests: the busy answer is the expected result.
  auto second = b.Print(base::Context::Background(), d);
  ASSERT_FALSE(second.has_value()) << "taken while the first still prints";
  EXPECT_TRUE(Busy(second.error())) << second.error().Text();
  // It may still say idle for a moment before its job starts; then it
  // says it is printing, and idle again once the job is done.
  bool printing = false, idle = false;
  // Up to 200 questions with 50 ms between them, so at least ten seconds for the job to start and
  // end before the test gives up.
  for (int i = 0; i < 200 && !idle; i++) {
    auto r = b.Ready(base::Context::Background());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (!*r) printing = true;
    // An idle answer counts only after a printing one. For the answers true, false, true the
    // values of idle are false, false, true, so the idle moment before the job starts does not end
    // the loop.
    idle = printing && *r;
    if (!idle) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(printing) << "never said it was printing";
  ASSERT_TRUE(idle) << "never idle again";
  auto third = b.Print(base::Context::Background(), d);
  EXPECT_TRUE(third.has_value()) << third.error().Text();
}

// The printer is started with application/pdf as its only format, so the raster is refused. The
// expected text shows the full form of a status error: the printer's URI, the status in four hex
// digits, its name, and after a colon the printer's own message.
TEST(IPPEve, UnsupportedFormatIsAStatusError) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18703, "application/pdf");
  ASSERT_TRUE(eve.ok());
  Doc d;
  d.Path = WriteDoc(dir, "a.urf", std::string("UNIRAST\0", 8), 1000);
  d.Format = "image/urf";
  ippBackend b(eve.uri());
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_FALSE(st.has_value());
  // ippeveprinter refuses the format as an unsupported attribute value.
  EXPECT_EQ(st.error().Text(),
            "ipp " + eve.uri() +
                ": status 0x040b client-error-attributes-or-values-not-supported: "
                "Unsupported document-format mimeMediaType value.");
  // Even a refused format does not count as permanent. The scripted tests below expect the same
  // for each status and HTTP error they try.
  EXPECT_FALSE(Permanent(st.error()));
}

TEST(IPPEve, IdentifyAndProbe) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  // -2 makes ippeveprinter report two-sided printing, and -M and -m set its make and model;
  // Duplex, MakeAndModel and the start of DeviceID below depend on these options.
  testutil::EvePrinter eve(dir.Join("spool"), 18704,
                           "application/pdf,image/pwg-raster,image/urf,image/jpeg", "Front Desk",
                           {"-2", "-M", "Acme", "-m", "Label Pro"});
  ASSERT_TRUE(eve.ok());
  auto info = Identify(base::Context::Background(), eve.uri());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Name, "Front Desk");
  EXPECT_EQ(info->MakeAndModel, "Acme Label Pro");
  // rfind with position 0 can match only at the very start, so this is a prefix test. The rest of
  // the device ID, like the rest of the UUID in the next check, is left to the printer.
  EXPECT_EQ(info->DeviceID.rfind("MFG:Acme;MDL:Label Pro;", 0), 0u) << info->DeviceID;
  EXPECT_EQ(info->UUID.rfind("urn:uuid:", 0), 0u) << info->UUID;
  const model::Caps& c = info->Caps;
  for (std::string f : {"application/pdf", "image/pwg-raster", "image/urf", "image/jpeg"})
    EXPECT_NE(std::find(c.Formats.begin(), c.Formats.end(), f), c.Formats.end()) << f;
  EXPECT_FALSE(c.Media.empty());
  bool a4 = false;
  // The flag holds only if the name is listed and its size was worked out as well: 210 by 297 mm
  // for iso_a4_210x297mm. A missing entry and a wrong size both leave it false.
  for (const auto& m : c.Media)
    if (m.Name == "iso_a4_210x297mm") a4 = m.WidthMM == 210 && m.HeightMM == 297;
  EXPECT_TRUE(a4);
  EXPECT_EQ(c.DefaultMedia, "na_letter_8.5x11in");
  EXPECT_FALSE(c.Color);
  EXPECT_TRUE(c.Duplex);
  EXPECT_EQ(c.Resolutions, (std::vector<int64_t>{300, 600}));

  auto caps = Probe(base::Context::Background(), eve.uri());
  ASSERT_TRUE(caps.has_value()) << caps.error().Text();
  // Probe must give the same capabilities as Identify, so that a printer looks alike whichever of
  // the two asked it.
  EXPECT_EQ(*caps, c);

  // The host as the owner typed it: the printer answers a Host header in
  // capitals with HTTP 400.
  auto typed = Identify(base::Context::Background(),
                        "ipp://Localhost:" + std::to_string(eve.port()) + "/ipp/print");
  ASSERT_TRUE(typed.has_value()) << typed.error().Text();
  EXPECT_EQ(typed->Name, "Front Desk");
}

TEST(IPPEve, IdentifyOverTLS) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  // -K tells ippeveprinter where to keep its certificate and key. A directory under the test's own
  // one keeps them apart from the user's.
  std::filesystem::create_directories(dir.Join("keys"));
  testutil::EvePrinter eve(dir.Join("spool"), 18705,
                           "application/pdf,image/pwg-raster,image/urf,image/jpeg", "Eve",
                           {"-K", dir.Join("keys")});
  ASSERT_TRUE(eve.ok());
  // Its certificate is self-signed for a name of its own: accepted as it is.
  auto info = Identify(base::Context::Background(), "ipps://127.0.0.1:18705/ipp/print");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Name, "Eve");
}

TEST(IPPEve, StatusMessageOfARealPrinter) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18706);
  ASSERT_TRUE(eve.ok());
  // The server is right and only the path is unknown to it. ippeveprinter reports that as an IPP
  // status and not as an HTTP 404, which is why the error has a status code, its name and the
  // printer's sentence.
  std::string uri = "ipp://127.0.0.1:18706/ipp/nothing-here";
  auto info = Identify(base::Context::Background(), uri);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(
      info.error().Text(),
      "ipp " + uri + ": status 0x0406 client-error-not-found: printer-uri " + uri + " not found.");
}

// A printer that takes jobs over TLS only: it answers plain requests with 426
// and hands TLS connections, decrypted, to ippeveprinter.
TEST(IPPEve, UpgradeToTLSSendsTheWholeJobAgainOverHTTPS) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18707);
  ASSERT_TRUE(eve.ok());
  // plain counts requests but tls counts connections, because a TLS connection is passed on
  // without a look at the requests in it. That is why plain can be checked exactly below and tls
  // only for a minimum. Both are atomic since the server's handler changes them while the test
  // runs.
  std::atomic<int> plain{0}, tls{0};
  ScriptedServer proxy(
      [&](net::Conn& c, bool isTLS) {
        if (!isTLS) {
          HTTPReader r(c);
          // Read takes in a whole request, body included, before the 426 goes out, so the client
          // has spent its document on this connection and must start it again from the first byte
          // for https.
          while (r.Read()) {
            plain++;
            if (!c.Write(HTTPAnswer("426 Upgrade Required", "", "text/plain",
                                    "Upgrade: TLS/1.2, HTTP/1.1\r\nConnection: Upgrade\r\n")))
              return;
          }
          return;
        }
        tls++;
        auto up = net::Dial(base::Context::Background(), "127.0.0.1:18707");
        if (!up) return;
        testsupport::Splice(c, **up);
      },
      testsupport::SelfSignedTLS());
  IPPClient client;
  std::string uri = "ipp://127.0.0.1:" + std::to_string(proxy.port()) + "/ipp/print";
  Doc d;
  d.Path = WriteDoc(dir, "a.pdf", kPDF, 0);
  d.Format = "application/pdf";
  ippBackend b(uri, &client);
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Exactly one request went out in the clear; the 426 moved the rest of the job to https.
  // Upgraded shows that the client has noted this under the printer's authority.
  EXPECT_EQ(plain.load(), 1);
  EXPECT_TRUE(client.Upgraded(proxy.authority()));
  ASSERT_TRUE(eve.WaitForDocuments(1, 60s));
  EXPECT_EQ(readFile(eve.Documents().back()), std::string(kPDF));

  // From now on the printer is asked over https at once.
  auto info = client.Identify(base::Context::Background(), uri);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // Still one: the second operation did not try plain HTTP again. The number of TLS connections is
  // left open, since Identify may use a pooled connection or open a new one.
  EXPECT_EQ(plain.load(), 1);
  EXPECT_GE(tls.load(), 1);
  // Another client of the process has its own memory of it.
  IPPClient other;
  EXPECT_FALSE(other.Upgraded(proxy.authority()));
}

// ---- against scripted servers ----

// Whether msg is the question whether the printer takes compressed
// documents (and which operations), which the client asks before it sends
// a large one.
bool compressionQuestion(const ippwire::Message& msg) {
  // Ready sends the same operation but asks for printer-state first, so it is not mistaken for
  // this question. Only the first requested attribute is looked at. The checks run in order: Find
  // may give null, the value list may be empty, and get_if makes sure of a string before get,
  // which throws on another type.
  const auto* asked = msg.Find(ippwire::kOperationAttributes, "requested-attributes");
  return msg.Code == ippwire::kGetPrinterAttributes && asked && !asked->Values.empty() &&
         std::get_if<std::string>(&asked->Values[0].V) &&
         std::get<std::string>(asked->Values[0].V) == "compression-supported";
}

// A printer that answers each request as the test says. The question of
// compression is answered apart (as a printer that offers none, unless
// compression is set) and counted, not recorded.
struct Scripted {
  // The handler's thread appends and the test thread reads, so a test takes this lock before it
  // looks at requests or questions. The answer functions run without the lock.
  std::mutex mu;
  std::vector<testsupport::HTTPRequest> requests;  // guarded by mu
  int questions = 0;                               // guarded by mu
  std::function<std::string(const testsupport::HTTPRequest&, uint32_t id)> answer;
  // The default is a success that carries no compression-supported attribute, which the client
  // takes as a printer without gzip, so the document goes out as it is.
  std::function<std::string(uint32_t id)> compression = [](uint32_t id) {
    return HTTPAnswer("200 OK", IPPAnswer(0, id));
  };

  // The handler holds a pointer to this Scripted, so it must outlive the server. The tests get
  // this by declaring it first, as locals are destroyed in reverse order.
  ScriptedServer::Handler handler() {
    return [this](net::Conn& c, bool) {
      HTTPReader r(c);
      for (;;) {
        auto req = r.Read();
        if (!req) return;
        // An IPP answer must repeat the request's id, so it is taken from the decoded message. A
        // body that does not decode is answered with id 0, and recorded like a job.
        uint32_t id = 0;
        auto ipp = testsupport::DecodeIPPRequest(req->body);
        if (ipp) id = ipp->msg.RequestID;
        std::string out;
        if (ipp && compressionQuestion(ipp->msg)) {
          out = compression(id);
          std::lock_guard lock(mu);
          questions++;
        } else {
          out = answer(*req, id);
          // The request is recorded before its answer is written. Once the client's call has
          // returned with that answer, the test is sure to find the request in the list, without
          // waiting.
          std::lock_guard lock(mu);
          requests.push_back(*req);
        }
        if (!c.Write(out)) return;
      }
    };
  }
};

// The default tag suits status messages and most printer texts; attributes with another syntax,
// such as printer-uuid (a URI) or printer-name (a name), pass their own tag.
ippwire::Attribute textAttr(std::string name, std::string value, uint8_t tag = ippwire::kText) {
  return strAttr(std::move(name), tag, {std::move(value)});
}

TEST(IPPScripted, StatusesAndAnswers) {
  struct Case {
    std::string name;
    std::function<std::string(uint32_t id)> answer;
    std::string wantErr;  // empty: success; "%" stands for the URI
  };
  // The inner function copies status and op, because it is called long after this call has
  // returned and its parameters are gone.
  auto ipp = [](uint16_t status, std::vector<ippwire::Attribute> op = {}) {
    return [status, op](uint32_t id) { return HTTPAnswer("200 OK", IPPAnswer(status, id, op)); };
  };
  // Statuses 0x0000 to 0x0002 all count as printed. In an error, the name is left out if the
  // status has none, so 0x0413 with "Odd" reads "status 0x0413 Odd", and with no message it ends
  // in a space. An empty message adds no colon, and a message tagged with a language is not shown:
  // that case expects the name alone.
  const Case cases[] = {
      {"ok", ipp(0x0000), ""},
      {"ignored attributes", ipp(0x0001), ""},
      {"conflicting attributes", ipp(0x0002), ""},
      {"named status with message", ipp(0x040a, {textAttr("status-message", "Unsupported format")}),
       "ipp %: status 0x040a client-error-document-format-not-supported: Unsupported format"},
      {"unnamed status with message", ipp(0x0413, {textAttr("status-message", "Odd")}),
       "ipp %: status 0x0413 Odd"},
      {"unnamed status without message", ipp(0x0413), "ipp %: status 0x0413 "},
      {"named status without message", ipp(0x0507), "ipp %: status 0x0507 server-error-busy"},
      {"empty message", ipp(0x0500, {textAttr("status-message", "")}),
       "ipp %: status 0x0500 server-error-internal-error"},
      {"language-tagged message",
       ipp(0x0507, {ippwire::Attribute{"status-message",
                                       {ippwire::Value{ippwire::kTextWithLanguage,
                                                       ippwire::LangString{"en", "Busy"}}}}}),
       "ipp %: status 0x0507 server-error-busy"},
      {"http error", [](uint32_t) { return HTTPAnswer("404 Not Found", "no such printer"); },
       "ipp %: HTTP 404 Not Found"},
      {"http error, own reason",
       [](uint32_t) { return HTTPAnswer("503 Warming Up", "", "text/plain"); },
       "ipp %: HTTP 503 Warming Up"},
      {"not ipp", [](uint32_t) { return HTTPAnswer("200 OK", "<html>"); }, "ipp %: bad reply: "},
  };
  testutil::TempDir dir("tw-ipp");
  std::string path = WriteDoc(dir, "doc.bin", "", 100 << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.answer = [&](const testsupport::HTTPRequest&, uint32_t id) { return c.answer(id); };
    ScriptedServer server(s.handler());
    std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    Doc d;
    d.Path = path;
    d.Copies = 3;
    d.Format = "image/pwg-raster";
    auto st = ippBackend(uri).Print(base::Context::Background(), d);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      std::string want = c.wantErr;
      // find must hit, as replace throws on npos, so each expected error in the table has to
      // contain a "%".
      want.replace(want.find('%'), 1, uri);
      // An expected text that ends in a colon and a space is compared as a prefix only. That is
      // the "not ipp" case, where the decoder's own words follow. "status 0x0413 " ends in a space
      // without a colon and is compared whole.
      if (want.ends_with(": ")) {
        EXPECT_EQ(st.error().Text().substr(0, want.size()), want);
      } else {
        EXPECT_EQ(st.error().Text(), want);
      }
      EXPECT_FALSE(Permanent(st.error()));
    }
    std::lock_guard lock(s.mu);
    // A question about compression is counted in questions and not here, so one entry means the
    // job itself went out a single time, whether it was accepted or refused.
    ASSERT_EQ(s.requests.size(), 1u) << "no request is retried";
  }
}

// The answers of a printer that cannot take a job now wrap ErrBusy, with
// the printer's own words as the text; no other answer does.
TEST(IPPScripted, BusyAnswersWrapErrBusy) {
  struct Case {
    std::string name;
    std::string http;
    uint16_t status;
    bool busy;
  };
  // Three statuses count as busy; 0x0505 does not, though its name says temporary. In the last
  // case the HTTP status settles the matter: the body holds a valid IPP answer with status 0, yet
  // the call fails, and it fails without being busy.
  const Case cases[] = {
      {"busy", "200 OK", 0x0507, true},
      {"service unavailable", "200 OK", 0x0502, true},
      {"not accepting jobs", "200 OK", 0x0506, true},
      {"internal error", "200 OK", 0x0500, false},
      {"device error", "200 OK", 0x0504, false},
      {"temporary error", "200 OK", 0x0505, false},
      {"format refused", "200 OK", 0x040a, false},
      {"http unavailable", "503 Service Unavailable", 0, false},
  };
  testutil::TempDir dir("tw-ipp");
  std::string path = WriteDoc(dir, "doc.bin", "", 1 << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.answer = [&](const testsupport::HTTPRequest&, uint32_t id) {
      return HTTPAnswer(c.http,
                        IPPAnswer(c.status, id, {textAttr("status-message", "Busy printing")}));
    };
    ScriptedServer server(s.handler());
    std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    Doc d;
    d.Path = path;
    auto st = ippBackend(uri).Print(base::Context::Background(), d);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(Busy(st.error()), c.busy) << st.error().Text();
    EXPECT_FALSE(Permanent(st.error()));
    if (c.busy) {
      // For 0x0507 this gives "status 0x0507 server-error-busy: Busy printing"; the 04x keeps the
      // leading zero.
      EXPECT_EQ(st.error().Text(), fmt::format("ipp {}: status 0x{:04x} {}: Busy printing", uri,
                                               c.status, ippStatusName(c.status)));
    }
  }
}

TEST(IPPScripted, ReadyReadsStateAndAcceptingJobs) {
  using ippwire::Attribute;
  using ippwire::Value;
  // In IPP the printer-state values are 3 for idle, 4 for processing and 5 for stopped.
  auto state = [](int32_t v) { return Attribute{"printer-state", {Value{ippwire::kEnum, v}}}; };
  auto accepting = [](bool v) {
    return Attribute{"printer-is-accepting-jobs", {Value{ippwire::kBoolean, v}}};
  };
  struct Case {
    std::string name;
    uint16_t status;
    std::vector<Attribute> attrs;
    std::string want;  // "true", "false" or the error ("%" for the URI)
  };
  // Ready is true only for an idle printer that does not say it refuses jobs; leaving out
  // printer-is-accepting-jobs counts as accepting. A missing printer-state is an error and not
  // false, because nothing is known then. A busy status fails the call too, before any attribute
  // matters.
  const std::vector<Case> cases = {
      {"idle, accepting", 0, {state(3), accepting(true)}, "true"},
      {"idle, says nothing of jobs", 0, {state(3)}, "true"},
      {"idle, not accepting", 0, {state(3), accepting(false)}, "false"},
      {"processing", 0, {state(4), accepting(true)}, "false"},
      {"stopped", 0, {state(5), accepting(true)}, "false"},
      {"no state", 0, {accepting(true)}, "ipp %: no printer-state"},
      {"busy answer", 0x0507, {}, "ipp %: status 0x0507 server-error-busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.answer = [&](const testsupport::HTTPRequest&, uint32_t id) {
      return HTTPAnswer("200 OK", IPPAnswer(c.status, id, {}, c.attrs));
    };
    ScriptedServer server(s.handler());
    std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    ippBackend b(uri);
    // Calling through the base type also checks that ippBackend is a StateReporter; if it stopped
    // being one, this would not compile.
    StateReporter& reporter = b;
    auto ready = reporter.Ready(base::Context::Background());
    if (c.want == "true" || c.want == "false") {
      ASSERT_TRUE(ready.has_value()) << ready.error().Text();
      EXPECT_EQ(*ready, c.want == "true");
    } else {
      ASSERT_FALSE(ready.has_value());
      std::string want = c.want;
      want.replace(want.find('%'), 1, uri);
      EXPECT_EQ(ready.error().Text(), want);
    }
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.requests.size(), 1u);
    auto req = testsupport::DecodeIPPRequest(s.requests[0].body);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->msg.Code, ippwire::kGetPrinterAttributes);
    const auto* ra = req->msg.Find(ippwire::kOperationAttributes, "requested-attributes");
    ASSERT_NE(ra, nullptr);
    // Ready asks for just the two attributes it judges by, in this order, and not for the long
    // list that Identify uses.
    ASSERT_EQ(ra->Values.size(), 2u);
    EXPECT_EQ(std::get<std::string>(ra->Values[0].V), "printer-state");
    EXPECT_EQ(std::get<std::string>(ra->Values[1].V), "printer-is-accepting-jobs");
  }
}

// A redirect is an HTTP error like any other answer but 200: a 302 or 303
// must not pass for a printed job, and a 307 or 308 must not carry the
// document (or the question) to whatever host Location names.
TEST(IPPScripted, RedirectsAreErrorsAndNeverFollowed) {
  Scripted elsewhere;
  // The target would answer with a perfectly good success, so a client that followed the redirect
  // would return no error, and the check for a failure below would catch it.
  elsewhere.answer = [](const testsupport::HTTPRequest&, uint32_t id) {
    return HTTPAnswer("200 OK", IPPAnswer(0, id, {}, {textAttr("printer-name", "X")}));
  };
  ScriptedServer other(elsewhere.handler());
  const std::string target = "http://" + other.authority() + "/ipp/print";

  testutil::TempDir dir("tw-ipp");
  Doc d;
  d.Path = WriteDoc(dir, "doc.pdf", kPDF, 0);
  d.Format = "application/pdf";
  // The three operations return different types; run reduces each to a Status so that one loop can
  // check them all. Identify's and Probe's results are dropped, since only the failure matters
  // here.
  struct Op {
    std::string name;
    std::function<base::Status(IPPClient&, const std::string&)> run;
  };
  const Op ops[] = {
      {"print",
       [&](IPPClient& c, const std::string& uri) {
         return c.Print(base::Context::Background(), uri, d);
       }},
      {"identify",
       [](IPPClient& c, const std::string& uri) -> base::Status {
         auto info = c.Identify(base::Context::Background(), uri);
         if (!info) return base::Fail(info.error());
         return base::Ok();
       }},
      {"probe",
       [](IPPClient& c, const std::string& uri) -> base::Status {
         auto caps = c.Probe(base::Context::Background(), uri);
         if (!caps) return base::Fail(caps.error());
         return base::Ok();
       }},
  };
  for (const std::string status : {"301 Moved Permanently", "302 Found", "303 See Other",
                                   "307 Temporary Redirect", "308 Permanent Redirect"}) {
    for (const auto& op : ops) {
      SCOPED_TRACE(status + " " + op.name);
      Scripted s;
      s.answer = [&](const testsupport::HTTPRequest&, uint32_t) {
        return HTTPAnswer(status, "", "text/plain", "Location: " + target + "\r\n");
      };
      ScriptedServer server(s.handler());
      std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
      // A new client for each case, so no pooled connection or remembered upgrade from an earlier
      // one can change what happens.
      IPPClient client;
      auto st = op.run(client, uri);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), "ipp " + uri + ": HTTP " + status);
      std::lock_guard lock(s.mu);
      EXPECT_EQ(s.requests.size(), 1u);
    }
  }
  std::lock_guard lock(elsewhere.mu);
  EXPECT_TRUE(elsewhere.requests.empty()) << "a redirect was followed";
  // Stronger than the check before it: no connection was even opened to the redirect's target, in
  // any of the 15 combinations of status and operation.
  EXPECT_EQ(other.accepted(), 0);
}

TEST(IPPScripted, RequestOnTheWire) {
  Scripted s;
  s.answer = [](const testsupport::HTTPRequest&, uint32_t id) {
    return HTTPAnswer("200 OK", IPPAnswer(0, id));
  };
  ScriptedServer server(s.handler());
  // The query is part of the URI on purpose: it must survive both in the HTTP request target and
  // in the printer-uri attribute, which are checked separately below.
  std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print?x=1";
  testutil::TempDir dir("tw-ipp");
  Doc d;
  d.Path = WriteDoc(dir, "doc.bin", "", 1 << 20);
  d.Copies = 3;
  d.Title = "Quarterly report";
  d.Format = "application/pdf";
  d.Media = "iso_a4_210x297mm";
  ASSERT_TRUE(ippBackend(uri).Print(base::Context::Background(), d).has_value());
  std::lock_guard lock(s.mu);
  // A document of that size is worth compressing if the printer takes it.
  EXPECT_EQ(s.questions, 1);
  ASSERT_EQ(s.requests.size(), 1u);
  const auto& req = s.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/ipp/print?x=1");
  EXPECT_EQ(req.headers.at("content-type"), "application/ipp");
  // A document read from a file has a known size, so the request carries a length that covers the
  // IPP message and the document together, and is not sent in chunks.
  EXPECT_EQ(req.headers.at("content-length"), std::to_string(req.body.size()));
  auto ipp = testsupport::DecodeIPPRequest(req.body);
  ASSERT_TRUE(ipp.has_value()) << ipp.error().Text();
  EXPECT_EQ(ipp->msg.Code, ippwire::kPrintJob);
  // The document follows the message once, whatever the copies.
  EXPECT_EQ(ipp->document, readFile(d.Path));
  // Copies are the printer's work: the number travels as a job attribute, 3 here, while the
  // document itself is sent once.
  const auto* copies = ipp->msg.Find(ippwire::kJobAttributes, "copies");
  ASSERT_NE(copies, nullptr);
  EXPECT_EQ(std::get<int32_t>(copies->Values[0].V), 3);
  const auto* name = ipp->msg.Find(ippwire::kOperationAttributes, "job-name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::get<std::string>(name->Values[0].V), "Quarterly report");
  const auto* printerURI = ipp->msg.Find(ippwire::kOperationAttributes, "printer-uri");
  // printer-uri names the printer as the caller did, with the ipp scheme and the query, although
  // the request itself travels over HTTP.
  EXPECT_EQ(std::get<std::string>(printerURI->Values[0].V), uri);
}

// A printer that offers gzip and then refuses a compressed document gets it
// again as it is, once; and as it is from then on, without being asked again.
TEST(IPPScripted, APrinterThatRefusesGzipGetsTheDocumentAsItIs) {
  testutil::TempDir dir("tw-ipp");
  // 200 KiB of one repeated byte shrinks to very little, so the compressed document is easy to
  // tell from the plain one by its size: the first request must stay under 20000 bytes of more
  // than 200000.
  const std::string path = WriteDoc(dir, "doc.pwg", std::string(200 << 10, '\xff'), 1000);
  // Both IPP refusals that concern compression are tried: 0x040f says the method is not supported,
  // 0x0410 that the data could not be decompressed.
  for (uint16_t refusal : {uint16_t{0x040f}, uint16_t{0x0410}}) {
    SCOPED_TRACE(fmt::format("0x{:04x}", refusal));
    Scripted s;
    s.compression = [](uint32_t id) {
      return HTTPAnswer("200 OK", IPPAnswer(0, id, {},
                                            {strAttr("compression-supported", ippwire::kKeyword,
                                                     {"none", "deflate", "gzip"})}));
    };
    // Only a request that names a compression is refused, so the same server accepts the plain
    // document that follows.
    s.answer = [&](const testsupport::HTTPRequest& req, uint32_t id) {
      auto ipp = testsupport::DecodeIPPRequest(req.body);
      bool compressed = ipp && ipp->msg.Find(ippwire::kOperationAttributes, "compression");
      return HTTPAnswer("200 OK", IPPAnswer(compressed ? refusal : 0, id));
    };
    ScriptedServer server(s.handler());
    std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    // The client outlives both rounds while a new backend is made for each. What was learned about
    // this printer's gzip is therefore kept in the client, as the second round shows.
    IPPClient client;
    Doc d;
    d.Path = path;
    d.Format = "image/pwg-raster";
    for (int round = 0; round < 2; round++) {
      auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
      ASSERT_TRUE(st) << st.error().Text();
    }
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.questions, 1);
    // Three jobs for two prints: the first round sends gzip and then the plain document, and the
    // second sends only the plain one. The single question shows that the printer's offer was not
    // asked for again.
    ASSERT_EQ(s.requests.size(), 3u);
    for (size_t i = 0; i < s.requests.size(); i++) {
      SCOPED_TRACE(i);
      auto ipp = testsupport::DecodeIPPRequest(s.requests[i].body);
      ASSERT_TRUE(ipp) << ipp.error().Text();
      const auto* compression = ipp->msg.Find(ippwire::kOperationAttributes, "compression");
      if (i == 0) {
        ASSERT_NE(compression, nullptr);
        EXPECT_EQ(std::get<std::string>(compression->Values[0].V), "gzip");
        // These two bytes begin every gzip stream, so the document really is compressed and not
        // just labelled so.
        EXPECT_TRUE(ipp->document.starts_with("\x1f\x8b"));
        EXPECT_LT(ipp->document.size(), 20000u);
      } else {
        EXPECT_EQ(compression, nullptr);
        EXPECT_TRUE(ipp->document == readFile(path));
      }
    }
  }
}

TEST(IPPScripted, IdentifyReadsTheAnswer) {
  Scripted s;
  // The values are chosen to need some work: the spaces around the make and model must go,
  // "RS300-600" must become the resolutions 300 and 600, and "DM3" must give the sheet back
  // "rotated".
  s.answer = [](const testsupport::HTTPRequest&, uint32_t id) {
    return HTTPAnswer(
        "200 OK",
        IPPAnswer(0, id, {},
                  {textAttr("printer-make-and-model", "  Acme Label Pro  "),
                   textAttr("printer-device-id", "MFG:Acme;MDL:Label Pro;SN:ab12;"),
                   textAttr("printer-uuid", "urn:uuid:11111111-2222-3333-4444-555555555555",
                            ippwire::kUri),
                   textAttr("printer-name", "Labels", ippwire::kName),
                   strAttr("document-format-supported", ippwire::kMimeMediaType,
                           {"image/urf", "application/pdf"}),
                   strAttr("urf-supported", ippwire::kKeyword, {"RS300-600", "DM3"})}));
  };
  ScriptedServer server(s.handler());
  std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  // Discovery holds Identify as a function value, the admin UI Probe.
  std::function<base::Result<Info>(const base::Context&, const std::string&)> identify = Identify;
  // Plain function names must convert to these types. An overload or another parameter on Identify
  // or Probe would break the callers that hold them this way, and it would stop this test from
  // compiling.
  std::function<base::Result<model::Caps>(const base::Context&, const std::string&)> probe = Probe;
  auto info = identify(base::Context::Background(), uri);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  auto caps = probe(base::Context::Background(), uri);
  ASSERT_TRUE(caps.has_value()) << caps.error().Text();
  EXPECT_EQ(*caps, info->Caps);
  EXPECT_EQ(info->MakeAndModel, "Acme Label Pro");
  EXPECT_EQ(info->DeviceID, "MFG:Acme;MDL:Label Pro;SN:ab12;");
  EXPECT_EQ(info->UUID, "urn:uuid:11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(info->Name, "Labels");
  EXPECT_EQ(info->Caps.Resolutions, (std::vector<int64_t>{300, 600}));
  EXPECT_EQ(info->Caps.SheetBack, "rotated");

  std::lock_guard lock(s.mu);
  // Two calls, two requests: Probe asks the printer itself and does not reuse what Identify has
  // just read.
  ASSERT_EQ(s.requests.size(), 2u);
  auto req = testsupport::DecodeIPPRequest(s.requests.at(0).body);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->msg.Code, ippwire::kGetPrinterAttributes);
  const auto* ra = req->msg.Find(ippwire::kOperationAttributes, "requested-attributes");
  ASSERT_NE(ra, nullptr);
  // Identify requests 13 attributes. Whoever makes it read another one has to add it to the
  // request and change this number, as a printer normally returns only what was asked for.
  EXPECT_EQ(ra->Values.size(), 13u);
  EXPECT_TRUE(req->document.empty());
}

TEST(IPPScripted, IdentifyFailsEmptyOnAStatusError) {
  Scripted s;
  s.answer = [](const testsupport::HTTPRequest&, uint32_t id) {
    // The failing answer still carries a printer name. The status has to be judged before the
    // attributes, or this would pass for an identified printer.
    return HTTPAnswer("200 OK", IPPAnswer(0x0406, id, {}, {textAttr("printer-name", "X")}));
  };
  ScriptedServer server(s.handler());
  std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  auto info = Identify(base::Context::Background(), uri);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "ipp " + uri + ": status 0x0406 client-error-not-found");
}

TEST(IPPScripted, ConnectionsAreReused) {
  Scripted s;
  s.answer = [](const testsupport::HTTPRequest&, uint32_t id) {
    return HTTPAnswer("200 OK", IPPAnswer(0, id, {}, {textAttr("printer-name", "X")}));
  };
  ScriptedServer server(s.handler());
  std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  IPPClient client;
  // All three calls go through one client, which owns the pool. The scripted handler keeps reading
  // from the same connection until it ends, so nothing on the server's side forces a new one.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client.Identify(base::Context::Background(), uri));
  EXPECT_EQ(server.accepted(), 1);
}

// The printer sees its idle connection closed when the idle time ends,
// without waiting for another request of the process.
TEST(IPPScripted, IdleConnectionsCloseWhenTheirTimeEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
  std::atomic<int> requests{0};
  ScriptedServer server([&](net::Conn& c, bool) {
    HTTPReader r(c);
    // After its answer the handler sits in Read until the connection ends, so setting closed below
    // marks the moment the printer sees the close.
    while (auto req = r.Read()) {
      requests++;
      uint32_t id = 0;
      if (auto ipp = testsupport::DecodeIPPRequest(req->body)) id = ipp->msg.RequestID;
      if (!c.Write(HTTPAnswer("200 OK", IPPAnswer(0, id, {}, {textAttr("printer-name", "X")}))))
        break;
    }
    std::lock_guard lock(mu);  // the client closed it (or the server is going)
    closed = true;
    cv.notify_all();
  });
  IPPLimits limits;
  limits.idle = 300ms;
  // The client is still alive during the wait below, so a close seen there comes from the idle
  // limit and not from the client's destructor.
  IPPClient client(limits);
  std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  ASSERT_TRUE(client.Identify(base::Context::Background(), uri));
  {
    // Generous: the connection goes after 300 ms; without a reaper, never.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return closed; }));
  }
  // One request and one connection in all: the close did not need further traffic to set it off.
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(IPPScripted, SecondUpgradeAnswerIsAnHTTPError) {
  std::atomic<int> plain{0}, tls{0};
  ScriptedServer server(
      [&](net::Conn& c, bool isTLS) {
        HTTPReader r(c);
        // The same 426 goes out on both kinds of connection, without an Upgrade header. The client
        // still moves to TLS after the first one, so the status alone is enough for it.
        while (r.Read()) {
          (isTLS ? tls : plain)++;
          if (!c.Write(HTTPAnswer("426 Upgrade Required", "", "text/plain"))) return;
        }
      },
      testsupport::SelfSignedTLS());
  IPPClient client;
  std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  auto info = client.Identify(base::Context::Background(), uri);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "ipp " + uri + ": HTTP 426 Upgrade Required");
  EXPECT_EQ(plain.load(), 1);
  EXPECT_EQ(tls.load(), 1);
  // The printer stays marked as upgraded although https was answered with 426 too; the mark
  // records the switch and not its success.
  EXPECT_TRUE(client.Upgraded(server.authority()));
}

TEST(IPPScripted, AnIPPSPrinterIsNotUpgradedAgain) {
  std::atomic<int> requests{0};
  ScriptedServer server(
      [&](net::Conn& c, bool) {
        HTTPReader r(c);
        while (r.Read()) {
          requests++;
          if (!c.Write(HTTPAnswer("426 Upgrade Required", "", "text/plain"))) return;
        }
      },
      testsupport::SelfSignedTLS());
  IPPClient client;
  std::string uri = "ipps://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  // The connection already uses TLS, so a 426 has nowhere to lead. It is reported as an ordinary
  // HTTP error after a single request.
  auto info = client.Identify(base::Context::Background(), uri);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "ipp " + uri + ": HTTP 426 Upgrade Required");
  EXPECT_EQ(requests.load(), 1);
}

// A bigger document than the connection buffers hold.
std::string bigFile(const testutil::TempDir& dir) {
  std::string path = dir.Join("big.bin");
  auto f = base::io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(f.has_value());
  // ftruncate lengthens the empty file to 256 MiB that read as zeros. Where the file system
  // supports sparse files this takes hardly any disk space or time.
  EXPECT_EQ(ftruncate(f->fd(), 256 << 20), 0);
  return path;
}

// Printers that stop part way: the attempt ends after the stall limit
// instead of holding its printer until the context ends.
TEST(IPPScripted, StalledPrintersEndTheAttempt) {
  testutil::TempDir dir("tw-ipp");
  std::string big = bigFile(dir);
  std::string small = WriteDoc(dir, "small.bin", "", 1000);
  struct Case {
    std::string name;
    std::string scheme;
    bool tls;
    std::function<void(net::Conn&, Gate&)> behave;
    std::string doc;
  };
  // Each printer gives up at another point. The first reads only the head, so the upload blocks
  // once the buffers are full. The second holds back the last 10 bytes of its answer. The third
  // accepts the connection but has no TLS, so the client's handshake gets no reply.
  const Case cases[] = {
      {"stops reading the upload", "ipp", false,
       [](net::Conn& c, Gate& g) {
         HTTPReader r(c);
         (void)r.ReadHead();
         g.Wait();
       },
       big},
      {"stops sending the answer", "ipp", false,
       [](net::Conn& c, Gate& g) {
         HTTPReader r(c);
         if (!r.Read()) return;
         std::string answer = HTTPAnswer("200 OK", IPPAnswer(0, 1));
         (void)c.Write(answer.substr(0, answer.size() - 10));
         g.Wait();
       },
       small},
      {"never finishes the TLS handshake", "ipps", false, [](net::Conn&, Gate& g) { g.Wait(); },
       small},
  };
  IPPLimits limits;
  // One second replaces the defaults to keep the test short. The stall limit ends the first two
  // cases, and the handshake limit is there for the third.
  limits.stall = 1s;
  limits.tlsHandshake = 1s;
  IPPClient client(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    ScriptedServer server([&](net::Conn& conn, bool) { c.behave(conn, gate); });
    std::string uri = c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    Doc d;
    d.Path = c.doc;
    auto start = std::chrono::steady_clock::now();
    auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
    auto took = std::chrono::steady_clock::now() - start;
    // The handlers are waiting at the gate. It has to open before the first ASSERT, which may
    // leave the loop early, so that they can return and the server can end.
    gate.Open();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrTimeout)) << st.error().Text();
    EXPECT_LT(took, 30s) << st.error().Text();
  }
}

TEST(IPPScripted, DefaultLimitsBoundHandshakeAndStalls) {
  IPPLimits l;
  EXPECT_EQ(l.connect, 5s);
  EXPECT_EQ(l.responseHeader, 120s);
  EXPECT_EQ(l.idle, 30s);
  // The handshake and stall limits may be tuned, so only their being above zero is checked; the
  // three before them are fixed to exact values.
  EXPECT_GT(l.tlsHandshake.count(), 0);
  EXPECT_GT(l.stall.count(), 0);
}

TEST(IPPScripted, CancelledContextEndsTheRequest) {
  Gate gate;
  ScriptedServer server([&](net::Conn& c, bool) {
    HTTPReader r(c);
    (void)r.Read();
    gate.Wait();  // never answers
  });
  std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Identify blocks the test's thread, so the cancel has to come from another one. The 300 ms
  // normally let the request reach the server first, so that the cancel meets a client waiting for
  // its answer.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto info = Identify(ctx, uri);
  // The join comes before any ASSERT: an early return with the thread still joinable would end the
  // process in std::thread's destructor.
  t.join();
  gate.Open();
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(base::Is(info.error(), base::ErrCanceled)) << info.error().Text();
}

TEST(IPPScripted, FileErrorsComeFirst) {
  Scripted s;
  s.answer = [](const testsupport::HTTPRequest&, uint32_t id) {
    return HTTPAnswer("200 OK", IPPAnswer(0, id));
  };
  ScriptedServer server(s.handler());
  Doc d;
  // Without Produce the document has to come from this path, so the missing file must surface as
  // ErrNotExist.
  d.Path = "/nonexistent/tw-ipp/doc.in";
  auto st = ippBackend("ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print")
                .Print(base::Context::Background(), d);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist));
  // The file is opened before the printer is contacted. A document that cannot be read costs no
  // connection and leaves no half-sent job behind.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(IPPScripted, RefusedConnectionIsTheHTTPClientsError) {
  // Nothing listens on a port that was just found free, so the system refuses the connection at
  // once and no time limit comes into play.
  int port = testutil::FreePort();
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
  auto info = Identify(base::Context::Background(), uri);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(base::Is(info.error(), base::ErrConnRefused)) << info.error().Text();
  // The error also names the address that was really dialled: the ipp URI turned into http with
  // the same port and path. The wrapped ErrConnRefused stays reachable through base::Is.
  EXPECT_NE(info.error().Text().find("http://127.0.0.1:" + std::to_string(port) + "/ipp/print"),
            std::string::npos)
      << info.error().Text();
}

}  // namespace
}  // namespace tarnwick::printers
