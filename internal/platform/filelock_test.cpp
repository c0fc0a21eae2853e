/*
 * Tests that a lock excludes a second taker within one process and across processes, that a
 * release or the holder's death frees it, and how missing or unreachable paths are reported.
 */
#include "internal/platform/filelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testutil/testutil.h"

namespace tarnwick::platform {
namespace {

TEST(FileLockTest, OneHolderAtATimeUntilReleased) {
  testutil::TempDir dir("tw-lock");
  const std::string path = dir.Join("serve.lock");
  auto first = TryLockFile(path, true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->got());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second open file of the same process is refused too.
  auto second = TryLockFile(path, true);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->got());
  // A read-only open is refused as well: flock does not look at the mode a file was opened with.
  auto probe = TryLockFile(path, false);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->got());

  // The source is left without a descriptor, so only moved can release the lock now.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(TryLockFile(path, true)->got()) << "a moved lock is still held";
  moved.Release();
  auto third = TryLockFile(path, true);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->got());
}

TEST(FileLockTest, AKilledHolderLeavesItFree) {
  testutil::TempDir dir("tw-lock");
  const std::string path = dir.Join("serve.lock");
  // The child reports through this pipe once it has tried the lock; without it the parent could
  // test before the child holds anything.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto l = TryLockFile(path, true);
    char c = l && l->got() ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    // Keeps the lock until SIGKILL, so no destructor gets to release it.
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(c, '1');
  EXPECT_FALSE(TryLockFile(path, true)->got());
  ::kill(pid, SIGKILL);
  // Once the child is reaped its descriptors are closed; trying the lock sooner could still find
  // it held.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(TryLockFile(path, true)->got());
}

TEST(FileLockTest, MissingFileWithoutCreateIsFreeAndOtherFailuresNameThePath) {
  testutil::TempDir dir("tw-lock");
  auto missing = TryLockFile(dir.Join("none"), false);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->got());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("none")));

  // O_CREAT makes the file but not its parent folders, so this fails with ENOENT even with create.
  auto bad = TryLockFile(dir.Join("no/such/folder/lock"), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "open " + dir.Join("no/such/folder/lock") + ": no such file or directory");
}

}  // namespace
}  // namespace tarnwick::platform
