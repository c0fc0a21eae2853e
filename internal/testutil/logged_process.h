// A long-running child (such as `tarnwick serve`) whose log file a test
// watches for lines. For tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace tarnwick::testutil {

// argv started with its output in logPath; stopped by its pid when the
// object goes.
class LoggedProcess {
 public:
  LoggedProcess(const std::vector<std::string>& argv, const std::string& logPath,
                const std::vector<std::string>& extraEnv = {});

  // Waits until needle stands at least times in the log; gives up early
  // when the process has ended.
  bool WaitFor(const std::string& needle, int times = 1,
               std::chrono::seconds limit = std::chrono::seconds(60));
  [[nodiscard]] std::string Log() const { return ReadFile(log_); }
  [[nodiscard]] bool Running() { return proc_.Running(); }
  [[nodiscard]] pid_t pid() const { return proc_.pid(); }
  // SIGTERM; returns the waitpid status, or -1 when it did not end in 20 s.
  int Stop();
  // The resident memory of the process in KiB, or -1.
  [[nodiscard]] long RSS() const;

 private:
  std::string log_;
  Process proc_;
};

}  // namespace tarnwick::testutil
