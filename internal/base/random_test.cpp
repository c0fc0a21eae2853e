/*
 * Checks lengths, the jitter range, and known base64 pairs in both directions, with malformed
 * inputs at the end.
 */
#include "internal/base/random.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(RandomTest, BytesDiffer) {
  auto a = RandomBytes(32).value();
  auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to happen by chance.
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomHex(6).value().size(), 12u);
  for (int i = 0; i < 1000; i++) {
    int64_t j = JitterInt(5);
    ASSERT_GE(j, 0);
    ASSERT_LT(j, 5);
  }
}

TEST(RandomTest, Base64Forms) {
  struct Case {
    std::string in, std, url;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64(c.in), c.std);
    EXPECT_EQ(Base64URL(c.in), c.url);
    EXPECT_EQ(DecodeBase64(c.std).value(), c.in);
    EXPECT_EQ(DecodeBase64URL(c.url).value(), c.in);
  }
  // Ten groups of three bytes give 40 characters, and the two bytes left give 3 more.
  EXPECT_EQ(Base64URL(std::string(32, 'x')).size(), 43u);
  // Refused in turn for an impossible length, a character of the other alphabet, and incomplete
  // padding.
  EXPECT_FALSE(DecodeBase64URL("a"));
  EXPECT_FALSE(DecodeBase64URL("ab+c"));
  EXPECT_FALSE(DecodeBase64("Zg="));
}

}  // namespace
}  // namespace tarnwick::base
