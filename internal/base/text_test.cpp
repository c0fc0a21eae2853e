#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(TextTest, QuoteMatchesGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {{"Serve", "\"Serve\""},
               {"", "\"\""},
               {"a\"b\\c", "\"a\\\"b\\\\c\""},
               {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
               {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
               {"\xff", "\"\\xff\""},
               {"\xC2\x85", "\"\\u0085\""},
               {"\xE2\x80\x8B", "\"\\u200b\""},
               {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
               {"\xD8\xB7\xD8\xA8\xD8\xA7\xD8\xB9\xD8\xA9", "\"\xD8\xB7\xD8\xA8\xD8\xA7\xD8\xB9\xD8\xA9\""},
               {"\xF0\x9F\x96\xA8", "\"\xF0\x9F\x96\xA8\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TextTest, Utf8Helpers) {
  EXPECT_TRUE(ValidUTF8("T\xC3\xBCrk\xC3\xA7" "e"));
  EXPECT_FALSE(ValidUTF8("\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(CutUTF8("\xC3\xBC\xC3\xBC", 3), "\xC3\xBC");
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  std::string s;
  AppendRune(s, 0x1F5A8);
  EXPECT_EQ(s, "\xF0\x9F\x96\xA8");
  EXPECT_EQ(TrimSpace(" \t Warning \n"), "Warning");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\x85"), "x");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace tarnwick::base
