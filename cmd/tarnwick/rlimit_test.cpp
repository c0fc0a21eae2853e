#include "cmd/tarnwick/rlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::cmd {
namespace {

// Runs fn in a child process (the limits of this test process stay as they
// are) and returns its exit code.
int inChild(int (*fn)()) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardOne) {
  int code = inChild([] {
    // The usual soft limit of a service, under a hard limit above it.
    rlimit low{1024, 4096};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
    auto lim = RaiseOpenFileLimit();
    if (!lim) return 11;
    if (lim->before != 1024 || lim->soft != 4096 || lim->hard != 4096) return 12;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != 4096 || now.rlim_max != 4096)
      return 13;
    // Already at the hard limit: nothing changes.
    auto again = RaiseOpenFileLimit();
    if (!again || again->before != 4096 || again->soft != 4096) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnwick::cmd
