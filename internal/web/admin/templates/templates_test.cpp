/*
 * Checks that the admin templates escape outside text, refuse banner links that are no path of the
 * site and give no page without their data. The first test runs the whole site through SiteTest:
 * it puts one hostile string in the relay name, the certificate fields and the posted user name,
 * then reads the login, settings and setup pages in three languages. The other two skip the site's
 * handler and call the template functions on a view filled by hand.
 */
#include "internal/web/admin/templates/templates.h"

#include <gtest/gtest.h>

#include "internal/web/admin/server.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {
namespace {

class TemplatesTest : public SiteTest {};

bool Has(const std::string& s, std::string_view x) { return s.find(x) != std::string::npos; }

// Whatever the language, names and texts from outside reach the page only
// escaped, and an address that is no path of ours never becomes a link.
TEST_F(TemplatesTest, HostileValuesAreEscapedInEveryLanguage) {
  const std::string hostile = R"(<script>alert("x")</script>' onmouseover='x)";
  // Build hands deps_ to New, so the hostile sources must be in place before the site is built
  // again.
  deps_.RelayHost = [&] { return hostile; };
  deps_.TLS = [&] {
    return CertInfo{base::Time(std::chrono::hours(1)), hostile, base::NewError(hostile)};
  };
  Build();
  MakeAdmin();
  for (std::string_view lang : {"ar", "en", "tr"}) {
    SCOPED_TRACE(lang);
    // Each browser sends Accept-Language en, so for ar and tr the html tag checked below must
    // follow this stored setting.
    ASSERT_TRUE(st_->SetSetting("lang", lang));
    auto b = NewBrowser();
    http::Values f;
    f.Set("username", hostile);
    f.Set("password", "x");
    Answer a = b.Post("/login", f, "/login");
    EXPECT_EQ(a.code, 401);
    EXPECT_FALSE(Has(a.body, "<script>"));
    EXPECT_TRUE(
        Has(a.body, "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&#39; onmouseover=&#39;x"))
        << a.body;
    // The settings page shows the relay name, the issuer and the certificate error.
    auto s = SignedIn();
    a = s.Do("GET", "/settings");
    EXPECT_EQ(a.code, 200);
    EXPECT_FALSE(Has(a.body, "<script>"));
    EXPECT_FALSE(Has(a.body, "' onmouseover"));
    EXPECT_TRUE(Has(a.body, "<html lang=\"" + std::string(lang) + "\" dir=\"" +
                                (lang == "ar" ? "rtl" : "ltr") + "\">"));
    // A setup re-render with a hostile user name.
    ASSERT_TRUE(st_->SetSetting("admin_user", ""));
    auto u = NewBrowser();
    http::Values sf;
    sf.Set("lang", std::string(lang));
    sf.Set("username", hostile);
    sf.Set("password", "a long password");
    sf.Set("password2", "a long password");
    a = u.Post("/setup", sf, "/setup");
    EXPECT_EQ(a.code, 400);
    EXPECT_FALSE(Has(a.body, "<script>"));
    // The next language signs in as admin again, which needs the name put back.
    ASSERT_TRUE(st_->SetSetting("admin_user", "admin"));
  }
}

TEST_F(TemplatesTest, BannersShowOnlyWhatTheyCarry) {
  auto texts = Texts::Load();
  ASSERT_TRUE(texts);
  view v;
  v.Lang = "en";
  v.Title = "nav.printers";
  v.Nav = "printers";
  v.LoggedIn = true;
  v.CSRF = "tok";
  v.texts = &*texts;
  // Filled by position: text, dismiss address, danger, link, link text, technical text.
  v.Banners = {{"plain", "", false, "", "", ""},
               {"alarm", "", true, "javascript:alert(1)", "action.back", "listen <tcp>"},
               {"linked", "/x/dismiss", false, "/printers#found", "action.back", ""}};
  std::string doc = templates::layout(v, html::Fragment());
  EXPECT_TRUE(Has(
      doc, "<div class=\"banner\" role=\"status\"><span class=\"banner-text\">plain</span></div>"));
  // A technical text under the words, left to right.
  EXPECT_TRUE(Has(doc,
                  "<div class=\"banner danger\" role=\"alert\"><span "
                  "class=\"banner-text\">alarm<code class=\"tech\" dir=\"ltr\">listen "
                  "&lt;tcp&gt;</code></span></div>"));
  // The alarm banner has a link text too, but its address is no path of the site, so no link at
  // all is written.
  EXPECT_FALSE(Has(doc, "javascript:"));
  EXPECT_TRUE(Has(doc, "<a href=\"/printers#found\">Back</a>"));
  EXPECT_TRUE(Has(doc, "<form method=\"post\" action=\"/x/dismiss\">"));
  EXPECT_TRUE(Has(doc, "<a href=\"/printers\" class=\"on\" aria-current=\"page\">Printers</a>"));
  EXPECT_TRUE(Has(doc, "<title>Printers · Tarnwick</title>"));
  EXPECT_TRUE(Has(doc, "<body class=\"app\">"));
  EXPECT_TRUE(Has(doc, "<meta name=\"theme-color\" content=\"#111418\">"));
}

TEST_F(TemplatesTest, ATemplateWithoutItsDataIsAPlainInternalError) {
  view v;
  // With no texts there are no words to render; each function must return a result that tests
  // false.
  v.texts = nullptr;
  EXPECT_FALSE(templates::login(v));
  EXPECT_FALSE(templates::setup(v));
  EXPECT_FALSE(templates::settings(v));
}

}  // namespace
}  // namespace tarnwick::web::admin
