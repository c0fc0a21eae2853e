/*
 * Checks ParseURI and the accessors of URI in three ways: by parts, by exact error text, and by
 * writing a parsed address out again. The first two use tables whose rows name the input in a
 * failure. The third needs no expected values, because the input itself is the expected output.
 */
#include "internal/url/uri.h"

#include <gtest/gtest.h>

namespace tarnwick::url {
namespace {

TEST(ParseURI, Parts) {
  struct Case {
    std::string raw;
    std::string scheme, host, hostname, port, path, query;
  };
  const Case cases[] = {
      {"ipp://h/ipp/print", "ipp", "h", "h", "", "/ipp/print", ""},
      {"IPPS://H:443/x?y=1", "ipps", "H:443", "H", "443", "/x", "y=1"},
      {"ipp://[::1]:60000/ipp/print", "ipp", "[::1]:60000", "::1", "60000", "/ipp/print", ""},
      {"ipp://[fd00::5]/", "ipp", "[fd00::5]", "fd00::5", "", "/", ""},
      {"ipp://user:pw@h:631/p", "ipp", "h:631", "h", "631", "/p", ""},
      {"ipp://h:/p", "ipp", "h:", "h", "", "/p", ""},
      {"ipp:/p", "ipp", "", "", "", "/p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURI(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
  }
}

TEST(ParseURI, Errors) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"://h", "parse \"://h\": missing protocol scheme"},
      {"ipp://h:x/", "parse \"ipp://h:x/\": invalid port \":x\" after host"},
      {"ipp://[::1/", "parse \"ipp://[::1/\": missing ']' in host"},
      {"ipp://h h/", "parse \"ipp://h h/\": invalid character \" \" in host name"},
      {"ipp://h/%zz", "parse \"ipp://h/%zz\": invalid URL escape \"%zz\""},
      {"ipp://h/\n", "parse \"ipp://h/\\n\": net/url: invalid control character in URL"},
      {"a:b/c:d", ""},  // a scheme and an opaque part
      {"b/c:d", ""},
      {"c:d/e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURI(c.raw);
    // An empty want marks an input that must parse. "c:d/e" reads as scheme "c" with an opaque
    // part, while in "b/c:d" the colon comes after a slash and is ordinary path text.
    if (c.want.empty()) {
      EXPECT_TRUE(u.has_value()) << u.error().Text();
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Text(), c.want);
    }
  }
}

TEST(ParseURI, WrittenOutAgain) {
  for (std::string raw :
       {"ipp://h:631/ipp/print", "ipps://[::1]:60000/x?a=b#f", "ipp://u@h/p%20q", "ipp://h"}) {
    SCOPED_TRACE(raw);
    auto u = ParseURI(raw);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->String(), raw);
  }
  // A path byte that must be escaped is escaped when written out.
  EXPECT_EQ(ParseURI("ipp://h/a b").value().String(), "ipp://h/a%20b");
}

}  // namespace
}  // namespace tarnwick::url
