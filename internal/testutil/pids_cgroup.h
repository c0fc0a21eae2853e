// A pids cgroup (cgroup v1 "pids" controller) that holds one process and
// caps its threads, so that a test can make the system refuse thread starts
// in a real process. For tests only; needs root and the pids controller.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnwick::testutil {

class PidsCgroup {
 public:
  // Makes a fresh group under /sys/fs/cgroup/pids; ok() tells whether it
  // exists (error() why not).
  PidsCgroup();
  // Moves any process left in the group back to the root and removes it.
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  [[nodiscard]] bool ok() const { return !path_.empty(); }
  [[nodiscard]] const std::string& error() const { return err_; }

  // Moves pid (all its threads) into the group.
  [[nodiscard]] bool Add(pid_t pid);
  // The tasks in the group now.
  [[nodiscard]] long Current() const;
  // Caps the tasks of the group; max < 0 lifts the cap.
  [[nodiscard]] bool SetMax(long max);
  // How many forks or thread starts the cap has refused so far.
  [[nodiscard]] long Refused() const;

 private:
  std::string path_;
  std::string err_;
};

}  // namespace tarnwick::testutil
