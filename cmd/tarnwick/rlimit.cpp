/*
 * Reads both limits with getrlimit and, when they differ, writes them back with setrlimit, the
 * soft one set to the hard one.
 */
#include "cmd/tarnwick/rlimit.h"

#include <sys/resource.h>

#include <cerrno>

namespace tarnwick::cmd {

base::Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return base::Fail(base::ErrnoError("getrlimit", "RLIMIT_NOFILE", errno));
  OpenFileLimit out{rl.rlim_cur, rl.rlim_cur, rl.rlim_max};
  if (rl.rlim_cur == rl.rlim_max) return out;
  // The copy keeps rlim_max: setrlimit writes both limits, and an unprivileged process cannot
  // raise a lowered hard limit again.
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return base::Fail(base::ErrnoError("setrlimit", "RLIMIT_NOFILE", errno));
  out.soft = raised.rlim_cur;
  return out;
}

}  // namespace tarnwick::cmd
