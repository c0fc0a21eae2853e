/*
 * Exercises the update checks with manifests signed on the spot by test keys and with files
 * written to temporary folders. The first tests give VerifyManifest good and bad signatures, keys
 * and bodies; the later ones go on to channel, version and platform, then to a file's bytes, a
 * verified copy, the limit on reads and the built-in keys. Many cases compare the full error text
 * and also ask base::Is for the sentinel, so a change of wording and a change of the wrapped error
 * both show up here.
 */
#include "internal/update/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"
#include "internal/update/test_release.h"

namespace tarnwick::update {
namespace {

using testing::Signer;

// 24 bytes: 10 for the first line and 14 for the second, newlines included. Sizes and digests
// below are computed from it, so the text may change as long as index 3 exists for the flipped bit
// in VerifyFileTest.
const std::string kBinary = "#!/bin/sh\necho tarnwick\n";

struct Fixture {
  Signer key;
  std::string body;
  std::string sig;
  Fixture() {
    body = FormatManifest(
        testing::MakeManifest("2.4.0", "stable", "linux-amd64", "https://dl.test/t", kBinary));
    // The signature covers the exact bytes of body, so body must be final before this line.
    sig = key.Sign(body);
  }
};

TEST(VerifyManifestTest, SignatureForms) {
  Fixture f;
  // Drops the last character of what Sign returns, so that the list below can put each line ending
  // on the bare Base64 text itself. The last form breaks the text after 40 characters, so a line
  // break must be accepted inside the signature too.
  std::string b64 = f.sig.substr(0, f.sig.size() - 1);
  for (const std::string& s :
       {b64, b64 + "\n", b64 + "\r\n", b64.substr(0, 40) + "\n" + b64.substr(40)}) {
    SCOPED_TRACE(s);
    auto m = VerifyManifest(f.body, s, {f.key.Public()});
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Version, "2.4.0");
  }
}

TEST(VerifyManifestTest, Refusals) {
  Fixture f;
  Signer other;
  std::string raw = f.key.SignRaw(f.body);
  // Each row spoils one thing. 63 and 65 raw bytes are still proper Base64, and 65 bytes encode to
  // 88 characters just as 64 do, so only the decoded length can tell them apart. The changed body
  // gains a single space, which JSON would ignore but the signature does not.
  struct Case {
    std::string name, body, sig, err;
  } cases[] = {
      {"too large sig", f.body, std::string(1025, 'A'),
       "update: manifest signature is not valid: signature file too large"},
      {"63 bytes", f.body, base::Base64(raw.substr(0, 63)),
       "update: manifest signature is not valid: malformed signature"},
      {"65 bytes", f.body, base::Base64(raw + "x"),
       "update: manifest signature is not valid: malformed signature"},
      {"bad alphabet", f.body, "*" + f.sig.substr(1),
       "update: manifest signature is not valid: malformed signature"},
      {"unknown key", f.body, other.Sign(f.body), "update: manifest signature is not valid"},
      {"changed body", f.body + " ", f.sig, "update: manifest signature is not valid"},
      {"manifest too large", std::string(65537, ' '), f.sig,
       "update: manifest larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = VerifyManifest(c.body, c.sig, {f.key.Public()});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.err);
    // The size limit on the body is reported as an error of its own, so this row is not asked for
    // the bad signature sentinel.
    if (c.name != "manifest too large") {
      EXPECT_TRUE(base::Is(m.error(), ErrBadSignature));
    }
  }
}

TEST(VerifyManifestTest, KeysInOrderShortKeySkipped) {
  Fixture f;
  Signer first;
  // The matching key stands last: neither a key that fails to verify nor one of 31 bytes may end
  // the search or turn into an error.
  auto m = VerifyManifest(f.body, f.sig, {first.Public(), PublicKey(31, 'x'), f.key.Public()});
  EXPECT_TRUE(m) << m.error().Text();
  // A body of exactly the limit is checked (and here refused by signature).
  std::string big(65536, ' ');
  // One byte less than the refused 65537, so the size check lets it through. The body is not JSON
  // either, yet the signature error is the one expected, which pins the order: signature first,
  // parsing after.
  auto r = VerifyManifest(big, f.sig, {f.key.Public()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadSignature));
}

// With a good signature the failure has to come from reading the manifest, and callers must be
// able to tell that apart from a bad signature.
TEST(VerifyManifestTest, SignedButNotJSON) {
  Signer key;
  std::string body = "not json";
  auto m = VerifyManifest(body, key.Sign(body), {key.Public()});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("update: manifest: ")) << m.error().Text();
  EXPECT_FALSE(base::Is(m.error(), ErrBadSignature));
}

TEST(VerifyReleaseManifestTest, ChannelVersionArtefact) {
  Fixture f;
  std::vector<PublicKey> keys{f.key.Public()};
  // The empty version accepts whatever version the manifest names, here 2.4.0.
  auto ok = VerifyReleaseManifest(f.body, f.sig, keys, "stable", "linux-amd64", "");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->artefact.Size, static_cast<int64_t>(kBinary.size()));

  // Each row differs from the accepted call above in one respect, so the error can come only from
  // that argument. A wrong channel and a wrong version share a sentinel, while a missing platform
  // has its own.
  struct Case {
    std::string channel, key, version, err;
    const base::Error* sentinel;
  } cases[] = {
      {"beta", "linux-amd64", "",
       "update: not the release asked for: manifest is for channel \"stable\", not \"beta\"",
       &ErrNotRelease},
      {"stable", "linux-amd64", "2.3.0",
       "update: not the release asked for: the stable release is 2.4.0, not 2.3.0", &ErrNotRelease},
      {"stable", "windows-amd64", "",
       "update: the release has no binary for this platform (windows-amd64)", &ErrNoArtefact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = VerifyReleaseManifest(f.body, f.sig, keys, c.channel, c.key, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
  }
}

TEST(VerifyFileTest, SizesDigestsAndKinds) {
  testutil::TempDir dir;
  Artefact a{"https://dl.test/t", testing::SHA256Hex(kBinary),
             static_cast<int64_t>(kBinary.size())};
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
  // lambda that returns a string.
  auto write = [&](const std::string& name, const std::string& data) {
    std::string p = dir.Join(name);
    EXPECT_TRUE(base::io::WriteFile(p, data));
    return p;
  };
  std::string good = write("good", kBinary);
  EXPECT_TRUE(VerifyFile(good, a));
  std::string other = kBinary;
  // Flips one bit and keeps the length at 24 bytes, so the size check passes and the digest has to
  // catch the change. The longer and shorter rows, 25 and 23 bytes, are reported by size instead.
  other[3] ^= 1;
  struct Case {
    std::string name, data, err;
  } cases[] = {
      {"longer", kBinary + "x",
       fmt::format("update: binary does not match the signed manifest: {} bytes, want {}",
                   kBinary.size() + 1, kBinary.size())},
      {"shorter", kBinary.substr(1),
       fmt::format("update: binary does not match the signed manifest: {} bytes, want {}",
                   kBinary.size() - 1, kBinary.size())},
      {"other content", other,
       fmt::format("update: binary does not match the signed manifest: sha256 {}, want {}",
                   testing::SHA256Hex(other), a.SHA256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = VerifyFile(write(c.name, c.data), a);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_TRUE(base::Is(st.error(), ErrBinaryMismatch));
  }
  // The symbolic link is refused although its target is the good file, and so is a folder. A hard
  // link passes, since it is just another name of the same regular file.
  std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  auto st = VerifyFile(link, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update: " + link + " is not a regular file");
  st = VerifyFile(dir.path(), a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update: " + dir.path() + " is not a regular file");
  std::string hard = dir.Join("hard");
  ASSERT_EQ(::link(good.c_str(), hard.c_str()), 0);
  EXPECT_TRUE(VerifyFile(hard, a));
}

TEST(CopyVerifiedTest, ReplacesOrLeavesNothing) {
  testutil::TempDir dir;
  Artefact a{"https://dl.test/t", testing::SHA256Hex(kBinary),
             static_cast<int64_t>(kBinary.size())};
  std::string src = dir.Join("src"), dst = dir.Join("dst");
  ASSERT_TRUE(base::io::WriteFile(src, kBinary));
  // The destination exists beforehand, so the copy has to replace old content and not merely
  // create a file.
  ASSERT_TRUE(base::io::WriteFile(dst, "old"));
  ASSERT_TRUE(CopyVerified(src, dst, a, 0755));
  EXPECT_EQ(*base::io::ReadFile(dst), kBinary);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The source is now one byte too long, 25 against 24. The destination still holds the good copy
  // from the first call, and the failed second call must leave no file there at all.
  ASSERT_TRUE(base::io::WriteFile(src, kBinary + "!"));
  auto r = CopyVerified(src, dst, a, 0755);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBinaryMismatch));
  EXPECT_FALSE(std::filesystem::exists(dst));
}

// The limit is inclusive: 65536 bytes are read, 65537 are refused. The error starts with the path
// and has no "update: " prefix.
TEST(ReadFileLimitTest, Limit) {
  testutil::TempDir dir;
  std::string p = dir.Join("m");
  ASSERT_TRUE(base::io::WriteFile(p, std::string(65536, 'a')));
  EXPECT_TRUE(ReadFileLimit(p, 65536));
  ASSERT_TRUE(base::io::WriteFile(p, std::string(65537, 'a')));
  auto r = ReadFileLimit(p, 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), p + " is larger than 65536 bytes");
}

// Needs the list of the real executable linked in, not one made for test builds. Adding or
// retiring a release key means changing the count here.
TEST(TrustedKeysTest, TwoKeysOfThirtyTwoBytes) {
  auto keys = TrustedKeys();
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k.size(), 32u);
  // The product's keys: the test key is not among them.
  auto test = Signer::TestKey();
  // Checked first, because a key that failed to load could differ from both built-in keys and let
  // the comparison below pass without proving anything.
  ASSERT_TRUE(test.ok());
  for (const auto& k : keys) EXPECT_NE(k, test.Public());
}

}  // namespace
}  // namespace tarnwick::update
