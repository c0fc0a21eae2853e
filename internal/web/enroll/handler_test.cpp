// The enrollment handler on the real HTTP server over TLS on loopback, with
// a real store, the real device service and lockout, and a certificate
// authority of the test's own; a few refusals in process, where the
// client's address matters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/http/client.h"
#include "internal/http/server.h"
#include "internal/http/test_recorder.h"
#include "internal/net/tcp.h"
#include "internal/testutil/log_capture.h"
#include "internal/web/enroll/enroll.h"
#include "internal/web/enroll/enroll_test_util.h"
#include "internal/web/enroll/page_texts.h"

namespace tarnwick::web::enroll {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The agent get and call send unless told otherwise. Its "iPhone OS 17_4" is what becomes the
// device name "iPhone · iOS 17.4" in the first test.
constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.4 Mobile/15E148 Safari/604.1";
constexpr const char* kDesktop =
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
constexpr const char* kServerID = "9b2e4f60-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

// Time that moves only when a test calls Advance. The lock is needed because server threads read
// the clock while the test thread moves it. Func captures this, so the clock must outlive whatever
// holds the function.
class Clock {
 public:
  base::Time Now() {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  base::Clock Func() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  base::Time t_ = base::FromUnix(1'800'000'000);
};

// A real store with the printers office and lab (enabled) and off
// (disabled), and the devices front (a hostile name, every printer) and
// plain (no name; off, lab and a printer that no longer exists).
struct World {
  // The order of these members matters. dir comes first and so is destroyed last, after the store
  // whose file lies in it, and clock stands before guard because guard's initializer already uses
  // it.
  testutil::TempDir dir{"enroll"};
  std::unique_ptr<store::Store> st;
  Clock clock;
  devices::Service devs;
  devices::Guard guard{clock.Func()};
  model::Printer office, lab, off;
  devices::Enrolled front, plain;
  const std::string frontName = "Front </string><key>x</key> & desk";

  World() {
    auto s = store::Open(dir.path() + "/tarnwick.db");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    st = std::move(*s);
    devs.St = st.get();
    devs.Now = clock.Func();
    office = addPrinter("office", true);
    lab = addPrinter("lab", true);
    off = addPrinter("off", false);
    // An empty list stands for every printer, so front gets office and lab. plain mixes a disabled
    // printer, an ID that was never created and a good one, which leaves only lab.
    front = enroll(frontName, {});
    plain = enroll("", {off.ID, 99999, lab.ID});
  }
  model::Printer addPrinter(std::string slug, bool enabled) {
    model::Printer p;
    p.Slug = slug;
    p.Name = "<b>" + slug + "</b> & co";
    p.Kind = std::string(model::kKindIPP);
    p.URI = "ipp://127.0.0.1:9/ipp/print";
    p.Language = "pdf";
    p.Site = "main";
    p.Enabled = enabled;
    auto id = st->UpsertPrinter(p);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    p.ID = id.value_or(0);
    return p;
  }
  devices::Enrolled enroll(const std::string& name, const std::vector<int64_t>& printers) {
    auto e = devs.Enroll(name, printers);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
    return e.value_or(devices::Enrolled{});
  }
  model::Device device(int64_t id) {
    auto l = st->ListDevices();
    EXPECT_TRUE(l.has_value());
    for (const auto& d : l.value_or(std::vector<model::Device>{}))
      if (d.ID == id) return d;
    ADD_FAILURE() << "no device " << id;
    return {};
  }
  http::Handler handler(SignFunc sign, std::string host = "print.example", int port = 8443) {
    return New(&devs, st.get(), std::move(host), port, kServerID, &guard, std::move(sign));
  }
};

// The handler on the real server over TLS on 127.0.0.1, presenting the
// test authority's certificate for localhost, and a client that trusts
// only that authority.
class TLSServer {
 public:
  TLSServer(http::Handler h, std::shared_ptr<const net::Certificate> cert) {
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->certificates.push_back(std::move(cert));
    cfg->nextProtos = {"http/1.1"};
    cfg->sessionTicketsDisabled = true;
    http::ServerOptions opts;
    opts.tlsConfig = cfg;
    opts.errorLog = [](std::string_view) {};
    // Port 0 lets the system pick a free one. The socket is listening before the thread starts, so
    // a client may connect at once even if ServeTLS has not run yet.
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    addr_ = shared->Addr();
    server_ = std::make_unique<http::Server>(std::move(h), std::move(opts));
    thread_ = std::thread([this, shared] { (void)server_->ServeTLS(shared); });
  }
  // Close makes ServeTLS return, and only then can join finish. Without the join, destroying a
  // running std::thread would end the whole test program.
  ~TLSServer() {
    (void)server_->Close();
    thread_.join();
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    // Takes only the port, the part after the last colon, so an address ending in :50123 is
    // reached as localhost:50123, a name the test certificate carries.
    return "https://localhost:" + addr_.substr(addr_.rfind(':') + 1) + path;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::thread thread_;
};

struct Answer {
  int code = 0;
  http::Header header;
  std::string body;
};

// Gives each test its own store, certificate authority and running server. Requests go through
// get, and the answers to profileOf or to one of the expect methods; slugsOf then reads the
// printers out of a profile.
class EnrollTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PROFILE_CHECKERS();
    ca_ = std::make_unique<testing::TestCA>(w_.dir.path());
    ASSERT_TRUE(ca_->ok());
    start([this] { return std::pair{ca_->chained, true}; });
  }
  // Replaces the server but keeps w_, so devices and codes made earlier still count when a test
  // changes the signer. The old server is stopped before the new one is built.
  void start(SignFunc sign) {
    srv_.reset();
    srv_ = std::make_unique<TLSServer>(w_.handler(std::move(sign)), ca_->chained);
  }
  // One request over a connection of its own.
  Answer get(const std::string& code, const std::string& ua = kIPhone,
             const std::string& method = "GET", const std::string& lang = "") {
    // Only the test root is given as trust anchor, so each request also checks the server's chain
    // through the intermediate. An empty ua sets no User-Agent header here, which makes the case
    // without an agent.
    http::ClientOptions o;
    o.roots = http::TLSRoots::kPEM;
    o.rootsPEM = testing::ReadFile(ca_->rootFile);
    o.timeout = 30s;
    o.userAgent = "";
    http::Client client(o);
    http::Request req;
    req.method = method;
    req.url = srv_->url("/enroll/" + code);
    if (!ua.empty()) req.header.Set("User-Agent", ua);
    if (!lang.empty()) req.header.Set("Accept-Language", lang);
    auto r = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    if (!r) return {};
    Answer a{r->statusCode, r->header, r->ReadBody().value_or("")};
    return a;
  }
  // The profile out of a signed answer, checked against the test root.
  json profileOf(const Answer& a) {
    // For signed answers only: the property list is read from the content the signature covers. An
    // unsigned body goes straight to ReadPlist, as in the test without an authority certificate.
    auto v = testing::VerifyCMS(w_.dir.path(), a.body, ca_->rootFile);
    EXPECT_TRUE(v.ok) << v.output;
    return testing::ReadPlist(w_.dir.path(), v.content);
  }
  void expectInvalid(const Answer& a, std::string_view lang = "en") {
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body, renderPage(lang, InvalidLinkTexts(lang).Text, ""));
  }
  void expectWrongDevice(const Answer& a, std::string_view lang = "en", bool head = false) {
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    const Texts& t = WrongDeviceTexts(lang);
    std::string page = renderPage(lang, t.Text, t.Note);
    EXPECT_EQ(a.body, head ? "" : page);
    if (head) {
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(page.size()));
    }
  }
  std::vector<std::string> slugsOf(const json& profile, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : profile["PayloadContent"][0]["AirPrint"]) {
      std::string path = e["ResourcePath"];
      // rfind from position 0 is a test for a prefix. The host and port below are the defaults of
      // World::handler. A path "/p/K/lab" adds "lab", in the order of the profile.
      EXPECT_EQ(path.rfind("/p/" + key + "/", 0), 0u) << path;
      EXPECT_EQ(e["IPAddress"], "print.example");
      EXPECT_EQ(e["Port"], 8443);
      EXPECT_EQ(e["ForceTLS"], true);
      out.push_back(path.substr(path.rfind('/') + 1));
    }
    return out;
  }
  void TearDown() override {
    // Stops the request threads first, so that no line is written while the records are read.
    srv_.reset();
    // Neither a device key nor a code is ever written to the log.
    for (const auto& r : log_->Records())
      for (const std::string* s : {&w_.front.key, &w_.front.code, &w_.plain.key, &w_.plain.code})
        for (const auto& a : r.attrs)
          EXPECT_EQ(a.value.text().find(*s), std::string::npos) << r.msg;
  }

  // log_ must exist before any server is started, because New takes the default logger at that
  // moment. srv_ is last and goes first, since its handler points into w_.
  testutil::LogCapture log_;
  World w_;
  std::unique_ptr<testing::TestCA> ca_;
  std::unique_ptr<TLSServer> srv_;
};

TEST_F(EnrollTLS, PhoneGetsItsSignedProfileOnce) {
  Answer a = get(w_.front.code);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/x-apple-aspen-config");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"tarnwick.mobileconfig\"");
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  json p = profileOf(a);
  EXPECT_EQ(slugsOf(p, w_.front.key), (std::vector<std::string>{"office", "lab"}));
  EXPECT_EQ(p["PayloadDisplayName"], "Tarnwick \u2013 " + w_.frontName);
  EXPECT_EQ(p["PayloadIdentifier"],
            "tarnwick." + std::string(kServerID) + "." + std::to_string(w_.front.id));
  // The administrator named it: no automatic name.
  EXPECT_EQ(w_.device(w_.front.id).ReportedName, "");
  EXPECT_EQ(w_.guard.Size(), 0u);

  expectInvalid(get(w_.front.code));
  EXPECT_EQ(log_->With("enroll: bad code").size(), 1u);
  EXPECT_EQ(w_.guard.Size(), 0u) << "a used code is no guess: it counts nothing";

  // A device limited to some printers gets only those that are enabled and
  // still exist, and the name its agent gives.
  Answer b = get(w_.plain.code);
  ASSERT_EQ(b.code, 200);
  EXPECT_EQ(slugsOf(profileOf(b), w_.plain.key), (std::vector<std::string>{"lab"}));
  EXPECT_EQ(w_.device(w_.plain.id).ReportedName, "iPhone \u00B7 iOS 17.4");
  EXPECT_EQ(w_.guard.Size(), 0u) << "a good code clears the client's record";
}

TEST_F(EnrollTLS, OtherClientsGetThePageAndTheCodeStays) {
  struct Case {
    std::string name, ua, method, lang, want;
  };
  // Each case uses the code of front, so one that spent it would break the next step: the phone at
  // the end must still get its profile. The bot case carries the whole iPhone agent and is caught
  // by isPreviewBot alone; the de-DE case falls back to English.
  const std::vector<Case> cases = {
      {"desktop browser", kDesktop, "GET", "", "en"},
      {"Android", "Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/124.0 Mobile", "GET",
       "tr-TR,tr;q=0.9,en;q=0.8", "tr"},
      {"preview bot posing as an iPhone", std::string(kIPhone) + " Twitterbot/1.0", "GET", "ar-EG",
       "ar"},
      {"link preview", "WhatsApp/2.23.20.0", "GET", "", "en"},
      {"HEAD from the iPhone", kIPhone, "HEAD", "", "en"},
      {"no agent at all", "", "GET", "de-DE", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectWrongDevice(get(w_.front.code, c.ua, c.method, c.lang), c.want, c.method == "HEAD");
  }
  EXPECT_TRUE(log_->With("enroll: bad code").empty());
  Answer a = get(w_.front.code);
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(slugsOf(profileOf(a), w_.front.key).size(), 2u);
}

TEST_F(EnrollTLS, BadCodesAllGetTheSamePage) {
  ASSERT_EQ(get(w_.plain.code).code, 200);  // now used
  auto revoked = w_.enroll("revoked", {});
  ASSERT_TRUE(w_.st->RevokeDevice(revoked.id, w_.clock.Now()));
  auto expired = w_.enroll("late", {});
  // A second past the day a code lasts. This ages the code of front too, which is why the clock is
  // turned back before the last request.
  w_.clock.Advance(24h + 1s);
  struct Case {
    std::string name, code;
  };
  const std::vector<Case> cases = {
      {"unknown", devices::NewSecret().text},
      {"used", w_.plain.code},
      {"revoked", revoked.code},
      {"expired", expired.code},
      {"too short", w_.front.code.substr(0, 42)},
      {"garbage", "%00%ff%3Cscript%3E"},
      {"not base64url", "!!!!%20~~~~"},
      {"very long", std::string(6000, 'A')},
  };
  // All of these come from one client address, so the lockout counts along. At most six of the
  // requests, with the one below, are codes nobody has; ten would block the client and make the
  // last request fail as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInvalid(get(c.code));
  }
  expectInvalid(get(devices::NewSecret().text, kIPhone, "GET", "ar;q=0.9, tr;q=0.8"), "ar");
  // One line for them all: the rest are counted into the next line a minute on.
  EXPECT_EQ(log_->With("enroll: bad code").size(), 1u);
  // The expired link stays dead; an unexpired one still works.
  w_.clock.Advance(-(24h + 1s));
  ASSERT_EQ(get(w_.front.code).code, 200);
}

TEST_F(EnrollTLS, PhonesRacingWithOneCodeGetOneProfile) {
  constexpr int kPhones = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<Answer> answers(kPhones);
  std::atomic<int> ready{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; i++) {
    phones.emplace_back([&, i] {
      // Each thread counts itself in and spins until all eight are here, so the requests leave
      // nearly together. Without it the first could finish before the last thread exists, and
      // nothing would race.
      ready++;
      while (ready < kPhones) std::this_thread::yield();
      answers[static_cast<size_t>(i)] = get(w_.front.code);
    });
  }
  for (auto& t : phones) t.join();
  int profiles = 0;
  for (const Answer& a : answers) {
    if (a.code == 200) {
      profiles++;
      // Checked after the joins, on the test thread alone, because the checkers work in the one
      // directory of the World.
      EXPECT_EQ(slugsOf(profileOf(a), w_.front.key).size(), 2u);
    } else {
      expectInvalid(a);
    }
  }
  EXPECT_EQ(profiles, 1);
}

TEST_F(EnrollTLS, WithoutAnAuthorityCertificateTheProfileIsServedUnsigned) {
  struct Case {
    std::string name;
    SignFunc sign;
    std::string warning;
  };
  // The leaf of the second root followed by an intermediate that did not sign it. The key fits the
  // leaf, so loading passes and only Sign finds the break.
  auto broken = ca_->load(ca_->otherPEM + ca_->interPEM, "other");
  const std::vector<Case> cases = {
      {"only a self-signed certificate",
       [] {
         return std::pair{std::shared_ptr<const net::Certificate>(), false};
       },
       "enroll: no real certificate yet; serving an unsigned profile"},
      {"a chain that does not hang together",
       [broken] {
         return std::pair{broken, true};
       },
       "enroll: signing profile failed; serving it unsigned"},
      {"no signer at all", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.sign);
    auto e = w_.enroll("", {});
    // The log runs on across the cases, so only records from this index on belong to this one.
    size_t before = log_->Records().size();
    Answer a = get(e.code);
    ASSERT_EQ(a.code, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/x-apple-aspen-config");
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
    json p = testing::ReadPlist(w_.dir.path(), a.body);
    EXPECT_EQ(slugsOf(p, e.key).size(), 2u);
    std::vector<std::string> warnings;
    auto records = log_->Records();
    for (size_t i = before; i < records.size(); i++)
      if (records[i].level == base::log::Level::kWarn) warnings.push_back(records[i].msg);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
      // Relies on the warning being the last record, as nothing after signing logs when the answer
      // goes out.
      EXPECT_EQ(records.back().Get("device"), std::to_string(e.id));
    }
  }
}

TEST_F(EnrollTLS, DeviceWithoutEnabledPrintersKeepsItsCode) {
  auto only = w_.enroll("Only off", {w_.off.ID});
  expectInvalid(get(only.code));
  auto kept = log_->With("enroll: device has no enabled printer, code kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Get("device"), std::to_string(only.id));
  EXPECT_EQ(w_.guard.Size(), 0u) << "not the client's fault";

  model::Printer on = w_.off;
  // A copy of off with the same ID and slug, so the update enables the printer the device was
  // given.
  on.Enabled = true;
  ASSERT_TRUE(w_.st->UpsertPrinter(on));
  Answer a = get(only.code);
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(slugsOf(profileOf(a), only.key), (std::vector<std::string>{"off"}));
}

// In process: the client's address decides the lockout.
struct Call {
  int code;
  std::string body;
};
Call call(const http::Handler& h, const std::string& code, const std::string& remote,
          const std::string& ua = kIPhone, const std::string& method = "GET") {
  // Skips network and TLS to set remoteAddr freely; over loopback every request would come from
  // the same address.
  http::ServerRequest r = http::NewTestRequest(method, "/enroll/" + code, "");
  r.remoteAddr = remote;
  r.header.Set("User-Agent", ua);
  http::ResponseRecorder w;
  h(w, r);
  return {w.Code(), w.Body()};
}

TEST(EnrollLockout, FloodOfWrongCodesBlocksTheClient) {
  testutil::LogCapture log;
  World w;
  http::Handler h = w.handler(nullptr);
  // The first two differ only in their port, which ClientKey leaves out, so a block on one holds
  // for both. The third is another client.
  const std::string flooder = "192.0.2.7:40000", neighbour = "192.0.2.7:40001",
                    other = "198.51.100.1:5000";
  std::string invalid = renderPage("en", InvalidLinkTexts("en").Text, "");
  // Ten fresh secrets that no enrollment has, each one a guess to refuseCode. Together they are
  // enough to block the client.
  for (int i = 0; i < 10; i++) EXPECT_EQ(call(h, devices::NewSecret().text, flooder).code, 404);

  // Blocked: even a good code, a desktop browser and HEAD get the 404 page,
  // and the code is not looked at.
  for (const auto& [ua, method] : {std::pair{std::string(kIPhone), std::string("GET")},
                                   std::pair{std::string(kDesktop), std::string("GET")},
                                   std::pair{std::string(kIPhone), std::string("HEAD")}}) {
    SCOPED_TRACE(ua + " " + method);
    Call c = call(h, w.front.code, neighbour, ua, method);
    EXPECT_EQ(c.code, 404);
    // HEAD has a body here as well, because the recorder keeps what the handler writes; the real
    // server drops it.
    EXPECT_EQ(c.body, invalid);
  }
  // Each warning once a minute at most, whatever the flood.
  auto blocked = log->With("enroll: blocked client refused");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Get("client"), devices::ClientKey(flooder));
  EXPECT_EQ(log->With("enroll: bad code").size(), 1u);

  // Another client is not held up, and the code still works after the block.
  EXPECT_EQ(call(h, w.plain.code, other).code, 200);
  // Longer than the block, but far within the day the code of front lasts.
  w.clock.Advance(16min);
  EXPECT_EQ(call(h, w.front.code, flooder).code, 200);
}

TEST(EnrollLockout, CodesThatOnceWereValidNeverBlockTheClient) {
  testutil::LogCapture log;
  World w;
  http::Handler h = w.handler(nullptr);
  const std::string shop = "192.0.2.9:1000";
  ASSERT_EQ(call(h, w.plain.code, shop).code, 200);  // used from now on
  auto revoked = w.enroll("revoked", {});
  ASSERT_TRUE(w.st->RevokeDevice(revoked.id, w.clock.Now()));
  auto late = w.enroll("late", {});
  w.clock.Advance(24h + 1s);
  // Enrolled after the clock moved, so this code alone is still in its day.
  auto fresh = w.enroll("fresh", {});
  // A phone that opens its old link again and again, as a shop's phones do.
  for (const auto& [name, code] :
       {std::pair{"used", w.plain.code}, std::pair{"revoked", revoked.code},
        std::pair{"expired", late.code}}) {
    SCOPED_TRACE(name);
    // With three codes this makes 150 refusals, where ten guesses would have blocked the client.
    // ErrDenied without ErrUnknown is what keeps them from being counted.
    for (int i = 0; i < 50; i++) ASSERT_EQ(call(h, code, shop).code, 404);
  }
  EXPECT_EQ(w.guard.Size(), 0u);
  EXPECT_EQ(call(h, fresh.code, shop).code, 200) << "another phone of the shop enrolls";
  EXPECT_TRUE(log->With("enroll: blocked client refused").empty());
}

TEST(EnrollLockout, FailuresOfTheSharedGuardCount) {
  World w;
  http::Handler h = w.handler(nullptr);
  // What the print service records for wrong device keys blocks here too.
  for (int i = 0; i < 10; i++) w.guard.Fail(devices::ClientKey("203.0.113.9:1"));
  // The failures were recorded for port 1 and this call comes from port 2: the lockout goes by
  // address. The next address up is not touched.
  EXPECT_EQ(call(h, w.front.code, "203.0.113.9:2").code, 404);
  EXPECT_EQ(call(h, w.front.code, "203.0.113.10:2").code, 200);
}

TEST(EnrollStoreFailure, LookupErrorKeepsTheCodeAndCountsNothing) {
  testutil::LogCapture log;
  World w;
  http::Handler h = w.handler(nullptr);
  // With the store closed, Pending fails with an error that is not ErrDenied, so serve takes the
  // branch that logs and skips the guard.
  ASSERT_TRUE(w.st->Close());
  Call c = call(h, w.front.code, "192.0.2.1:1");
  EXPECT_EQ(c.code, 404);
  EXPECT_EQ(c.body, renderPage("en", InvalidLinkTexts("en").Text, ""));
  auto failed = log->With("enroll: look up code failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Get("err"), "");
  EXPECT_EQ(w.guard.Size(), 0u);
}

TEST(EnrollPage, LanguagesAndDirection) {
  struct Case {
    std::string lang, dir;
  };
  for (const Case& c : {Case{"en", "ltr"}, Case{"ar", "rtl"}, Case{"tr", "ltr"}}) {
    SCOPED_TRACE(c.lang);
    const Texts& t = WrongDeviceTexts(c.lang);
    std::string page = renderPage(c.lang, t.Text, t.Note);
    EXPECT_NE(page.find("<html lang=\"" + c.lang + "\" dir=\"" + c.dir + "\">"), std::string::npos)
        << page;
    // Escapes the expected text as the page does, for apostrophes only. Each replacement is five
    // characters long, and the step of 5 jumps over it: an apostrophe at 6 in "iPhone'unuzdan"
    // makes the search go on at 11.
    auto esc = [](std::string s) {
      for (size_t at = 0; (at = s.find('\'', at)) != std::string::npos; at += 5)
        s.replace(at, 1, "&#39;");
      return s;
    };
    EXPECT_NE(page.find("<p class=\"lead\">" + esc(t.Text) + "</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p class=\"note\">" + esc(t.Note) + "</p>"), std::string::npos);
    std::string invalid = renderPage(c.lang, InvalidLinkTexts(c.lang).Text, "");
    EXPECT_EQ(invalid.find("class=\"note\""), std::string::npos);
    EXPECT_NE(invalid.find("<title>Tarnwick</title>"), std::string::npos);
  }
  // The Turkish apostrophes are escaped as text.
  EXPECT_NE(renderPage("tr", "iPhone'unuzdan <b>", "").find("iPhone&#39;unuzdan &lt;b&gt;"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::web::enroll
