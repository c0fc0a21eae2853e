/*
 * Launches a program that must survive its starter, by one of two routes. The plain route forks
 * twice and learns of a failed chdir or exec through a close-on-exec pipe; the breakaway route,
 * taken only when this process runs as a service, leaves the launch to systemd-run. Both report
 * how the launch went, not how the program later ends.
 */
#include "internal/platform/detached.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/random.h"
#include "internal/platform/known.h"
#include "internal/platform/scm.h"
#include "internal/platform/service.h"

namespace tarnwick::platform {

namespace {

// fork, setsid, fork again and exec, so that the grandchild belongs to
// init and leaves no zombie behind; the middle child's exit is reaped here.
base::Status doubleFork(const std::vector<std::string>& argv, const std::string& dir) {
  // Built before the fork: in a threaded process the child must not allocate, since another thread
  // may have held the heap lock when it was copied.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return base::Fail(base::ErrnoError("fork", argv[0], e));
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    ::setsid();
    // The grandchild is not a session leader, so opening a terminal can never make it its
    // controlling terminal.
    pid_t g = ::fork();
    if (g != 0) ::_exit(g < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // A blocked signal stays blocked across exec, so the starter's mask has to be cleared here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      e = errno;
    } else {
      ::execv(args[0], args.data());
      e = errno;
    }
    // Tell the starter why, through the pipe that exec would have closed.
    (void)!::write(pipefd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  // Waits for one of two ends: exec closes the last write end and n is 0, or an errno arrives
  // whole, such as ENOENT for a missing program. The parent's own write end must be closed by now,
  // or end of file would never come.
  ssize_t n = ::read(pipefd[0], &e, sizeof e);
  ::close(pipefd[0]);
  if (n == sizeof e && e != 0) return base::Fail(base::ErrnoError("exec", argv[0], e));
  // Status 1 means the second fork failed; its errno stays in the middle child, so EAGAIN stands
  // for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Fail(base::ErrnoError("fork", argv[0], EAGAIN));
  return base::Ok();
}

}  // namespace

base::Status StartDetached(const std::vector<std::string>& argv, const std::string& dir,
                           bool breakaway) {
  if (argv.empty()) return base::Fail(base::NewError("start: no program"));
  if (!breakaway || !RunningAsService()) return doubleFork(argv, dir);
  auto suffix = base::RandomHex(6);
  if (!suffix) return base::Fail(suffix.error());
  std::vector<std::string> args = {"--unit=tarnwick-updater-" + *suffix, "--collect", "--quiet",
                                   "--property=WorkingDirectory=" + dir, "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto r = ExecRunner(Join(SystemDir(), "systemd-run"), args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tarnwick::platform
