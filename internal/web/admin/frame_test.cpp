/*
 * Sends requests through a test browser to a site on a test store and checks what comes back:
 * status, headers, body, stored settings and log lines. The cases that need an owner call
 * MakeAdmin before SignedIn, and take a CSRF token from a fetched page before they post. A
 * LogCapture sees what is logged while it lives, so where it is created decides which requests it
 * speaks for. The Texts cases need no site: they compare the embedded catalogues with each other
 * and try the lookup and the placeholder filling on small inputs.
 */
#include <gtest/gtest.h>

#include "internal/web/admin/embedded.h"
#include "internal/web/admin/i18n.h"
#include "internal/web/admin/server.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {
namespace {

using testutil::LogCapture;

class FrameTest : public SiteTest {};

bool Has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }

// Compares the whole message, so rewording a log line in the server means rewording it here.
bool Logged(LogCapture& logs, std::string_view msg) {
  for (const auto& r : logs->Records())
    if (r.msg == msg) return true;
  return false;
}

TEST_F(FrameTest, HealthzAnswersOkWithTheVersion) {
  auto b = NewBrowser();
  // HEAD is held to the same status, headers and recorded body as GET.
  for (std::string_view method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto a = b.Do(method, "/healthz");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.body, R"({"status":"ok","version":"2.2.0"})");
  }
}

TEST_F(FrameTest, HealthzReportsAStoreThatNoLongerAnswers) {
  // Closes the store under a running site, so the health answer has to come from asking the store
  // and not from a state noted at start-up.
  ASSERT_TRUE(st_->Close());
  auto a = NewBrowser().Do("GET", "/healthz");
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.body, "{\"status\":\"store unavailable\"}\n");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
}

TEST_F(FrameTest, OnlyLANClientsAreServed) {
  // The pairs sit on both sides of a range's edge: 172.31 is the last private block and 172.32 is
  // outside, and the shared range that starts at 100.64 ends before 100.128. An IPv4 address
  // written in IPv6 form is judged by the IPv4 address inside it, and a client address that cannot
  // be parsed is refused.
  struct Case {
    std::string remote;
    bool served;
  } cases[] = {
      {"192.168.1.20:5000", true},
      {"[::ffff:192.168.1.20]:5000", true},
      {"100.101.102.103:5000", true},
      {"127.0.0.1:1", true},
      {"[::1]:1", true},
      {"10.1.2.3:1", true},
      {"172.31.0.1:1", true},
      {"169.254.3.4:1", true},
      {"[fd00::5]:1", true},
      {"[fe80::1%eth0]:1", true},
      {"8.8.8.8:5000", false},
      {"172.32.0.1:1", false},
      {"100.128.0.1:1", false},
      {"[2001:db8::1]:1", false},
      {"[::ffff:8.8.8.8]:1", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    LogCapture logs;
    auto b = NewBrowser();
    b.remote = c.remote;
    auto a = b.Do("GET", "/healthz");
    if (c.served) {
      EXPECT_EQ(a.code, 200);
      continue;
    }
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, "403 forbidden\n");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    // The missing header shows that the refusal came before secure, not from a route behind it.
    EXPECT_FALSE(a.header.Has("Content-Security-Policy"));
    EXPECT_TRUE(Logged(logs, "admin: non-LAN client refused"));
  }
}

TEST_F(FrameTest, OnlyLocalHostNamesAreServed) {
  // Case and a closing dot make no difference, a name without dots counts as local, and so do
  // .local and .ts.net names. A missing host is refused like a public one.
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"192.168.1.5:8631", true},    {"[::1]:8631", true},         {"LOCALHOST", true},
      {"printserver", true},         {"printserver.", true},       {"printserver.local", true},
      {"box.tail1234.ts.net", true}, {"print.example.com", false}, {"", false},
      {"evil.com:8631", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LogCapture logs;
    auto a = NewBrowser().Do("GET", "/healthz", "", {{"Host", c.host}});
    EXPECT_EQ(a.code, c.served ? 200 : 403);
    if (!c.served) {
      EXPECT_TRUE(Logged(logs, "admin: request for a non-local host name refused"));
    }
  }
}

// Covers each way an answer can arise: redirect, unknown address, wrong method, page, static file
// and refused post. The last case posts without a token, hence its 403.
TEST_F(FrameTest, EveryAnswerCarriesTheSecurityHeaders) {
  MakeAdmin();
  auto b = SignedIn();
  struct Case {
    std::string method, target;
    int code;
  } cases[] = {
      {"GET", "/", 303},
      {"GET", "/index.html", 404},
      {"POST", "/healthz", 405},
      {"GET", "/settings", 200},
      {"GET", "/login", 200},
      {"GET", "/static/style.css", 200},
      {"GET", "/static/OFL.txt", 200},
      {"POST", "/settings", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = b.Do(c.method, c.target);
    EXPECT_EQ(a.code, c.code);
    // Written out again because kCSP is private to frame.cpp; a change of policy has to be made in
    // both places.
    EXPECT_EQ(a.header.Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
              "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "same-origin");
  }
}

// No MakeAdmin here, so admin_user is empty. auth looks at that before the session and the method,
// which is why a POST to /settings gets the redirect too and not a 403.
TEST_F(FrameTest, BeforeSetupEverythingLeadsToSetup) {
  auto b = NewBrowser();
  for (auto [method, target] : {std::pair{"GET", "/"},
                                {"GET", "/settings"},
                                {"POST", "/settings"},
                                {"GET", "/login"},
                                {"POST", "/login"},
                                {"POST", "/logout"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto a = b.Do(method, target);
    EXPECT_EQ(a.code, 303);
    EXPECT_EQ(a.Location(), "/setup");
  }
}

// An address the site has no page at answers a page of the site's own, in
// its language, with the way back; signed in or not.
TEST_F(FrameTest, AnUnknownAddressAnswersTheSitesOwnPage) {
  MakeAdmin();
  auto stranger = NewBrowser();
  auto owner = SignedIn();
  for (std::string lang : {"en", "tr", "ar"}) {
    // Changed while the site runs: the language is read from the store for each request, so the
    // next answer must already follow it.
    ASSERT_TRUE(st_->SetSetting("lang", lang));
    for (auto* b : {&stranger, &owner}) {
      // One address at the top, one below a path that exists, and one that differs from a real
      // page only in case.
      for (std::string path : {"/nothing", "/printers/1/nothing/here", "/Printers"}) {
        SCOPED_TRACE(lang + " " + path);
        auto a = b->Do("GET", path);
        EXPECT_EQ(a.code, 404);
        EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(Has(a, "<html lang=\"" + lang + "\"")) << a.body;
        EXPECT_TRUE(Has(a, R"(<a class="button secondary" href="/">)")) << a.body;
        if (lang == "en") {
          EXPECT_TRUE(Has(a, "There is no page at this address")) << a.body;
        }
        EXPECT_FALSE(Has(a, "404 page not found"));
      }
    }
  }
}

// The root sends a visitor on to /printers without asking for a session; the gate stands at the
// pages themselves.
TEST_F(FrameTest, WithoutASessionGetGoesToLoginAndPostIsRefusedSilently) {
  MakeAdmin();
  auto b = NewBrowser();
  auto a = b.Do("GET", "/");
  EXPECT_EQ(a.Location(), "/printers");
  a = b.Do("GET", "/settings");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/login");
  // Created only now, so that the empty record list speaks of the refused POST alone.
  LogCapture logs;
  a = b.Do("POST", "/settings", "lang=en");
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(a.body, "403 forbidden\n");
  EXPECT_TRUE(logs->Records().empty());
}

TEST_F(FrameTest, SignedInPostsNeedTheSessionsCSRFToken) {
  MakeAdmin();
  auto b = SignedIn();
  std::string token = Browser::CSRF(b.Do("GET", "/settings").body);
  // Stops here if no token was found, since the cases below would otherwise be refused for the
  // wrong reason.
  ASSERT_EQ(token.size(), 43u);
  // The wrong token has the right length, so it must fail by its value. The last three cases carry
  // the true token and a complete form, which leaves the Origin or Referer header as the only
  // ground for refusal.
  struct Case {
    std::string name, body;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"no token", "access_mode=relay", {}},
      {"wrong token", "access_mode=relay&csrf=" + std::string(43, 'A'), {}},
      {"pre-session token", "access_mode=relay&csrf=" + b.cookies["tw_pre"], {}},
      {"foreign origin",
       "access_mode=relay&relay_host=r.example.net&relay_token=t&csrf=" + token,
       {{"Origin", "http://evil.example"}}},
      {"null origin",
       "access_mode=relay&relay_host=r.example.net&relay_token=t&csrf=" + token,
       {{"Origin", "null"}}},
      {"foreign referer",
       "access_mode=relay&relay_host=r.example.net&relay_token=t&csrf=" + token,
       {{"Referer", "http://10.0.0.9:8631/x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto a = b.Do("POST", "/settings/access", c.body, c.headers);
    EXPECT_EQ(a.code, 403);
    EXPECT_TRUE(Logged(logs, "admin: CSRF check failed"));
  }
  // None of the six refused posts may have stored anything.
  EXPECT_EQ(Setting("access_mode"), "");
  // The same form as in the refused cases, now with the site's own origin, goes through. This
  // proves that the form itself was not at fault above.
  auto a = b.Do("POST", "/settings/access",
                "access_mode=relay&relay_host=r.example.net&relay_token=t&csrf=" + token,
                {{"Origin", "http://192.168.1.5:8631"}});
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(Setting("access_mode"), "relay");
}

// The padding alone is 1,048,576 bytes, so the fields before it push the body over the limit. The
// correct token stands first and must still not help: a form that was cut short is not accepted.
TEST_F(FrameTest, ABodyOverOneMebibyteNeverReachesAPage) {
  MakeAdmin();
  auto b = SignedIn();
  std::string token = Browser::CSRF(b.Do("GET", "/settings").body);
  std::string body =
      "csrf=" + token +
      "&access_mode=relay&relay_host=r.example.net&relay_token=t&pad=" + std::string(1 << 20, 'x');
  auto a = b.Do("POST", "/settings/access", body);
  EXPECT_EQ(a.code, 403);
  EXPECT_TRUE(a.tooLarge);
  EXPECT_EQ(Setting("access_mode"), "");
  // Just under the limit the same post goes through.
  body = "csrf=" + token + "&access_mode=relay&relay_host=r.example.net&relay_token=t&pad=" +
         std::string((1 << 20) - 200, 'x');
  // The padding leaves 200 bytes free and the other fields take 110 with a token of 43 characters,
  // so this body ends 90 bytes below the limit.
  a = b.Do("POST", "/settings/access", body);
  EXPECT_EQ(a.code, 303);
}

// Uses /setup because it answers with a page while no administrator and no stored language exist,
// so the request alone decides. The last case shows that an unknown ?lang= is passed over in
// favour of the header.
TEST_F(FrameTest, TheLanguageOfARequest) {
  struct Case {
    std::string accept, query, want;
  } cases[] = {
      {"tr-TR,tr;q=0.9,en;q=0.8", "", "tr"}, {"de-DE,fr", "", "ar"},   {"", "", "ar"},
      {"de, EN-gb;q=0.5", "", "en"},         {"tr", "?lang=en", "en"}, {"tr", "?lang=xx", "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept + c.query);
    auto b = NewBrowser();
    b.lang = c.accept;
    auto a = b.Do("GET", "/setup" + c.query);
    EXPECT_NE(a.body.find("<html lang=\"" + c.want + "\""), std::string::npos)
        << a.body.substr(0, 200);
  }
}

// The browser asks for Arabic, first by header and then by ?lang=, and the stored Turkish must win
// both times.
TEST_F(FrameTest, TheSiteLanguageWinsOnSignedInPages) {
  MakeAdmin();
  ASSERT_TRUE(st_->SetSetting("lang", "tr"));
  auto b = SignedIn();
  b.lang = "ar";
  auto a = b.Do("GET", "/settings");
  EXPECT_NE(a.body.find("<html lang=\"tr\" dir=\"ltr\">"), std::string::npos);
  a = b.Do("GET", "/settings?lang=ar");
  EXPECT_NE(a.body.find("<html lang=\"tr\""), std::string::npos);
}

TEST_F(FrameTest, TheStyleSheetAndTheBrandAssets) {
  auto b = NewBrowser();
  auto a = b.Do("GET", "/static/style.css");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(a.header.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(a.header.Has("Last-Modified"));
  EXPECT_EQ(a.body, std::string(*EmbeddedFile("static/style.css")));
  // Both ends of a byte range are included, so 0-9 is ten bytes.
  a = b.Do("GET", "/static/style.css", "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(a.code, 206);
  EXPECT_EQ(a.body.size(), 10u);
  // The admin side serves every brand asset, also those the public side hides.
  EXPECT_EQ(b.Do("GET", "/static/icon-512.png").code, 200);
  EXPECT_EQ(b.Do("GET", "/static/tarnwick-logo-dark.svg").code, 200);
}

TEST(Texts, EveryLanguageHasTheSameKeysAndPlaceholders) {
  auto t = Texts::Load();
  ASSERT_TRUE(t) << t.error().Text();
  const Catalog* en = t->Table("en");
  ASSERT_NE(en, nullptr);
  // Maps each argument's position to its verb, so that order in the sentence does not matter: "%d
  // of %d" and "%[2]d kopyanın %[1]d tanesi" both give {0: d, 1: d}.
  auto verbs = [](const std::string& s) {
    // The kinds of placeholder a text fills, in argument order.
    std::map<int, char> out;
    int next = 0;
    for (size_t i = 0; i + 1 < s.size(); i++) {
      if (s[i] != '%') continue;
      size_t j = i + 1;
      if (s[j] == '%') {
        i = j;
        continue;
      }
      int arg = next;
      if (s[j] == '[') {
        size_t close = s.find(']', j);
        arg = std::stoi(s.substr(j + 1, close - j - 1)) - 1;
        j = close + 1;
      }
      out[arg] = s[j];
      // An unindexed verb continues after the last one used, even after an explicit index. Sprintf
      // counts in the same way, and the two must stay in step.
      next = arg + 1;
      i = j;
    }
    return out;
  };
  for (std::string_view code : {"ar", "tr"}) {
    SCOPED_TRACE(code);
    const Catalog* c = t->Table(code);
    ASSERT_NE(c, nullptr);
    for (const auto& [k, v] : *en) {
      SCOPED_TRACE(k);
      auto it = c->find(k);
      // Has to be an ASSERT: the lines below read through the iterator.
      ASSERT_NE(it, c->end()) << "missing";
      EXPECT_FALSE(it->second.empty());
      EXPECT_EQ(verbs(it->second), verbs(v));
    }
    // The loop above finds keys missing from the translation; this one finds keys that English
    // lacks.
    for (const auto& [k, v] : *c) EXPECT_TRUE(en->contains(k)) << k << " only in " << code;
  }
}

// A button or heading that shares its words with one of another meaning
// misleads: two keys may read alike in a language only where they read
// alike in English too.
TEST(Texts, KeysOfDifferentMeaningHaveDifferentWords) {
  auto t = Texts::Load();
  ASSERT_TRUE(t) << t.error().Text();
  const Catalog* en = t->Table("en");
  ASSERT_NE(en, nullptr);
  for (std::string_view code : kLangCodes) {
    SCOPED_TRACE(code);
    const Catalog* c = t->Table(code);
    ASSERT_NE(c, nullptr);
    std::map<std::string, std::string> firstKey;  // text -> the first key with it
    for (const auto& [k, v] : *c) {
      // emplace keeps the first key that had the text. When a later key has the same text, fresh
      // is false and it still points to the first, so the two keys' English texts can be compared.
      auto [it, fresh] = firstKey.emplace(v, k);
      if (fresh) continue;
      EXPECT_EQ(en->at(it->second), en->at(k))
          << it->second << " and " << k << " both read \"" << v << "\"";
    }
  }
}

// Addresses and examples inside Arabic sentences are runs of their own, so
// that "https://" does not come out as "//:https" right to left.
TEST(Texts, ArabicTextsIsolateTheirAddresses) {
  auto t = Texts::Load();
  ASSERT_TRUE(t);
  for (std::string_view key : {"err.host", "err.uri", "err.usb_ipp", "err.url",
                               "settings.host_hint", "why.printer.tls", "why.printer.tls_nojob"}) {
    SCOPED_TRACE(key);
    std::string ar = t->T("ar", key);
    for (std::string_view scheme : {"https://", "ipp://", "ipps://", "print.example.com"}) {
      // Goes on one byte after each hit, so every occurrence in the text is checked, not just the
      // first.
      for (size_t at = ar.find(scheme); at != std::string::npos; at = ar.find(scheme, at + 1)) {
        // U+2066 opens a left-to-right isolate and U+2069 closes one. The address is inside when
        // the nearest opener before it comes after the nearest closer: opener at 10, closer at 30
        // and address at 40 is outside, since 30 is greater than 10.
        size_t open = ar.rfind("\u2066", at), close = ar.rfind("\u2069", at);
        EXPECT_TRUE(open != std::string::npos && (close == std::string::npos || close < open))
            << scheme << " outside an isolate in " << ar;
      }
    }
  }
}

// The arguments go in the same order for both languages; the Turkish text itself must swap them
// with explicit indexes.
TEST(Texts, TheTurkishPartialCopiesTextNamesTheTotalFirst) {
  auto t = Texts::Load();
  ASSERT_TRUE(t);
  std::vector<FmtArg> args = {std::string("2"), std::string("5")};
  std::string en = Sprintf(t->T("en", "err.partial"), args);
  std::string tr = Sprintf(t->T("tr", "err.partial"), args);
  EXPECT_LT(en.find('2'), en.find('5')) << en;
  EXPECT_GT(tr.find('2'), tr.find('5')) << tr;
}

TEST(Texts, FallBackToEnglishThenToTheKey) {
  auto t = Texts::FromJSON({{"en", R"({"a":"A en","b":"B en"})"}, {"ar", R"({"a":"A ar"})"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->T("ar", "a"), "A ar");
  EXPECT_EQ(t->T("ar", "b"), "B en");
  EXPECT_EQ(t->T("xx", "a"), "A en");
  // Starts after the lookups that succeed, so the single record belongs to the missing key. It
  // names the language asked for, not the English fallback.
  LogCapture logs;
  EXPECT_EQ(t->T("ar", "nope"), "nope");
  ASSERT_EQ(logs->Records().size(), 1u);
  EXPECT_EQ(logs->Records()[0].msg, "admin: missing translation");
  EXPECT_EQ(logs->Records()[0].Get("key"), "nope");
  EXPECT_EQ(logs->Records()[0].Get("lang"), "ar");
}

TEST(Texts, AFileThatDoesNotDecodeStopsStartUp) {
  // JSON cut off in the middle. Only the prefix with the file name is compared below, because the
  // rest is the decoder's wording.
  auto t = Texts::FromJSON({{"tr", "{\"a\":"}});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Text().starts_with("i18n/tr.json: ")) << t.error().Text();
}

// A fault in a text shows inside the result and never throws. In "%[1]s %s" the second verb takes
// argument 2, the one after the explicit index.
TEST(Texts, PlaceholdersWithExplicitArgumentIndexes) {
  struct Case {
    std::string text;
    std::vector<FmtArg> args;
    std::string want;
  } cases[] = {
      {"%d of %d copies", {int64_t{2}, int64_t{5}}, "2 of 5 copies"},
      {"%[2]d kopyanın %[1]d tanesi", {int64_t{2}, int64_t{5}}, "5 kopyanın 2 tanesi"},
      {"\u200f%s: ZPL", {std::string("Zebra <1>")}, "\u200fZebra <1>: ZPL"},
      {"100%% %s", {std::string("x")}, "100% x"},
      {"%s and %s", {std::string("x")}, "x and %!s(MISSING)"},
      {"%[3]s", {std::string("x")}, "%!s(MISSING)"},
      {"%d", {std::string("x")}, "%!d(string=x)"},
      {"%[1]s %s", {std::string("a"), std::string("b")}, "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Sprintf(c.text, c.args), c.want);
  }
}

// Other times are printed in the local time zone, so their text would depend on the machine.
TEST(FmtTime, TheZeroTimeIsADash) { EXPECT_EQ(fmtTime(base::Time{}), "—"); }

}  // namespace
}  // namespace tarnwick::web::admin
