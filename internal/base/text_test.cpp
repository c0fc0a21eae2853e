/*
 * Checks the text helpers against fixed byte strings and, for white space, against the whole code
 * point range. The tables hold raw UTF-8 bytes, so that invalid and cut sequences can be written
 * next to valid ones. The full sweep builds its input with AppendRune, so a fault there can also
 * show up as a trimming failure.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::base {
namespace {

TEST(TextTest, QuoteMatchesGo) {
  // in is a std::string because one case holds a NUL byte, which a plain C string would end at.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"Serve", "\"Serve\""},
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
  // The literal is split before the e because \xA7e would be read as one hex escape.
  EXPECT_TRUE(
      ValidUTF8("T\xC3\xBCrk\xC3\xA7"
                "e"));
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

// The code points with Unicode's White_Space property (PropList.txt).
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

TEST(TextTest, TrimSpaceTrimsExactlyUnicodeWhiteSpace) {
  std::set<char32_t> white(std::begin(kWhiteSpace), std::end(kWhiteSpace));
  for (char32_t r = 0; r <= 0x10FFFF; r++) {
    // AppendRune writes U+FFFD for surrogates, so they could not be tested as themselves.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string rune;
    AppendRune(rune, r);
    // Two runes at each end show that trimming repeats; the one between a and b must survive.
    std::string in = rune + rune + "a" + rune + "b" + rune + rune;
    std::string want = white.contains(r) ? "a" + rune + "b" : in;
    // A plain comparison reports just the failing code points out of more than a million.
    if (TrimSpace(in) != want || IsSpaceRune(r) != white.contains(r)) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r) << " trimmed to "
                    << Quote(TrimSpace(in));
    }
  }
}

TEST(TextTest, TrimSpaceCases) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"\xE3\x80\x80iPad\xE2\x80\xA8", "iPad"},                          // U+3000, U+2028
      {"\xE1\x9A\x80 \xE2\x80\x8A\xE2\x81\x9F", ""},                     // U+1680, U+200A, U+205F
      {"\xE2\x80\x8BiPad\xE2\x80\x8B", "\xE2\x80\x8BiPad\xE2\x80\x8B"},  // U+200B is not
      {"x\xE2\x80\xAF", "x"},                                            // U+202F
      {"\xA0x\xA0", "\xA0x\xA0"},  // stray continuation bytes stay
      {"x\xC2", "x\xC2"},          // a cut rune stays
      {"\x80\x80\x80\xA0", "\x80\x80\x80\xA0"},
      {"K\303\274che \302\240", "K\303\274che"},
  };
  for (const auto& c : cases) {
    // Quote turns invalid bytes into readable escapes in the failure trace.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::base
