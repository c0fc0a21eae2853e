/*
 * Exercises the owner checks, the link finder and the repair on real files in a temporary folder,
 * changing owners and modes through system calls and reading the outcome back. The tests need
 * root, so the fixture skips them for any other user. Results are tested in two steps: first that
 * a value exists, then what the value is, because a failure and a false answer are different
 * outcomes.
 */
#include "internal/platform/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/testutil/testutil.h"

namespace tarnwick::platform {
namespace {

// A uid and gid that no account on the machine has.
constexpr uid_t kStranger = 54321;

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  }
  std::string mkdir(const std::string& name, mode_t mode = 0755) {
    std::string p = tmp_.Join(name);
    EXPECT_EQ(::mkdir(p.c_str(), mode), 0) << p;
    // mkdir's mode is cut by the process umask, so chmod sets the exact bits the test asked for.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  static void touch(const std::string& p, mode_t mode = 0644) {
    std::ofstream(p) << "x";
    // A fatal assertion needs a function returning void, and it leaves only this helper, not the
    // calling test. That is why mkdir, which returns a path, uses EXPECT.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  testutil::TempDir tmp_{"tw-trust"};
};

// Each row sets one owner, group and mode, then states both answers. The rows with a foreign group
// or world write keep root as owner, so they show OwnerAdmin true while OwnerTrusted is false. The
// sticky bit in 01777 does not excuse world write.
TEST_F(TrustTest, OwnerAndWriteBits) {
  struct Case {
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool owner;
    bool trusted;
  } cases[] = {
      {"root-0755", 0, 0, 0755, true, true},
      {"root-0750", 0, 0, 0750, true, true},
      {"root-group-root-0775", 0, 0, 0775, true, true},
      {"stranger-owner", kStranger, 0, 0755, false, false},
      {"group-write-foreign-group", 0, kStranger, 0775, true, false},
      {"world-write", 0, 0, 0757, true, false},
      {"world-write-sticky", 0, 0, 01777, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = mkdir(c.name);
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto o = OwnerAdmin(p);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(*o, c.owner);
    auto t = OwnerTrusted(p);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, c.trusted);
  }
}

TEST_F(TrustTest, LinkIsNeverTrustedAndMissingIsAnError) {
  std::string real = mkdir("real");
  std::string link = tmp_.Join("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto t = OwnerTrusted(link);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  auto m = OwnerTrusted(tmp_.Join("missing"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrNotExist));
  // Tests the result itself, so false here means an error was returned, not the answer "not root".
  EXPECT_FALSE(OwnerAdmin(tmp_.Join("missing")));
}

TEST_F(TrustTest, FindReparse) {
  std::string root = mkdir("data");
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
  touch(root + "/a/b/f");
  auto clean = FindReparse(root);
  ASSERT_TRUE(clean) << clean.error().Text();
  EXPECT_EQ(*clean, "");

  std::string deep = root + "/a/b/evil";
  // The target is an existing folder, so a walk that followed links would descend into it instead
  // of reporting the link.
  ASSERT_EQ(::symlink("/etc", deep.c_str()), 0);
  auto found = FindReparse(root);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, deep);
  // Removed so that the pipe is the only entry left to find; the order in which a folder lists its
  // entries is not fixed.
  ASSERT_EQ(::unlink(deep.c_str()), 0);

  std::string fifo = root + "/a/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  found = FindReparse(root);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fifo);

  // The root itself being a link is found before anything under it.
  std::string rootLink = tmp_.Join("data-link");
  ASSERT_EQ(::symlink(root.c_str(), rootLink.c_str()), 0);
  found = FindReparse(rootLink);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, rootLink);

  // A root that does not exist has nothing in it.
  found = FindReparse(tmp_.Join("nothing"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "");
}

TEST_F(TrustTest, RestrictToAdminsHandsEverythingToRoot) {
  std::string root = mkdir("data", 0777);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0777), 0);
  touch(root + "/sub/db", 0666);
  // The empty suffix stands for the root folder itself.
  for (const char* p : {"", "/sub", "/sub/db"}) {
    ASSERT_EQ(::chown((root + p).c_str(), kStranger, kStranger), 0);
  }
  ASSERT_TRUE(RestrictToAdmins(root));
  struct {
    const char* rel;
    mode_t mode;
  } want[] = {{"", 0750}, {"/sub", 0750}, {"/sub/db", 0640}};
  // The subfolder reaches 0750 by losing bits from 0777, the file goes from 0666 to 0640, and the
  // root is set to 0750 outright.
  for (const auto& w : want) {
    SCOPED_TRACE(w.rel);
    struct stat st {};
    ASSERT_EQ(::lstat((root + w.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, w.mode);
  }
  auto t = OwnerTrusted(root);
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t);
}

}  // namespace
}  // namespace tarnwick::platform
