// The process's limit of open files.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace tarnwick::cmd {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t soft = 0;    // the soft limit now
  uint64_t hard = 0;
};

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard one. Every
// connection costs descriptors, and the usual soft limit of 1,024 is spent
// by a few hundred idle clients, after which spool files no longer open.
// Call at start-up, before threads that open files start.
[[nodiscard]] base::Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace tarnwick::cmd
