/*
 * Checks the property-list writer at three levels: the exact bytes of a small document, a table of
 * escaping cases, and a round trip through an independent reader. The first two pin down the
 * output itself; the last shows that a real parser recovers the same data from it.
 */
#include "internal/web/enroll/plist.h"

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/web/enroll/enroll_test_util.h"

namespace tarnwick::web::enroll::plist {
namespace {

TEST(PlistTest, DocumentLayout) {
  // Keys are given out of order to show the sorting: "Z" (0x5A) comes out before "z" (0x7A). The
  // empty literal also checks overload choice: without the const char* constructor the pointer
  // would convert to bool and be written as <true/>.
  Dict d{
      {"b", Array{Value("x"), Value(int64_t{-7}), Value(true)}},
      {"a", Dict{{"z", false}, {"Z", ""}}},
      {"c", Array{}},
      {"d", Dict{}},
  };
  EXPECT_EQ(Write(d),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "\t<dict>\n"
            "\t\t<key>a</key>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>Z</key>\n"
            "\t\t\t<string></string>\n"
            "\t\t\t<key>z</key>\n"
            "\t\t\t<false/>\n"
            "\t\t</dict>\n"
            "\t\t<key>b</key>\n"
            "\t\t<array>\n"
            "\t\t\t<string>x</string>\n"
            "\t\t\t<integer>-7</integer>\n"
            "\t\t\t<true/>\n"
            "\t\t</array>\n"
            "\t\t<key>c</key>\n"
            "\t\t<array/>\n"
            "\t\t<key>d</key>\n"
            "\t\t<dict/>\n"
            "\t</dict>\n"
            "</plist>\n");
}

TEST(PlistTest, TextIsEscapedAndKeptReadable) {
  struct Case {
    std::string in, want;
  };
  // The zero-byte case passes its length, since a plain literal would end at the zero, and its
  // expected text is split so that "b" is not read as another hex digit. Encoded U+FFFE is
  // well-formed UTF-8 and gives one replacement, while the encoded surrogate is malformed and
  // gives one for each of its three bytes.
  const std::vector<Case> cases = {
      {"Tom & Jerry <b>", "Tom &amp; Jerry &lt;b&gt;"},
      {"]]> end", "]]&gt; end"},
      {"quote \" ' stays", "quote \" ' stays"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn&#xD;"},
      {"bell\x07nul", "bell\xEF\xBF\xBDnul"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"bad \xC3 utf8 \xFF", "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
      {"noncharacter \xEF\xBF\xBE", "noncharacter \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Ünïcødé – 打印 \xF0\x9F\x96\xA8", "Ünïcødé – 打印 \xF0\x9F\x96\xA8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeText(c.in), c.want);
  }
}

// Python's reader takes what the writer makes of hostile text, keys
// included, and gives back the text (with U+FFFD where XML cannot carry it).
TEST(PlistTest, HostileTextRoundTripsThroughPlistlib) {
  TW_REQUIRE_PROGRAM("python3");
  testutil::TempDir dir("plist");
  // The "&amp;" must come back as those five characters, so its ampersand has to be escaped again.
  // The carriage return survives only as a character reference, because XML parsers fold a raw CR
  // LF pair into one line feed.
  std::string hostile = "</string><true/>&amp; <!-- \r\n]]> \x01\xFF";
  // The number is 2^53 + 1, which a double cannot hold, so a detour through floating point would
  // show as a value ending in 992.
  Dict d{{hostile, hostile}, {"n", int64_t{9007199254740993}}};
  nlohmann::json got = testing::ReadPlist(dir.path(), Write(d));
  std::string want = "</string><true/>&amp; <!-- \r\n]]> \xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_EQ(got, (nlohmann::json{{want, want}, {"n", 9007199254740993}}));
}

}  // namespace
}  // namespace tarnwick::web::enroll::plist
