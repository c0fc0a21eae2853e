/*
 * Checks address splitting with a table of good and bad inputs, then joining, port parsing and the
 * literal tests with single calls. Rejected addresses are compared by their full error text, so a
 * changed message fails here too.
 */
#include "internal/net/addr.h"

#include <gtest/gtest.h>

namespace tarnwick::net {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    // An empty err marks an address that must split; otherwise host and port are not looked at.
    // "example.com:http" and "host:" show that the port may be a name or empty.
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:8631", "127.0.0.1", "8631", ""},
      {":8631", "", "8631", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"example.com:http", "example.com", "http", ""},
      {"host:", "host", "", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(JoinHostPortTest, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("", "8631"), ":8631");
  // Splitting must undo joining: the brackets added for the colons are gone from the host again.
  auto back = SplitHostPort(JoinHostPort("2001:db8::1", "8443"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "2001:db8::1");
}

TEST(AddrTest, PortsAndLiterals) {
  EXPECT_EQ(ParsePort("0").value(), 0);
  // 65535 and 65536 stand on either side of the upper limit.
  EXPECT_EQ(ParsePort("65535").value(), 65535);
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort("-1"));
  EXPECT_FALSE(ParsePort("80x"));
  EXPECT_FALSE(ParsePort(""));
  EXPECT_TRUE(IsIPLiteral("10.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_FALSE(IsIPLiteral("example.com"));
  // Any address that starts with 127 counts, not just 127.0.0.1.
  EXPECT_TRUE(IsLoopbackHost("127.3.4.5"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
}

}  // namespace
}  // namespace tarnwick::net
