/*
 * Checks the password texts against themselves and against the argon2 command, which serves as an
 * independent implementation. Where the command is used, texts are compared whole, so parameter
 * order and base64 form count as much as the key. The malformed cases start from a hash that is
 * first shown to match, then change one part of it. The remaining tests cover callers competing
 * for the hashing slots, the cached dummy and the shape of random tokens.
 */
#include "internal/web/admin/password.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <set>
#include <thread>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::web::admin {
namespace {

using testutil::InCI;

bool HaveArgon2Tool() { return access("/usr/bin/argon2", X_OK) == 0; }

// Has to stand directly in a test body: FAIL and GTEST_SKIP return from the function they are in,
// which from a helper would leave the test running. A missing tool fails the test in CI, so the
// comparison cannot silently drop out there, and skips it elsewhere.
#define REQUIRE_ARGON2_TOOL()                                                              \
  do {                                                                                     \
    if (!HaveArgon2Tool()) {                                                               \
      if (InCI()) FAIL() << "the argon2 command (Debian package argon2) is not installed"; \
      GTEST_SKIP() << "the argon2 command (Debian package argon2) is not installed";       \
    }                                                                                      \
  } while (0)

// Runs the reference implementation's command-line tool: the password on its
// standard input, the raw salt as its argument; returns its PHC text.
std::string Argon2Tool(const std::string& password, const std::string& salt, int t, int kib, int p,
                       int len) {
  // -k gives the memory in KiB, as encodeHash takes it, and -e prints the encoded text alone.
  auto r = testutil::RunProcess(
      {"/usr/bin/argon2", salt, "-id", "-t", std::to_string(t), "-k", std::to_string(kib), "-p",
       std::to_string(p), "-l", std::to_string(len), "-e"},
      password);
  // The failure comes back as text, so the caller's comparison fails and shows the status.
  if (r.exitCode != 0) return "argon2 failed with status " + std::to_string(r.exitCode);
  std::string got = r.out;
  while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
  return got;
}

// The raw salt bytes of a hash text, with the padding put back for the decoder. Malformed input
// gives an empty string, which the caller's check for 16 bytes catches.
std::string SaltOf(const std::string& phc) {
  auto parts = base::Split(phc, "$");
  if (parts.size() != 6) return "";
  std::string b64 = parts[4];
  while (b64.size() % 4 != 0) b64 += '=';
  auto salt = base::DecodeBase64(b64);
  return salt ? *salt : "";
}

TEST(HashPassword, Form) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b);
  const std::string prefix = "$argon2id$v=19$m=65536,t=1,p=4$";
  ASSERT_TRUE(a->starts_with(prefix)) << *a;
  auto parts = base::Split(*a, "$");
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[4].size(), 22u) << "16 salt bytes, unpadded";
  EXPECT_EQ(parts[5].size(), 43u) << "32 key bytes, unpadded";
  EXPECT_EQ((parts[4] + parts[5]).find('='), std::string::npos);
  EXPECT_NE(*a, *b) << "every hash has its own salt";
  EXPECT_TRUE(checkPassword(*a, "correct horse"));
  // The trailing space must count: passwords are not trimmed before hashing.
  EXPECT_FALSE(checkPassword(*a, "correct horse "));
  EXPECT_FALSE(checkPassword(*a, ""));
}

TEST(HashPassword, MatchesReferenceImplementation) {
  REQUIRE_ARGON2_TOOL();
  // The tool takes the salt as an argument, which cannot hold a NUL byte.
  std::string hash;
  // About 6% of random 16-byte salts contain a zero byte (1 - (255/256)^16), so twenty tries all
  // but surely find one the tool can take.
  for (int i = 0; i < 20; i++) {
    auto h = HashPassword("p\xc3\xa4ssw0rd with spaces");
    ASSERT_TRUE(h);
    std::string salt = SaltOf(*h);
    ASSERT_EQ(salt.size(), 16u);
    if (salt.find('\0') == std::string::npos) {
      hash = *h;
      break;
    }
  }
  ASSERT_FALSE(hash.empty());
  // The tool gets the salt that HashPassword drew, so equal inputs must give the same text to the
  // last character.
  EXPECT_EQ(Argon2Tool("p\xc3\xa4ssw0rd with spaces", SaltOf(hash), 1, 65536, 4, 32), hash);
}

TEST(CheckPassword, AcceptsHashesOfTheReferenceWithTheirOwnParameters) {
  REQUIRE_ARGON2_TOOL();
  struct Case {
    std::string password, salt;
    int t, kib, p, len;
  };
  // Salts of 16, 20 and 13 bytes and a 64-byte key differ from what HashPassword uses, so the
  // check has to take both lengths from the text.
  const Case cases[] = {
      {"admin-pass", "saltsaltsaltsalt", 1, 65536, 4, 32},
      {"x", "0123456789abcdef0123", 2, 4096, 2, 32},
      {"long key", "somesaltvalue", 3, 1024, 1, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::string phc = Argon2Tool(c.password, c.salt, c.t, c.kib, c.p, c.len);
    ASSERT_TRUE(phc.starts_with("$argon2id$v=19$")) << phc;
    EXPECT_TRUE(checkPassword(phc, c.password));
    EXPECT_FALSE(checkPassword(phc, c.password + "!"));
    // The other direction: encodeHash with the same inputs must write what the tool wrote.
    auto ours = encodeHash(c.password, c.salt, c.t, c.kib, c.p, c.len);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, phc);
  }
}

TEST(CheckPassword, MalformedHashesNeverMatch) {
  // "saltsaltsaltsalt" in unpadded base64, the salt that good is made with.
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";
  auto good = encodeHash("pw", "saltsaltsaltsalt", 1, 1024, 1, 32);
  ASSERT_TRUE(good);
  // Shows that the unmodified hash matches, so that a refusal below is owed to the changed part.
  ASSERT_TRUE(checkPassword(*good, "pw"));
  std::string key = base::Split(*good, "$")[5];
  auto with = [&](std::string scheme, std::string v, std::string params) {
    return "$" + scheme + "$" + v + "$" + params + "$" + salt + "$" + key;
  };
  // The numbers sit just outside the accepted ranges: 11 passes against 10, 1048577 KiB against
  // 1048576, 256 lanes against the 255 a uint8_t holds. "p=1x" leaves an "x" unread, and
  // "t=1,m=1024" fails at the first prefix. A closing "$" still gives six pieces, the last one
  // empty.
  const std::string bad[] = {
      with("argon2id", "v=19", "m=1024,t=11,p=1"),
      with("argon2id", "v=19", "m=0,t=1,p=1"),
      with("argon2id", "v=19", "m=1024,t=1,p=0"),
      with("argon2id", "v=19", "m=1024,t=0,p=1"),
      with("argon2id", "v=19", "m=1048577,t=1,p=1"),
      with("argon2id", "v=19", "m=1024,t=1,p=256"),
      with("argon2id", "v=16", "m=1024,t=1,p=1"),
      with("argon2i", "v=19", "m=1024,t=1,p=1"),
      with("argon2id", "v=19", "m=1024,t=1,p=1x"),
      with("argon2id", "v=19", "t=1,m=1024,p=1"),
      with("argon2id", "v=19x", "m=1024,t=1,p=1"),
      "$argon2id$v=19$m=1024,t=1,p=1$" + salt,                         // five pieces
      "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + key + "$extra",  // seven
      "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$",                   // empty key
      "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "==$" + key,           // padded
      "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + key + "!",
      "",
      "plain text",
  };
  for (const std::string& h : bad) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(checkPassword(h, "pw"));
  }
}

TEST(CheckPassword, ConcurrentChecksAllAnswer) {
  // More callers than the admission lets through at once all get answers.
  auto h = encodeHash("pw", "saltsaltsaltsalt", 1, 8192, 1, 32);
  ASSERT_TRUE(h);
  std::atomic<int> right{0};
  {
    // The jthreads join at the end of this block, so right is final when it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; i++)
      threads.emplace_back([&, i] {
        // Even callers bring the right password and odd ones a wrong one. Either correct answer
        // counts, so six means that no caller got another's result.
        if (checkPassword(*h, i % 2 == 0 ? "pw" : "no") == (i % 2 == 0)) right++;
      });
  }
  EXPECT_EQ(right.load(), 6);
}

TEST(Dummy, MadeOnceAndMatchesNothingUsual) {
  std::string a = dummy();
  ASSERT_FALSE(a.empty());
  // A fresh hash would have a new random salt, so equal texts show that the first one was kept.
  EXPECT_EQ(dummy(), a);
  EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=65536,t=1,p=4$"));
  EXPECT_FALSE(checkPassword(a, "admin"));
}

TEST(RandToken, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    auto t = randToken();
    ASSERT_TRUE(t);
    // 32 bytes are 256 bits, which at 6 bits a character need 43 characters.
    ASSERT_EQ(t->size(), 43u);
    for (char c : *t)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace tarnwick::web::admin
