// Spawn attributes shared by everything that starts a child process.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace tarnwick::base {

// Sets attr so that the child starts with no signal blocked and every
// disposition at its default, and returns the flags that say so, to be
// given to posix_spawnattr_setflags with any others. The server blocks
// SIGTERM and SIGINT in every thread for its own watcher and ignores
// SIGPIPE: a child would inherit both, and outlive the stop that SIGTERM
// should bring it.
inline short CleanSignals(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

}  // namespace tarnwick::base
