/*
 * Checks the HMAC against published vectors in hex and the comparison on equal, differing and
 * unequally long inputs.
 */
#include "internal/base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::base {
namespace {

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned, since a negative char would index before the table; byte 0xb0 gives index
  // 11 and then 0, written "b0".
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// RFC 4231's test cases 1, 2 and 6 (a key longer than the block).
TEST(Digest, HMACSHA256MatchesTheRFCVectors) {
  struct Case {
    std::string key, data, want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hex(HMACSHA256(c.key, c.data)), c.want);
  }
}

TEST(Digest, ConstantTimeEqualComparesLengthAndEveryByte) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("tag", "tag"));
  EXPECT_FALSE(ConstantTimeEqual("tag", "tab"));
  EXPECT_FALSE(ConstantTimeEqual("tag", "tag "));
  // The lengths are given because a plain literal would be read only up to its NUL, leaving "a" on
  // both sides and the last byte untested.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tarnwick::base
