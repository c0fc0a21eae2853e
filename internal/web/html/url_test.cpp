/*
 * Checks which strings may become a URL and what each way of making one writes. The tables for
 * ParsePath and HTTPS list accepted and refused input side by side, and also fix the error text.
 * The tests for Path, PNG and Anchor compare the encoded result, and filled paths are fed back to
 * ParsePath so that the compile-time and run-time rules are held together.
 */
#include "internal/web/html/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarnwick::web::html {
namespace {

struct URLCase {
  std::string_view in;
  bool ok;
};

TEST(URLTest, ParsePathTakesOnlyPathsOfOurs) {
  // Refusals come from two rules. "//" and "/\" fail on the second character, while
  // "/\t/evil.example" passes that test and fails in urlByteOK, because a tab is below 0x21. The
  // NUL row gives its length 4, or the literal would end at "/a" and be accepted.
  const URLCase cases[] = {
      {"/", true},
      {"/printers", true},
      {"/printers/12/probe", true},
      {"/setup?lang=ar", true},
      {"/printers#found", true},
      {"/settings?saved=1&x=%20#updates", true},
      {"/static/OFL.txt", true},
      {"", false},
      {"printers", false},  // relative: depends on the page it is on
      {"./x", false},
      {"//evil.example/", false},   // another host
      {"/\\evil.example/", false},  // read as //evil.example by browsers
      {"/a\\b", false},
      {"/\t/evil.example", false},  // browsers drop the tab: //evil.example
      {"/\n/evil.example", false},
      {"/a b", false},
      {"/a\"onclick=\"x", false},
      {"/a'b", false},
      {"/<script>", false},
      {"/a`b", false},
      {std::string_view("/a\0b", 4), false},
      {"/caf\xC3\xA9", false},  // non-ASCII must come percent-encoded
      {"/a\x7F", false},
      {"javascript:alert(1)", false},
      {"JAVASCRIPT:alert(1)", false},
      {" javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"https://example.com/", false},
      {"http://192.168.1.20/", false},
      {"mailto:a@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    auto u = URL::ParsePath(c.in);
    EXPECT_EQ(u.has_value(), c.ok);
    if (u) {
      // Accepted input is kept unchanged: "%20" is neither decoded nor encoded again.
      EXPECT_EQ(u->String(), c.in);
    } else {
      // The message shows the refused input through Quote, so control characters in it are
      // compared in their quoted form.
      EXPECT_EQ(u.error().Text(), "html: " + base::Quote(c.in) + " is not a path of this server");
    }
  }
}

TEST(URLTest, HTTPSTakesOnlyHTTPSAddressesWithAHost) {
  // Quotes, spaces, tabs, backslashes and non-ASCII bytes are stopped by the byte check before any
  // parsing. A missing host, another scheme or user information consists of permitted bytes and is
  // left to the parser and the tests after it.
  const URLCase cases[] = {
      {"https://print.example.com/enroll/abcDEF-123_x", true},
      {"https://192.168.1.20:8443/enroll/x", true},
      {"https://[fe80::1]:8443/enroll/x", true},
      {"https://example.com", true},
      {"https://example.com?x=1", true},
      {"HTTPS://example.com/notes", true},
      {"https://example.com/release-notes#v2.3", true},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@evil.example/", false},
      {"https://print.example.com@evil.example/", false},
      {"https:example.com", false},
      {"http://192.168.1.20/", false},
      {"javascript:alert(1)//https://x", false},
      {"https://example.com/\"onmouseover=\"x", false},
      {"https://example.com/<script>", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\t", false},
      {"https://example.com\\@evil.example", false},
      {"https://ex\xC3\xA4mple.com/", false},
      {"/enroll/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    auto u = URL::HTTPS(c.in);
    EXPECT_EQ(u.has_value(), c.ok);
    if (u) {
      EXPECT_EQ(u->String(), c.in);
    } else {
      EXPECT_EQ(u.error().Text(), "html: " + base::Quote(c.in) + " is not an https address");
    }
  }
}

TEST(URLTest, PNGIsADataURLInStandardBase64) {
  EXPECT_EQ(URL::PNG("").String(), "data:image/png;base64,");
  // Bytes that give + and / and padding in standard base64.
  EXPECT_EQ(URL::PNG("\xFB\xFF\xBF").String(), "data:image/png;base64,+/+/");
  // Six bytes fill two groups of three, so there is no padding; the two bytes of "ab" on the next
  // line need one "=".
  EXPECT_EQ(URL::PNG("\x89PNG\r\n").String(), "data:image/png;base64,iVBORw0K");
  EXPECT_EQ(URL::PNG("ab").String(), "data:image/png;base64,YWI=");
}

TEST(URLTest, PathPartsStayOneComponent) {
  // Slash, "?" and "#" are encoded, so a part cannot start a new segment, query or fragment. The
  // empty part leaves "//" in the middle of the path, which is allowed because only the second
  // character of the whole path is checked for a slash.
  struct {
    std::string_view in, out;
  } cases[] = {
      {"42", "/printers/42/probe"},
      {"a-b.c_d~e", "/printers/a-b.c_d~e/probe"},
      {"a/b", "/printers/a%2Fb/probe"},
      {"..", "/printers/../probe"},
      {"?x=1#y", "/printers/%3Fx%3D1%23y/probe"},
      {"\"><script>", "/printers/%22%3E%3Cscript%3E/probe"},
      {"a b", "/printers/a%20b/probe"},
      {"\\", "/printers/%5C/probe"},
      {"caf\xC3\xA9", "/printers/caf%C3%A9/probe"},
      {std::string_view("\0", 1), "/printers/%00/probe"},
      {"", "/printers//probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    EXPECT_EQ(URL::Path("/printers/{}/probe", c.in).String(), c.out);
    // Whatever fills a placeholder, the result must also pass the check made at run time.
    auto again = URL::ParsePath(URL::Path("/printers/{}/probe", c.in).String());
    EXPECT_TRUE(again.has_value());
  }
  EXPECT_EQ(URL::Path("/printers").String(), "/printers");
  // An integer takes the int64_t overload of appendPart and is written in decimal, with no
  // percent-encoding.
  EXPECT_EQ(URL::Path("/devices/{}/renew", 7).String(), "/devices/7/renew");
  EXPECT_EQ(URL::Path("/x/{}", int64_t{-1}).String(), "/x/-1");
  EXPECT_EQ(URL::Path("/setup?lang={}", std::string("ar")).String(), "/setup?lang=ar");
  // Parts fill the placeholders from left to right, and the last call of literal() in Path adds
  // what follows the final one, here "#found".
  EXPECT_EQ(URL::Path("/a/{}/{}#found", "x y", 3).String(), "/a/x%20y/3#found");
  // A placeholder may follow "/p" but not the leading "/" itself. The slash in the part becomes
  // %2F, so it cannot open a second segment.
  EXPECT_EQ(URL::Path("/p{}", "/evil.example").String(), "/p%2Fevil.example");
}

TEST(URLTest, AnchorLinksWithinThePage) {
  EXPECT_EQ(URL::Anchor("delete-3").String(), "#delete-3");
  EXPECT_EQ(URL::Anchor("a\"b").String(), "#a%22b");
  // An empty id is not an error and leaves the bare "#".
  EXPECT_EQ(URL::Anchor("").String(), "#");
}

}  // namespace
}  // namespace tarnwick::web::html
