/*
 * Checks the http and https address functions against tables of inputs and expected results. Each
 * row runs under SCOPED_TRACE, which puts the input into the failure message. The parsing tests
 * assert that a result or an error is there before they read it. Resolving a reference and
 * replacing a host share one test, since both build a new address from an old one.
 */
#include "internal/url/http_url.h"

#include <gtest/gtest.h>

namespace tarnwick::url {
namespace {

TEST(HTTPURLTest, Parts) {
  struct Case {
    std::string in, scheme, host, port, authority, origin;
  } cases[] = {
      {"http://H.Example/x", "http", "h.example", "80", "h.example", "http://h.example:80"},
      {"HTTPS://h:8443", "https", "h", "8443", "h:8443", "https://h:8443"},
      {"https://[::1]:631/ipp", "https", "::1", "631", "[::1]:631", "https://[::1]:631"},
      {"http://u:p@h:/", "http", "h", "80", "h", "http://h:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseHTTPURL(c.in);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->Origin(), c.origin);
  }
}

TEST(HTTPURLTest, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ftp://h/x", "unsupported protocol scheme \"ftp\""},
      {"http:///x", "http: no Host in request URL"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseHTTPURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.want);
  }
  // What only the RFC 3986 reader refuses still reads `parse "url": ...`.
  auto spaced = ParseHTTPURL("http://h/a b");
  // The reason after the prefix is left open here, while the rows above compare the whole text.
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(spaced.error().Text().starts_with("parse \"http://h/a b\": "));
}

TEST(HTTPURLTest, ResolveAndWithHost) {
  const std::pair<std::string, std::string> refs[] = {
      {"/next", "http://h:8/next"},
      {"other?q=1", "http://h:8/a/other?q=1"},
      {"../up", "http://h:8/up"},
      {"https://x.example/y", "https://x.example/y"},
      {"//x.example/z", "http://x.example/z"},
  };
  // The base path "/a/b" loses its last segment before a relative ref is joined: "other" lands in
  // "/a/", and "../up" climbs from there to "/up".
  for (const auto& [ref, want] : refs) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(ResolveReference("http://h:8/a/b", ref).value(), want);
  }
  EXPECT_FALSE(ResolveReference("http://h/", "a b"));
  EXPECT_EQ(WithHost("https://127.0.0.1:8443/x?y", "printer.example").value(),
            "https://printer.example:8443/x?y");
  // Each non-empty row would break the name or spill into another part of the address: "u@h" adds
  // user information, "h:1" a port, "h/x" a path.
  for (std::string_view bad : {"", "a b", "u@h", "h:1", "h/x"}) {
    SCOPED_TRACE(bad);
    auto w = WithHost("https://127.0.0.1/", bad);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "net/http: bad TLS server name \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace tarnwick::url
