/*
 * Runs the binary swap, the lock and the ownership check against real files in temporary folders.
 * The swap tests write one-letter contents and read them back to see which binary landed where: N
 * is the new one, O the one it replaces, P an older previous one. Stopping and restarting are
 * stubs, so no service is touched. The lock test needs a second process, which it forks.
 */
#include "internal/update/swap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;

// One swap in a folder of its own. StopFunc captures this, so a Folder must stay where it was
// built and not be copied or moved.
struct Folder {
  testutil::TempDir dir;
  RenameSwap swap;
  int stops = 0;
  Folder() {
    swap.Bin = dir.Join("tarnwick");
    swap.Prev = dir.Join("tarnwick-prev");
    swap.StopFunc = [this]() -> base::Status {
      stops++;
      return base::Ok();
    };
    swap.RestartFunc = [] { return base::Ok(); };
  }
  // A failed ASSERT returns from put only; the calling test is marked as failed but runs on.
  void put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(base::io::WriteFile(dir.Join(name), data));
  }
  std::string get(const std::string& name) {
    auto r = base::io::ReadFile(dir.Join(name));
    return r ? *r : "<none>";
  }
};

TEST(RenameSwapTest, InstallStates) {
  {
    SCOPED_TRACE("neither exists");
    Folder f;
    f.put("new", "N");
    auto st = f.swap.Install(f.dir.Join("new"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "neither " + f.swap.Bin + " nor " + f.swap.Prev + " exists");
    // A refused install must leave the new file where it was, so that it can be tried again.
    EXPECT_EQ(f.get("new"), "N");
  }
  {
    SCOPED_TRACE("only a previous one");
    Folder f;
    f.put("new", "N");
    f.put("tarnwick-prev", "P");
    ASSERT_TRUE(f.swap.Install(f.dir.Join("new")));
    EXPECT_EQ(f.get("tarnwick"), "N");
    // With nothing installed there is no O to set aside, so P must survive as the binary to go
    // back to.
    EXPECT_EQ(f.get("tarnwick-prev"), "P");
  }
  {
    SCOPED_TRACE("previous replaced");
    Folder f;
    f.put("new", "N");
    f.put("tarnwick", "O");
    f.put("tarnwick-prev", "P");
    ASSERT_TRUE(f.swap.Install(f.dir.Join("new")));
    EXPECT_EQ(f.get("tarnwick"), "N");
    // O moves into the place of P, whose content is gone: one earlier binary is kept, not a chain.
    EXPECT_EQ(f.get("tarnwick-prev"), "O");
    EXPECT_EQ(f.get("new"), "<none>");
  }
  {
    SCOPED_TRACE("last rename fails");
    Folder f;
    f.put("tarnwick", "O");
    // The source does not exist, so the new binary cannot be moved in; O must still be under the
    // installed name afterwards.
    EXPECT_FALSE(f.swap.Install(f.dir.Join("missing")));
    EXPECT_EQ(f.get("tarnwick"), "O");
  }
}

TEST(RenameSwapTest, RestoreAndCleanup) {
  {
    SCOPED_TRACE("no previous");
    Folder f;
    f.put("tarnwick", "N");
    auto st = f.swap.Restore();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("no previous binary: ")) << st.error().Text();
    // The stop had already run when the lack of a previous binary was reported.
    EXPECT_EQ(f.stops, 1);
    EXPECT_EQ(f.get("tarnwick"), "N");
  }
  {
    SCOPED_TRACE("restored");
    Folder f;
    f.put("tarnwick", "N");
    f.put("tarnwick-prev", "O");
    ASSERT_TRUE(f.swap.Restore());
    EXPECT_EQ(f.get("tarnwick"), "O");
    EXPECT_EQ(f.get("tarnwick-prev"), "<none>");
    // The replaced N must not stay behind under the .bad name either.
    EXPECT_EQ(f.get("tarnwick.bad"), "<none>");
  }
  {
    SCOPED_TRACE("installed missing");
    Folder f;
    f.put("tarnwick-prev", "O");
    ASSERT_TRUE(f.swap.Restore());
    EXPECT_EQ(f.get("tarnwick"), "O");
  }
  {
    SCOPED_TRACE("stop fails: the previous one goes back all the same");
    Folder f;
    f.put("tarnwick", "N");
    f.put("tarnwick-prev", "O");
    f.swap.StopFunc = [] { return base::Fail(base::NewError("busy")); };
    ASSERT_TRUE(f.swap.Restore());
    EXPECT_EQ(f.get("tarnwick"), "O");
    EXPECT_EQ(f.get("tarnwick-prev"), "<none>");
  }
  {
    SCOPED_TRACE("cleanup keeps prev");
    Folder f;
    for (const char* n : {"tarnwick.bad", "tarnwick.new", "tarnwick.old", "tarnwick-prev"})
      f.put(n, "x");
    f.swap.Cleanup();
    EXPECT_EQ(f.get("tarnwick-prev"), "x");
    EXPECT_EQ(f.get("tarnwick.old"), "<none>");
    EXPECT_EQ(f.get("tarnwick.new"), "<none>");
    // With an empty Prev, Cleanup must leave the .old file alone, unlike the call above.
    f.swap.Prev.clear();
    f.put("tarnwick.old", "x");
    f.swap.Cleanup();
    EXPECT_EQ(f.get("tarnwick.old"), "x");
  }
}

TEST(LockTest, ExcludesAnotherProcess) {
  testutil::TempDir dir;
  std::string path = dir.Join("lock");
  auto mine = tryLock(path, true);
  ASSERT_TRUE(mine && mine->got);
  pid_t pid = ::fork();
  // The child answers through its exit status, 0 only if tryLock worked and did not get the lock.
  // It leaves by _exit, so that neither destructors nor the test framework's exit handlers run
  // twice.
  if (pid == 0) {
    auto other = tryLock(path, true);
    ::_exit(other && !other->got ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  mine->release();
  // The same path can be locked again once released, so the refusal in the child came from the
  // held lock.
  auto again = tryLock(path, true);
  ASSERT_TRUE(again && again->got);
  again->release();
  // The probe on a missing file: free, and its release does nothing.
  auto probe = tryLock(dir.Join("none"), false);
  ASSERT_TRUE(probe && probe->got);
  probe->release();
  EXPECT_FALSE(fs::exists(dir.Join("none")));
}

TEST(RootOwnedTest, FirstUntrustedPathNamed) {
  testutil::TempDir dir;
  std::string a = dir.Join("a"), b = dir.Join("b");
  ASSERT_TRUE(base::io::WriteFile(a, ""));
  ASSERT_TRUE(base::io::WriteFile(b, ""));
  // Stands in for the real ownership test, which would depend on who runs the tests: only the
  // folder itself passes.
  auto trusted = [&](const std::string& p) -> base::Result<bool> { return p == dir.path(); };
  // A path that does not exist is passed over and is no failure.
  EXPECT_TRUE(RootOwned({dir.Join("missing"), dir.path()}, trusted));
  // Both a and b fail the predicate; the error must name a, the first in list order.
  auto st = RootOwned({dir.path(), a, b}, trusted);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      a +
      " is not owned by root, or writable by other users; an unprivileged user could "
      "replace the Tarnwick binary. Fix: sudo chown root:root \"" +
      a + "\""))
      << st.error().Text();
  ASSERT_NE(base::As<untrustedError>(st.error()), nullptr);
  EXPECT_EQ(base::As<untrustedError>(st.error())->path, a);
}

}  // namespace
}  // namespace tarnwick::update
