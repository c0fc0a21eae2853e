/*
 * Pins the public pages' shared constants and the exact text of the frame round them. The first
 * test looks for chosen pieces of the style sheet and icon links; the second compares a whole
 * rendered page, then checks a page made from the default frame.
 */
#include "internal/web/enroll/public_page.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::web::enroll {
namespace {

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(PublicPageTest, StyleCarriesTheSharedLook) {
  std::string css(PublicCSS());
  // These are samples of fonts, colours, card and Arabic type, matched letter for letter, so even
  // a space added inside one of these rules fails the test.
  for (std::string_view part :
       {"/static/PlusJakartaSans-VF.woff2", "/static/ScheherazadeNew-Regular.woff2",
        "/static/ScheherazadeNew-Bold.woff2", "font-display:swap", "font-weight:200 800", "#F5F6F4",
        "#111418", "#E6E8E3", "max-width:400px", "border-radius:16px",
        ".pill.ok{color:#156F31;background:#E7F4EA}",
        ".pill.busy{color:#8A5A00;background:#FDF3DC}",
        "html[lang=\"ar\"] body{font-size:19px;line-height:1.8}", "box-sizing:border-box",
        "text-size-adjust:100%"}) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(has(css, part));
  }
  std::string head(PublicHead());
  for (std::string_view part : {"href=\"/static/tarnwick-favicon.svg\" type=\"image/svg+xml\"",
                                "href=\"/static/favicon-32.png\" sizes=\"32x32\"",
                                "rel=\"apple-touch-icon\" href=\"/static/apple-touch-icon.png\""}) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(has(head, part));
  }
}

TEST(PublicPageTest, FrameHoldsTheHeadTheLogoAndTheContent) {
  PublicFrame f;
  f.Lang = "ar";
  f.Dir = "rtl";
  f.Title = "Tarnwick";
  html::Fragment content;
  // The angle brackets must come out escaped while the Arabic letters between them stay as they
  // are.
  content.Add(html::Element("main").Add(html::Element("p").Attr("class", "lead").Text("<افتح>")));
  const std::string h = RenderPublic(f, content);
  // The head and style are taken from their functions, so their wording can change without
  // touching this text. The rest fixes order and line breaks: html, head, body and main put each
  // child on its own line, p and style do not.
  EXPECT_EQ(h,
            "<!DOCTYPE html>\n<html lang=\"ar\" dir=\"rtl\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"robots\" content=\"noindex\">\n"
            "<meta name=\"theme-color\" content=\"#F5F6F4\">\n<title>Tarnwick</title>\n" +
                std::string(PublicHead()) + "\n<style>" + std::string(PublicCSS()) +
                "</style>\n</head>\n<body>\n<img class=\"logo\" src=\"/static/tarnwick-logo.svg\" "
                "alt=\"Tarnwick\" width=\"168\" height=\"35\">\n<main>\n<p class=\"lead\">"
                "&lt;افتح&gt;</p>\n</main>\n</body>\n</html>\n");
  // The defaults: no language yet, left to right, the shared head and style.
  PublicFrame d;
  const std::string dh = RenderPublic(d, html::Fragment());
  EXPECT_TRUE(has(dh, "<html lang=\"\" dir=\"ltr\">"));
  EXPECT_TRUE(has(dh, "<style>" + std::string(PublicCSS()) + "</style>"));
  // An empty fragment adds no part, so the closing body tag follows the logo directly, with no
  // blank line between.
  EXPECT_TRUE(has(dh, "height=\"35\">\n</body>"));
}

}  // namespace
}  // namespace tarnwick::web::enroll
