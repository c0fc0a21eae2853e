/*
 * Renders the printer information page with RenderInfo and looks for exact pieces of markup in the
 * resulting HTML. The tests cover the three languages with their directions, the escaping of the
 * plain text fields, and a page whose name is left unset. Since the pieces are compared byte for
 * byte, a change in attribute order or in the form of an escape fails here even if a browser would
 * show the same page.
 */
#include "internal/ippserver/printer_page.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/web/enroll/public_page.h"

namespace tarnwick::ippserver {

using web::enroll::PublicCSS;
using web::enroll::PublicHead;
namespace {

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(InfoPageTest, RendersEachLanguageWithItsDirection) {
  struct Case {
    std::string lang, dir, status, cls, powered;
  } cases[] = {
      {"en", "ltr", "Ready", "ok", "Powered by"},
      {"ar", "rtl", "عم تطبع", "busy", "مشغّلة بواسطة"},
      {"tr", "ltr", "Hazır", "ok", "Destekleyen:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    InfoPage p;
    p.Lang = c.lang;
    p.Dir = c.dir;
    p.Name = "Front Desk";
    p.Status = c.status;
    p.StatusClass = c.cls;
    p.Powered = c.powered;
    p.Version = "2.2.0";
    auto page = RenderInfo(p);
    ASSERT_TRUE(page);
    const std::string& h = *page;
    EXPECT_TRUE(h.starts_with("<!DOCTYPE html>\n"));
    EXPECT_TRUE(has(h, "<html lang=\"" + c.lang + "\" dir=\"" + c.dir + "\">"));
    EXPECT_TRUE(has(h, "<meta charset=\"utf-8\">"));
    EXPECT_TRUE(has(h, "<meta name=\"robots\" content=\"noindex\">"));
    EXPECT_TRUE(has(h, "<meta name=\"theme-color\" content=\"#F5F6F4\">"));
    EXPECT_TRUE(has(h, "<title>Front Desk \u00B7 Tarnwick</title>"));
    EXPECT_TRUE(has(h, "<h1>Front Desk</h1>"));
    EXPECT_TRUE(has(h, "<p class=\"pill " + c.cls + "\">" + c.status + "</p>"));
    // The product and version keep dir="ltr" in all three cases, also where the page itself is
    // rtl.
    EXPECT_TRUE(
        has(h, "<p class=\"foot\">" + c.powered + " <b dir=\"ltr\">Tarnwick 2.2.0</b></p>"));
    EXPECT_TRUE(
        has(h, "src=\"/static/tarnwick-logo.svg\" alt=\"Tarnwick\" width=\"168\" height=\"35\""));
    // The shared head links and style sheet are in by default.
    EXPECT_TRUE(has(h, PublicHead()));
    EXPECT_TRUE(has(h, "<style>" + std::string(PublicCSS()) + "</style>"));
  }
}

TEST(InfoPageTest, EscapesEveryTextButHeadAndStyle) {
  InfoPage p;
  p.Name = "<script>alert('x')</script> & \"Co\"";
  p.Status = "<b>";
  // The quote would end the class attribute and start a new one. Escaped as &#34; it stays inside
  // the class value, as the check below shows.
  p.StatusClass = "ok\" onclick=\"x";
  p.Powered = "a&b";
  p.Version = "<v>";
  p.Lang = "en\"><x";
  // Head and CSS are the two fields written unchanged, so their angle brackets and quotes must
  // come out as they went in.
  p.Head = "<link rel=\"x\">";
  p.CSS = "p>b{color:red}";
  auto page = RenderInfo(p);
  ASSERT_TRUE(page);
  const std::string& h = *page;
  EXPECT_FALSE(has(h, "<script>"));
  EXPECT_TRUE(
      has(h, "<h1>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;Co&#34;</h1>"));
  EXPECT_TRUE(has(h, "<title>&lt;script&gt;"));
  EXPECT_TRUE(has(h, "class=\"pill ok&#34; onclick=&#34;x\">&lt;b&gt;</p>"));
  EXPECT_TRUE(has(h, "a&amp;b <b dir=\"ltr\">Tarnwick &lt;v&gt;</b>"));
  EXPECT_TRUE(has(h, "lang=\"en&#34;&gt;&lt;x\""));
  EXPECT_TRUE(has(h, "<link rel=\"x\">"));
  EXPECT_TRUE(has(h, "<style>p>b{color:red}</style>"));
}

TEST(InfoPageTest, EmptyNameStillMakesAPage) {
  InfoPage p;
  p.Status = "Ready";
  p.StatusClass = "ok";
  auto page = RenderInfo(p);
  ASSERT_TRUE(page);
  // The separator is kept without a name before it, so the title starts with a space.
  EXPECT_TRUE(has(*page, "<title> \u00B7 Tarnwick</title>"));
  EXPECT_TRUE(has(*page, "<h1></h1>"));
  // Lang and Dir were not set, so these are the defaults of InfoPage.
  EXPECT_TRUE(has(*page, "lang=\"en\" dir=\"ltr\""));
}

}  // namespace
}  // namespace tarnwick::ippserver
