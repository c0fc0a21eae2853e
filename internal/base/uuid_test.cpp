/*
 * Checks which text forms ParseUUID takes and one known name-based result. The accepted forms all
 * spell the DNS namespace UUID, so a single constant serves as the expected value.
 */
#include "internal/base/uuid.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(UUIDTest, ParsesTheCommonFormsOnly) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {canonical, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{" + canonical + "}", true},
      {"URN:UUID:" + canonical, true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUUID(c.in);
    // ASSERT leaves the test on a mismatch, so *u below is not read from an empty optional.
    ASSERT_EQ(u.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*u, kNamespaceDNS);
    }
  }
}

TEST(UUIDTest, NameBasedVersion5) {
  // The well-known version 5 UUID of www.example.com in the DNS namespace.
  EXPECT_EQ(FormatUUID(NameUUID(kNamespaceDNS, "www.example.com")),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

}  // namespace
}  // namespace tarnwick::base
