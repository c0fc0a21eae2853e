#include "internal/base/sync.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace tarnwick::base {
namespace {

TEST(SyncTest, ThreadGroupJoinsEverything) {
  std::atomic<int> n{0};
  {
    ThreadGroup g;
    for (int i = 0; i < 50; i++) ASSERT_TRUE(g.Go([&] { n++; }));
    g.Wait();
    EXPECT_EQ(n.load(), 50);
    EXPECT_EQ(g.Running(), 0u);
    ASSERT_TRUE(g.Go([&] { n++; }));
  }  // the destructor waits
  EXPECT_EQ(n.load(), 51);
}

TEST(SyncTest, WaitGroupWaitsForDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  ThreadGroup g;
  for (int i = 0; i < 8; i++) {
    wg.Add();
    ASSERT_TRUE(g.Go([&] {
      n++;
      wg.Done();
    }));
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 8);
}

// A refused thread is an error the caller sees, the task never runs, and the
// group goes on starting and joining the others.
TEST(SyncTest, RefusedThreadStartIsAnError) {
  std::atomic<int> n{0};
  ThreadGroup g;
  testing::FailThreadStarts(1);
  auto st = g.Go([&] { n++; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrThreadStart)) << st.error().Text();
  ASSERT_TRUE(g.Go([&] { n++; }));
  g.Wait();
  EXPECT_EQ(n.load(), 1);

  testing::FailThreadStarts(1);
  auto t = StartThread([&] { n++; });
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrThreadStart));
}

// The system's own refusal (a task limit: RLIMIT_NPROC of a user without
// privileges, in a child) comes back as the same error, not an exception.
TEST(SyncTest, TaskLimitIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user in a child";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{0, 0};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(2);
    ThreadGroup g;
    auto st = g.Go([] {});
    _exit(!st && Is(st.error(), ErrThreadStart) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the thread started or another error; 2: set-up";
}

}  // namespace
}  // namespace tarnwick::base
