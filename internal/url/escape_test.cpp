/*
 * Pins the escaping rules with tables of input and exact output. One test runs every input through
 * the four escaping functions and back, and the others cover text that keeps its escapes, the
 * wording of escape errors, and the character checks for paths and Host headers.
 */
#include "internal/url/escape.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace tarnwick::url {
namespace {

TEST(EscapeTest, EachKindOfComponent) {
  // The third row shows where the sets part: a path segment escapes ',' and ';', a whole path
  // keeps them, and a query component or EscapeComponent escapes all eight characters. The last
  // row shows that encoding works byte by byte, so one two-byte letter gives two escapes.
  struct Case {
    std::string in, query, segment, path, component;
  } cases[] = {
      {"a b", "a+b", "a%20b", "a%20b", "a%20b"},
      {"/x/y", "%2Fx%2Fy", "%2Fx%2Fy", "/x/y", "%2Fx%2Fy"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+%2C:%3B=@", "$&+,:;=@",
       "%24%26%2B%2C%3A%3B%3D%40"},
      {"?#%[]!'()*", "%3F%23%25%5B%5D%21%27%28%29%2A", "%3F%23%25%5B%5D%21%27%28%29%2A",
       "%3F%23%25%5B%5D%21%27%28%29%2A", "%3F%23%25%5B%5D%21%27%28%29%2A"},
      {"Az09-._~", "Az09-._~", "Az09-._~", "Az09-._~", "Az09-._~"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.segment);
    EXPECT_EQ(EscapePath(c.in), c.path);
    EXPECT_EQ(EscapeComponent(c.in), c.component);
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.segment).value(), c.in);
  }
}

TEST(EscapeTest, NonASCIIOnlyAndEscapesKept) {
  // The malformed "%zz" and the space stay as they are, since only bytes from 0x80 are touched.
  EXPECT_EQ(EscapeNonASCII("/caf\xC3\xA9 %41?a=%zz"), "/caf%C3%A9 %41?a=%zz");
  EXPECT_EQ(EscapeNonASCII("%"), "%");
}

TEST(EscapeTest, BadEscapesNameTheEscape) {
  // The error quotes at most three characters, so "%zz1" loses its last one. In the last row the
  // valid "%41" is passed over and "%g1" is named.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"%", "invalid URL escape \"%\""},
      {"a%4", "invalid URL escape \"%4\""},
      {"%zz1", "invalid URL escape \"%zz\""},
      {"ok%41%g1", "invalid URL escape \"%g1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = QueryUnescape(c.in);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), c.want);
    auto st = CheckEscapes(c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // The length 2 is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(PathUnescape("%00%7e").value(), std::string("\0~", 2));
  EXPECT_EQ(CheckControlChars("/a\x7f").error().Text(),
            "net/url: invalid control character in URL");
}

TEST(EscapeTest, EncodedPathsAndHostHeaders) {
  EXPECT_TRUE(ValidEncodedPath("/a-b_c.d~!$&'()*+,;=:@%20[x]"));
  for (std::string_view bad : {"/a b", "/a?b", "/a#b", "/a\"b", "/a\xC3\xA9"}) {
    SCOPED_TRACE(base::Quote(bad));
    EXPECT_FALSE(ValidEncodedPath(bad));
  }
  EXPECT_TRUE(ValidHostHeader("[::1]:631"));
  // Only the characters are judged, so a port of "8%41" passes.
  EXPECT_TRUE(ValidHostHeader("user@h.example:8%41"));
  for (std::string_view bad : {"h h", "h/x", "h\\x", "h\"", "h\xC3\xA9"}) {
    SCOPED_TRACE(base::Quote(bad));
    EXPECT_FALSE(ValidHostHeader(bad));
  }
}

}  // namespace
}  // namespace tarnwick::url
