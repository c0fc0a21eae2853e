/*
 * Checks in two table-driven tests how a public port text is read and when the result is refused.
 * One runs host, port and reserved ports through CheckSiteSettings and compares the error; the
 * other compares PublicPort's number. They share the default 8443, which stands in for an empty or
 * unusable port.
 */
#include "internal/store/site_settings.h"

#include <gtest/gtest.h>

namespace tarnwick::store {
namespace {

TEST(SiteSettingsTest, PublicPortThatTheServerNeedsIsRefused) {
  // Admin port first, then the ACME challenge port, which is refused only with a non-blank host.
  // An admin port of 0 reserves nothing, so {0, 0} accepts "8631".
  const ReservedPorts usual{8631, 80};
  struct Case {
    std::string name, host, port;
    ReservedPorts reserved;
    std::string err;  // empty: accepted
  } cases[] = {
      {"the default", "", "", usual, ""},
      {"another port", "print.example.com", "8443", usual, ""},
      {"the admin port", "", "8631", usual,
       "public port 8631 is the admin port; choose another public port"},
      {"the admin port with blanks", "", " 8631 ", usual,
       "public port 8631 is the admin port; choose another public port"},
      {"the admin port with a public host", "print.example.com", "8631", usual,
       "public port 8631 is the admin port; choose another public port"},
      {"no port, admin on the default public port",
       "",
       "",
       {8443, 80},
       "public port 8443 is the admin port; choose another public port"},
      {"not a port, admin on the default public port",
       "",
       "word",
       {8443, 80},
       "public port 8443 is the admin port; choose another public port"},
      {"the challenge port with a public host", "print.example.com", "80", usual,
       "public port 80 is the ACME challenge port while a public host is set; choose another "
       "public port"},
      {"the challenge port with a blank public host", " \t", "80", usual, ""},
      {"the challenge port without a public host", "", "80", usual, ""},
      {"443 with a public host", "print.example.com", "443", usual, ""},
      {"the admin port chosen by the system", "", "8631", {0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = CheckSiteSettings(c.host, c.port, c.reserved);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    // Stops the whole test on a wrongly accepted case, because error() below needs a failed
    // status.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
    // The text could match even if the error lost the identity that tells a conflict from other
    // failures.
    EXPECT_TRUE(base::Is(st.error(), ErrPortConflict));
  }
}

// Numbers outside 1 to 65535 fall back to 8443, as 65536 does; surrounding blanks are dropped, so
// " 631 " gives 631.
TEST(SiteSettingsTest, PublicPort) {
  struct Case {
    std::string text;
    int port;
  } cases[] = {{"", 8443},       {"0", 8443}, {"65536", 8443}, {"word", 8443},  {"443", 443},
               {"65535", 65535}, {"1", 1},    {"-1", 8443},    {"8443x", 8443}, {" 631 ", 631}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PublicPort(c.text), c.port);
  }
}

}  // namespace
}  // namespace tarnwick::store
