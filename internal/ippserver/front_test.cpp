// The front end: routes, refusals and the lockout, request checks, the
// information page, the icons and the printer's identity.
#include <gtest/gtest.h>

#include "internal/ippserver/printer_attrs.h"
#include "internal/ippserver/service_internal.h"
#include "internal/ippserver/test_service.h"
#include "internal/web/brand/brand.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a valid request that a test can send to any printer. The printer-uri in the body need not
// match the path it is posted to: the key and slug in the path decide, and a later test expects a
// uri that names another host to be accepted.
std::string identify(const std::string& uri = "ipps://print.example:8443/p/k/office") {
  return Req(ippwire::kIdentifyPrinter, uri).Bytes();
}

// All refusals must look the same to the caller, so the length and body are checked along with the
// code. EXPECT rather than ASSERT reports each mismatch and lets the calling loop go on.
void expectEmpty404(const Answer& a) {
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.Header("content-length"), "0");
  EXPECT_EQ(a.body, "");
}

// Five cases by three kinds of request make fifteen rounds. Each round builds its own World and
// log capture, so the guard and the log start empty and exact counts can be expected.
TEST(Refusals, EveryRefusalIsAnEmpty404AndOnlyAGuessedKeyCounts) {
  struct Case {
    std::string name;
    // A pointer to member, because the World with the actual key is only built inside the loop,
    // after this table exists.
    std::string World::*key;  // nullptr: a key that matches nothing
    std::string slug;
    bool counts;  // a failure recorded against the client
  };
  // A device's own key is no guess, whatever it asks for: the phones of a
  // shop keep asking for a printer that was disabled or renamed.
  const std::vector<Case> cases = {
      {"wrong key", nullptr, "office", true},
      {"revoked device", &World::revokedKey, "office", false},
      {"unknown printer", &World::key, "nosuch", false},
      {"disabled printer", &World::key, "off", false},
      {"forbidden printer", &World::limitedKey, "mono", false},
  };
  for (const auto& c : cases) {
    for (std::string method : {"POST", "GET", "GET icon"}) {
      SCOPED_TRACE(c.name + " / " + method);
      // Declared before the World and the handler, so it is in place when they are built and is
      // destroyed after them.
      LogCapture log;
      World w;
      auto h = New(w.deps());
      std::string key = c.key ? w.*c.key : std::string(43, 'A');
      std::string path = "/p/" + key + "/" + c.slug;
      // "GET icon" is no HTTP method but a label for a GET of the printer's icon. Both kinds of
      // GET go out with no body and no content type, so a refusal cannot depend on either.
      Answer a = method == "POST"  ? CallHandler(h, "POST", path, identify())
                 : method == "GET" ? CallHandler(h, "GET", path, "", "")
                                   : CallHandler(h, "GET", path + "/icon.png", "", "");
      expectEmpty404(a);
      // Size is the number of clients with failures on record, not the number of failures: nine
      // wrong keys from one client also give 1.
      EXPECT_EQ(w.guard->Size(), c.counts ? 1u : 0u);
      auto denied = log->With("ipp: access denied");
      // ASSERT, since the next lines index the first entry.
      ASSERT_EQ(denied.size(), 1u);
      // No address is passed here, so this is the default client of CallHandler, logged without
      // its port.
      EXPECT_EQ(denied[0].Get("client"), "192.0.2.1");
      EXPECT_EQ(denied[0].Get("printer"), c.slug);
      // The key is part of the path, so a log line that quoted the path would give it away. This
      // holds for a wrong key too, which may be a real one mistyped.
      EXPECT_FALSE(log->Mentions(key));
    }
  }
}

// A printer the owner disabled while a device's jobs are on it: the device
// still follows and cancels its own jobs there, and nothing new is taken;
// none of it counts against the client.
TEST(Refusals, ADisabledPrinterStillAnswersADeviceAboutItsOwnJobs) {
  struct Case {
    std::string name;
    uint16_t op;
    bool withJob;  // names the device's pending job there
    bool answers;  // an IPP answer, else an empty 404
    std::string doc;
  };
  // The first four only look at or cancel existing jobs and are answered. The other six are
  // refused; Send-Document is among them although it names the device's own job, because it would
  // bring in new data.
  const std::vector<Case> cases = {
      {"Get-Job-Attributes", ippwire::kGetJobAttributes, true, true, ""},
      {"Get-Jobs", ippwire::kGetJobs, false, true, ""},
      {"Cancel-Job", ippwire::kCancelJob, true, true, ""},
      {"Cancel-My-Jobs", ippwire::kCancelMyJobs, false, true, ""},
      {"Print-Job", ippwire::kPrintJob, false, false, TinyPDF()},
      {"Validate-Job", ippwire::kValidateJob, false, false, ""},
      {"Create-Job", ippwire::kCreateJob, false, false, ""},
      {"Send-Document", ippwire::kSendDocument, true, false, TinyPDF()},
      {"Get-Printer-Attributes", ippwire::kGetPrinterAttributes, false, false, ""},
      {"Identify-Printer", ippwire::kIdentifyPrinter, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto h = New(w.deps());
    // The job is added in each round, also where the operation does not name it, so that a refused
    // operation can be shown to have left it alone.
    int64_t id = w.addJob(w.off, w.devID, model::kStatePending);
    Req r(c.op);
    // IPP's job-id is a 32-bit integer while the store's ids are 64-bit, hence the cast.
    if (c.withJob) r.Op(intA("job-id", {static_cast<int32_t>(id)}));
    Answer a = CallHandler(h, "POST", "/p/" + w.key + "/off", r.Bytes(c.doc));
    EXPECT_EQ(w.guard->Size(), 0u);
    if (!c.answers) {
      // The 404 alone does not prove that nothing happened. A Print-Job that was stored before
      // being refused would make the count 2, and a changed job would no longer be pending.
      expectEmpty404(a);
      EXPECT_EQ(w.job(id).State, model::kStatePending);
      EXPECT_EQ(w.jobCount(), 1u);
      // The refusal has no IPP body, so the decoding below must be skipped.
      continue;
    }
    ASSERT_EQ(a.code, 200) << a.body;
    ippwire::Message m = a.IPP();
    EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
    if (c.op == ippwire::kGetJobAttributes) {
      // ippJobState maps a pending job to 3, the same number whether or not the printer is
      // disabled.
      EXPECT_EQ(IntOf(m, ippwire::kJobAttributes, "job-state"), 3);
    } else if (c.op == ippwire::kGetJobs) {
      EXPECT_EQ(IntOf(m, ippwire::kJobAttributes, "job-id"), id);
    } else {
      // Reached by both Cancel-Job and Cancel-My-Jobs. A cancelled job is a failed one with a
      // special error text, which is how ippJobState tells state 7 from 8.
      EXPECT_EQ(w.job(id).Error, "canceled");
    }
  }
  // A device that may not use the printer still gets nothing there, and a
  // body that is not IPP is refused like any other request.
  World w;
  auto h = New(w.deps());
  // The job belongs to the limited device itself, so the refusal below comes from its lack of
  // access to the printer and not from asking about another device's job.
  int64_t id = w.addJob(w.off, w.limitedID, model::kStatePending);
  Req r(ippwire::kGetJobAttributes);
  r.Op(intA("job-id", {static_cast<int32_t>(id)}));
  expectEmpty404(CallHandler(h, "POST", "/p/" + w.limitedKey + "/off", r.Bytes()));
  // On an enabled printer this body and the content type on the next line each get a 400 that says
  // why. On a disabled one they get the same empty 404 as everything else.
  expectEmpty404(CallHandler(h, "POST", "/p/" + w.key + "/off", "not ipp"));
  expectEmpty404(CallHandler(h, "POST", "/p/" + w.key + "/off", r.Bytes(), "text/plain"));
}

TEST(Refusals, AcceptedKeyForgetsEarlierFailures) {
  World w;
  auto h = New(w.deps());
  // Nine failures are one short of the ten that block a client, so the right key that follows is
  // still looked at.
  for (int i = 0; i < 9; i++) expectEmpty404(CallHandler(h, "POST", "/p/wrong/office", identify()));
  EXPECT_EQ(w.guard->Size(), 1u);
  EXPECT_EQ(CallHandler(h, "POST", "/p/" + w.key + "/office", identify()).code, 200);
  // Success removes the client's whole entry rather than lowering its count by one.
  EXPECT_EQ(w.guard->Size(), 0u);
  // Nine more wrong keys do not block: the count started afresh.
  for (int i = 0; i < 9; i++) expectEmpty404(CallHandler(h, "POST", "/p/wrong/office", identify()));
  // Without the reset the client would now have 9 + 9 = 18 failures, past the limit of ten, and
  // this request would be refused.
  EXPECT_EQ(CallHandler(h, "POST", "/p/" + w.key + "/office", identify()).code, 200);
}

TEST(Refusals, StoreFailureIsAn404ThatCountsNothing) {
  LogCapture log;
  World w;
  auto h = New(w.deps());
  // The store is closed after the handler is built, so the failure comes up in the key lookup of
  // the request itself.
  ASSERT_TRUE(w.st->Close().has_value());
  expectEmpty404(CallHandler(h, "POST", "/p/" + w.key + "/office", identify()));
  // A failed lookup says nothing about the key. If it counted, a store outage would lock out
  // devices whose keys are right.
  EXPECT_EQ(w.guard->Size(), 0u);
  auto failed = log->With("ipp: authenticate failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::kError);
  EXPECT_THAT(failed[0].Get("err"), HasSubstr("closed"));
  EXPECT_FALSE(log->Mentions(w.key));
}

// Time comes from the World's clock, which the test moves by hand, so the fifteen minutes pass
// without waiting.
TEST(Lockout, TenWrongKeysBlockTheClientForFifteenMinutes) {
  LogCapture log;
  World w;
  auto h = New(w.deps());
  const std::string good = "/p/" + w.key + "/office";
  for (int i = 0; i < 10; i++) {
    w.clock.Advance(std::chrono::seconds(1));
    // A different key each time shows that failures are added up per client address and not per
    // key. The tenth comes at second 10, and the block runs from there.
    expectEmpty404(CallHandler(h, "POST", "/p/wrong-" + std::to_string(i) + "/office", identify(),
                               "application/ipp", "198.51.100.7:4000"));
  }
  // The eleventh request has the right key and is still refused, also on
  // another port of the same address, without being looked at.
  expectEmpty404(CallHandler(h, "POST", good, identify(), "application/ipp", "198.51.100.7:4001"));
  // A blocked client has a log message of its own, apart from the one for a wrong key.
  auto blocked = log->With("ipp: blocked client refused");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Get("client"), "198.51.100.7");
  EXPECT_EQ(blocked[0].Get("printer"), "office");
  // A line for the first refusal of each kind; the rest are counted into the
  // next line a minute on, not written one by one.
  EXPECT_EQ(log->With("ipp: access denied").size(), 1u);

  // Another client is not affected.
  EXPECT_EQ(CallHandler(h, "POST", good, identify(), "application/ipp", "198.51.100.8:1").code,
            200);
  // One moment before the block ends it still holds; at its end it lifts.
  w.clock.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  expectEmpty404(CallHandler(h, "POST", good, identify(), "application/ipp", "198.51.100.7:4002"));
  // This second makes it exactly fifteen minutes since the tenth failure. The two refusals during
  // the block did not prolong it, or the client would still be shut out here.
  w.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(CallHandler(h, "POST", good, identify(), "application/ipp", "198.51.100.7:4003").code,
            200);
}

TEST(Lockout, AnIPv6NetworkCountsAsOneClient) {
  World w;
  auto h = New(w.deps());
  for (int i = 0; i < 10; i++) {
    // Ten different addresses that share their first four groups, 2001:db8:1:2, with one failure
    // each. Counted one by one, none would come near the limit.
    std::string remote = "[2001:db8:1:2::" + std::to_string(i + 1) + "]:443";
    expectEmpty404(
        CallHandler(h, "POST", "/p/wrong/office", identify(), "application/ipp", remote));
  }
  // An address not seen before, but with the same first 64 bits, so it is blocked even with the
  // right key.
  expectEmpty404(CallHandler(h, "POST", "/p/" + w.key + "/office", identify(), "application/ipp",
                             "[2001:db8:1:2:ffff::9]:443"));
  // The fourth group is 3 instead of 2, which makes it another network, and its first request is
  // served.
  EXPECT_EQ(CallHandler(h, "POST", "/p/" + w.key + "/office", identify(), "application/ipp",
                        "[2001:db8:1:3::1]:443")
                .code,
            200);
}

TEST(Front, ContentTypeMustBeIPP) {
  World w;
  auto h = New(w.deps());
  const std::string path = "/p/" + w.key + "/office";
  struct Case {
    std::string type;
    bool ok;
  };
  // Parameters after the type and the case of its letters do not matter. "application/ipps" is
  // there because a mere prefix comparison would let it through.
  for (const Case& c : std::vector<Case>{{"application/ipp", true},
                                         {"application/ipp; charset=utf-8", true},
                                         {"Application/IPP", true},
                                         {"text/plain", false},
                                         {"application/ipps", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.type);
    Answer a = CallHandler(h, "POST", path, identify(), c.type);
    if (c.ok) {
      EXPECT_EQ(a.code, 200);
      EXPECT_EQ(a.Header("content-type"), "application/ipp");
      EXPECT_EQ(StatusOf(a.IPP()), ippwire::kSuccessfulOk);
    } else {
      // The device has proved its key by now, so it may be told what is wrong; before that, the
      // answer would be an empty 404.
      EXPECT_EQ(a.code, 400);
      EXPECT_EQ(a.body, "Content-Type must be application/ipp\n");
      EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
    }
  }
  // A wrong content type is the client's mistake after it authenticated:
  // nothing is counted against it.
  EXPECT_EQ(w.guard->Size(), 0u);
}

TEST(Front, UndecodableBodiesAreMalformed) {
  World w;
  auto h = New(w.deps());
  std::string good = identify();
  struct Case {
    std::string name, body;
  };
  // Each body is sent with a valid key and the right content type, so only the decoder can refuse
  // it. "header only" keeps the 8 bytes of version, operation and request id. "garbage" passes its
  // length of 12 because the bytes include zeros, which would otherwise end the string.
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"header only", good.substr(0, 8)},
           {"cut inside an attribute", good.substr(0, good.size() - 20)},
           {"no end tag", good.substr(0, good.size() - 1)},
           {"garbage", std::string("\x02\x00\x00\x0b\x00\x00\x00\x01\x00\x47\xff\xff", 12)},
           {"text", "GET / HTTP/1.1\r\n\r\n"}}) {
    SCOPED_TRACE(c.name);
    Answer a = CallHandler(h, "POST", "/p/" + w.key + "/office", c.body);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, "malformed IPP request\n");
  }
  // A body that fails to decode must leave no job behind.
  EXPECT_EQ(w.jobCount(), 0u);
}

TEST(Front, RequestChecksComeInOrder) {
  World w;
  auto h = New(w.deps());
  const std::string path = "/p/" + w.key + "/office";
  struct Case {
    std::string name;
    // Changes a valid request just before it is encoded, so a case states only what differs.
    std::function<void(Req&)> edit;
    uint16_t status;
    std::string message;
    // The version expected in the answer, not the one sent. Versions 1.x and 2.x in the table are
    // echoed, while 3.0 is answered as 1.1.
    std::array<uint8_t, 2> version = {2, 0};
  };
  auto swapFirst = [](Req& r) { std::swap(r.m.Groups[0].Attrs[0], r.m.Groups[0].Attrs[1]); };
  // The inner lambda takes its own copy of cs, since it runs long after this call has returned.
  auto setCharset = [](std::string cs) {
    return [cs](Req& r) {
      r.m.Groups[0].Attrs[0] = strA("attributes-charset", ippwire::kCharset, {cs});
    };
  };
  // Some cases break two rules, and the message shows which is checked first. "charset alone" also
  // lacks a printer-uri, yet the complaint is about the leading attributes, so those are checked
  // before it.
  const std::vector<Case> cases = {
      {"version 3.0",
       [](Req& r) {
         r.m.Version = {3, 0};
       },
       ippwire::kServerErrorVersionNotSupported,
       "IPP version not supported",
       {1, 1}},
      {"version 3.0 before request id 0",
       [](Req& r) {
         // Both faults at once: the version is reported, so it is checked before the request id.
         r.m.Version = {3, 0};
         r.m.RequestID = 0;
       },
       ippwire::kServerErrorVersionNotSupported,
       "IPP version not supported",
       {1, 1}},
      {"version 2.1",
       [](Req& r) {
         r.m.Version = {2, 1};
       },
       0,
       "",
       {2, 1}},
      {"version 1.0",
       [](Req& r) {
         r.m.Version = {1, 0};
       },
       0,
       "",
       {1, 0}},
      {"version 1.7",
       [](Req& r) {
         r.m.Version = {1, 7};
       },
       0,
       "",
       {1, 7}},
      {"request id 0", [](Req& r) { r.m.RequestID = 0; }, ippwire::kClientErrorBadRequest,
       "request-id must not be 0"},
      {"language first", swapFirst, ippwire::kClientErrorBadRequest,
       "attributes-charset and attributes-natural-language must come first"},
      {"charset alone", [](Req& r) { r.m.Groups[0].Attrs.resize(1); },
       ippwire::kClientErrorBadRequest,
       "attributes-charset and attributes-natural-language must come first"},
      {"no groups", [](Req& r) { r.m.Groups.clear(); }, ippwire::kClientErrorBadRequest,
       "attributes-charset and attributes-natural-language must come first"},
      {"job group first", [](Req& r) { r.m.Groups[0].Tag = ippwire::kJobAttributes; },
       ippwire::kClientErrorBadRequest,
       "attributes-charset and attributes-natural-language must come first"},
      {"charset UTF-8", setCharset("UTF-8"), 0, ""},
      {"charset us-ascii", setCharset("us-ascii"), 0, ""},
      {"charset iso-8859-1", setCharset("iso-8859-1"), ippwire::kClientErrorCharsetNotSupported,
       "only utf-8 is supported"},
      {"language value ignored",
       [](Req& r) {
         // The attribute has to be there in second place, but its value has no effect: the answer
         // still says "en".
         r.m.Groups[0].Attrs[1] =
             strA("attributes-natural-language", ippwire::kNaturalLanguage, {"xx-weird"});
       },
       0, ""},
      {"no printer-uri", [](Req& r) { r.m.Groups[0].Attrs.resize(2); },
       ippwire::kClientErrorBadRequest, "printer-uri is required"},
      {"empty printer-uri",
       [](Req& r) { r.m.Groups[0].Attrs[2] = strA("printer-uri", ippwire::kUri, {""}); },
       ippwire::kClientErrorBadRequest, "printer-uri is required"},
      {"job-uri instead",
       [](Req& r) {
         // Index 2 is where the request holds its printer-uri. Replacing it leaves no printer-uri
         // at all, and the job-uri is accepted in its place.
         r.m.Groups[0].Attrs[2] = strA("job-uri", ippwire::kUri, {"ipps://h/p/k/s/1"});
       },
       0, ""},
      {"printer-uri of another printer",
       [](Req& r) {
         r.m.Groups[0].Attrs[2] =
             strA("printer-uri", ippwire::kUri, {"ipp://elsewhere:631/printers/other"});
       },
       0, ""},
      {"unknown operation 0x0010", [](Req& r) { r.m.Code = 0x0010; },
       ippwire::kServerErrorOperationNotSupported, "operation not supported"},
      {"unknown operation 0x4001", [](Req& r) { r.m.Code = 0x4001; },
       ippwire::kServerErrorOperationNotSupported, "operation not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r(ippwire::kIdentifyPrinter);
    // Set before the edit, so that the cases with request id 0 can override it.
    r.m.RequestID = 4711;
    c.edit(r);
    Answer a = CallHandler(h, "POST", path, r.Bytes());
    // Once the body decodes, IPP errors travel inside an HTTP 200; the failure is in the status
    // code of the message.
    ASSERT_EQ(a.code, 200);
    ippwire::Message m = a.IPP();
    EXPECT_EQ(m.Code, c.status);
    EXPECT_EQ(MessageOf(m), c.message);
    EXPECT_EQ(m.Version, c.version);
    // Compared with the request as edited, so even the refused id 0 must come back unchanged.
    EXPECT_EQ(m.RequestID, r.m.RequestID);
    ASSERT_FALSE(m.Groups.empty());
    // Guards the two indexed reads below, which would run past the end of a shorter list.
    ASSERT_GE(m.Groups[0].Attrs.size(), 2u);
    EXPECT_EQ(m.Groups[0].Tag, ippwire::kOperationAttributes);
    // Utf-8 is announced even when the request named us-ascii.
    EXPECT_EQ(m.Groups[0].Attrs[0], strA("attributes-charset", ippwire::kCharset, {"utf-8"}));
    EXPECT_EQ(m.Groups[0].Attrs[1],
              strA("attributes-natural-language", ippwire::kNaturalLanguage, {"en"}));
    // An accepted request is answered with just the charset and language here; a refusal adds its
    // message as the third attribute.
    EXPECT_EQ(m.Groups[0].Attrs.size(), c.message.empty() ? 2u : 3u);
    EXPECT_EQ(a.Header("content-length"), std::to_string(a.body.size()));
  }
}

TEST(Front, RoutesOutsideThePrinterAddressesAreEmpty404s) {
  World w;
  auto h = New(w.deps());
  const std::string base = "/p/" + w.key + "/office";
  struct Case {
    std::string method, path;
    int code;  // 0: served as IPP
  };
  // The same path can be served or refused depending on the method: a POST to the address ending
  // in /17 is IPP, a GET of it is not.
  const std::vector<Case> cases = {
      {"GET", base + "/17", 404},
      {"POST", base + "/icon.png", 404},
      {"POST", base + "/icon-sm.png", 404},
      {"POST", "/p/" + w.key, 404},
      {"POST", "/p/", 404},
      {"POST", base + "/17/more", 404},
      {"PUT", base, 404},
      {"DELETE", base + "/17", 404},
      {"GET", "/p/" + w.key + "/office/icon-xl.png", 404},
      {"GET", "/", 404},
      {"POST", base, 0},
      {"POST", base + "/17", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = CallHandler(h, c.method, c.path, c.method == "POST" ? identify() : "",
                           c.method == "POST" ? "application/ipp" : "");
    if (c.code == 0) {
      EXPECT_EQ(a.code, 200);
      EXPECT_EQ(StatusOf(a.IPP()), ippwire::kSuccessfulOk);
    } else {
      expectEmpty404(a);
    }
  }
  // None of these requests offers a wrong key. A stray path, even one without a key such as "/",
  // must not bring a client closer to a block.
  EXPECT_EQ(w.guard->Size(), 0u);
}

TEST(Front, IconsAreServedToAnEnrolledDevice) {
  World w;
  auto h = New(w.deps());
  for (auto [name, size] : std::vector<std::pair<std::string, int>>{
           {"icon-sm.png", 48}, {"icon.png", 128}, {"icon-lg.png", 512}}) {
    SCOPED_TRACE(name);
    Answer a = CallHandler(h, "GET", "/p/" + w.key + "/office/" + name, "", "");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.Header("content-type"), "image/png");
    // The path contains the device's key, so "private" keeps the response out of shared caches,
    // while the device itself may keep it for 86400 seconds, one day.
    EXPECT_EQ(a.Header("cache-control"), "private, max-age=86400");
    auto png = web::brand::Icon(size);
    ASSERT_TRUE(png.has_value());
    // Compared byte for byte with the brand icon of that size, so a mix-up between the three names
    // would show.
    EXPECT_EQ(a.body, std::string(*png));
    EXPECT_EQ(a.Header("content-length"), std::to_string(png->size()));
  }
}

TEST(InfoPage, LanguageFromAcceptLanguage) {
  struct Case {
    std::string header, lang;
  };
  // The supported language with the highest weight wins, not the first one listed: in "en ;q=0.5,
  // tr" Turkish has the default weight 1 and beats English. Only the part before the hyphen
  // counts, case and spaces are ignored, and English is used when nothing matches.
  for (const Case& c : std::vector<Case>{{"tr-TR,en;q=0.9", "tr"},
                                         {"de-DE,ar;q=0.5", "ar"},
                                         {"de", "en"},
                                         {"", "en"},
                                         {"en ;q=0.5, tr", "tr"},
                                         {" AR-eg ; q=1", "ar"},
                                         {"fr;q=1,TR", "tr"},
                                         {"*", "en"}}) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(infoLang(c.header), c.lang);
  }
}

TEST(InfoPage, ShowsTheNameAndStateInTheLanguageAsked) {
  World w;
  auto h = New(w.deps());
  const std::string path = "/p/" + w.key + "/office";
  struct Case {
    std::string accept, lang, dir, status;
  };
  for (const Case& c : std::vector<Case>{{"tr-TR,en;q=0.9", "tr", "ltr", "Hazır"},
                                         {"de-DE,ar;q=0.5", "ar", "rtl", "جاهزة"},
                                         {"de", "en", "ltr", "Ready"}}) {
    SCOPED_TRACE(c.accept);
    Answer a = CallHandler(h, "GET", path, "", "", "192.0.2.1:1", {{"Accept-Language", c.accept}});
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8");
    // The page shows the printer's current state, so a stored copy could be out of date.
    EXPECT_EQ(a.Header("cache-control"), "no-store");
    EXPECT_EQ(a.Header("content-length"), std::to_string(a.body.size()));
    EXPECT_THAT(a.body, HasSubstr("lang=\"" + c.lang + "\""));
    EXPECT_THAT(a.body, HasSubstr("dir=\"" + c.dir + "\""));
    EXPECT_THAT(a.body, HasSubstr(c.status));
    EXPECT_THAT(a.body, HasSubstr("Office Printer"));
    EXPECT_THAT(a.body, HasSubstr("2.2.0"));
    EXPECT_THAT(a.body, Not(HasSubstr(w.key)));
  }
  // While one of its jobs prints, the page says so; another printer's job
  // does not count.
  w.addJob(w.lab, w.devID, model::kStatePrinting);
  // This job prints on the lab printer. Without an Accept-Language header the page is in English,
  // hence "Ready".
  EXPECT_THAT(CallHandler(h, "GET", path, "", "").body, HasSubstr("Ready"));
  w.addJob(w.office, w.devID, model::kStatePrinting);
  Answer a = CallHandler(h, "GET", path, "", "");
  EXPECT_THAT(a.body, HasSubstr("Printing"));
  EXPECT_THAT(a.body, HasSubstr("busy"));
}

TEST(Identity, PrinterURIsCarryHostPortKeyAndSlug) {
  Deps d;
  d.Host = "print.example";
  d.Port = 8443;
  EXPECT_EQ(printerURI(d, "KEY", "office"), "ipps://print.example:8443/p/KEY/office");
  EXPECT_EQ(infoURL(d, "KEY", "office"), "https://print.example:8443/p/KEY/office");
  // An IPv6 address is configured without brackets, and the functions must add them, or its colons
  // could not be told from the one before the port.
  d.Host = "2001:db8::1";
  EXPECT_EQ(printerURI(d, "KEY", "s"), "ipps://[2001:db8::1]:8443/p/KEY/s");
  EXPECT_EQ(infoURL(d, "KEY", "s"), "https://[2001:db8::1]:8443/p/KEY/s");
}

TEST(Identity, PrinterUUIDIsNameBasedUnderTheServerID) {
  LogCapture log;
  World w;
  // The server is used directly, without New and HTTP, because the functions under test need only
  // its dependencies.
  server s;
  s.d = w.deps();
  // With the DNS namespace as server id, the UUID is the well-known version
  // 5 UUID of the name.
  ASSERT_TRUE(w.st->SetSetting("server_id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8").has_value());
  EXPECT_EQ(printerUUID(s, "www.example.com"), "urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2");
  // Braces and capital letters are accepted in the setting and lead to the same UUID.
  ASSERT_TRUE(w.st->SetSetting("server_id", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}").has_value());
  EXPECT_EQ(printerUUID(s, "www.example.com"), "urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_TRUE(log->With("ipp: no valid server_id setting; printer-uuid derived from the host name")
                  .empty());

  // Without a valid id: the host's UUID is the namespace, the warning comes
  // once per service, and the UUIDs stay stable.
  ASSERT_TRUE(w.st->SetSetting("server_id", "not-a-uuid").has_value());
  // The same server object has just worked with a valid id. That it now warns shows that the
  // setting is read again and not remembered from the first call.
  std::string a = printerUUID(s, "office");
  EXPECT_EQ(printerUUID(s, "office"), a);
  EXPECT_NE(printerUUID(s, "lab"), a);
  ASSERT_TRUE(w.st->SetSetting("server_id", "").has_value());
  EXPECT_EQ(printerUUID(s, "office"), a);
  auto warned =
      log->With("ipp: no valid server_id setting; printer-uuid derived from the host name");
  // Four calls on this server fell back to the host name, and they share this one warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warned[0].Get("err"), "");
  // A second server warns again, as the note of having warned is kept per object. The UUID is
  // equal because it depends on the host and the name, so a restart does not change the printer's
  // identity.
  server again;
  again.d = w.deps();
  EXPECT_EQ(printerUUID(again, "office"), a);
  EXPECT_EQ(
      log->With("ipp: no valid server_id setting; printer-uuid derived from the host name").size(),
      2u);
  // "urn:uuid:" has 9 characters and a UUID 36, together 45. The version digit is at index 14 of
  // the UUID, so at 9 + 14 = 23 here.
  EXPECT_EQ(a.size(), 45u);
  EXPECT_EQ(a[23], '5');  // version 5
}

TEST(Identity, LoadCountsPrintingAndPendingJobsOfThePrinter) {
  World w;
  server s;
  s.d = w.deps();
  Load l = load(s, w.office.ID);
  EXPECT_EQ(l.state, 3);
  EXPECT_EQ(l.queued, 0);
  w.addJob(w.office, w.devID, model::kStatePending);
  w.addJob(w.office, w.limitedID, model::kStatePending);
  w.addJob(w.lab, w.devID, model::kStatePrinting);
  w.addJob(w.office, w.devID, model::kStateCreated);
  w.addJob(w.office, w.devID, model::kStateDone);
  // Of the five jobs added, only the two pending ones on this printer count, from whichever
  // device. The printing job is on another printer, and a created or finished job is not in the
  // queue.
  l = load(s, w.office.ID);
  EXPECT_EQ(l.state, 3);
  EXPECT_EQ(l.queued, 2);
  // Device id 0 and another source: the load covers the printer's jobs wherever they came from.
  // The printing job turns the state from 3, idle, to 4, processing, and counts as queued itself,
  // so 2 + 1 = 3.
  w.addJob(w.office, 0, model::kStatePrinting, model::kSourceOdoo);
  l = load(s, w.office.ID);
  EXPECT_EQ(l.state, 4);
  EXPECT_EQ(l.queued, 3);
  EXPECT_FALSE(l.err);
  ASSERT_TRUE(w.st->Close().has_value());
  // With the store closed the result falls back to idle and empty, not to the 4 and 3 of the last
  // call. Only err tells this apart from a printer that really is idle.
  l = load(s, w.office.ID);
  EXPECT_TRUE(l.err);
  EXPECT_EQ(l.state, 3);
  EXPECT_EQ(l.queued, 0);
}

}  // namespace
}  // namespace tarnwick::ippserver
