/*
 * Follows a child through two channels: its log file, which is reread in full at each poll, and
 * its pid, which gives the exit status and the memory figure from /proc.
 */
#include "internal/testutil/logged_process.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace tarnwick::testutil {

LoggedProcess::LoggedProcess(const std::vector<std::string>& argv, const std::string& logPath,
                             const std::vector<std::string>& extraEnv)
    : log_(logPath), proc_(argv, logPath, extraEnv) {}

bool LoggedProcess::WaitFor(const std::string& needle, int times, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (CountOf(Log(), needle) >= times) return true;
    if (!proc_.Running()) break;
    std::this_thread::sleep_for(50ms);
  }
  // One last read after the loop, since the process may have written the line just before it ended
  // or during the last sleep.
  return CountOf(Log(), needle) >= times;
}

int LoggedProcess::Stop() { return proc_.Signal(SIGTERM, std::chrono::seconds(20)); }

long LoggedProcess::RSS() const {
  std::ifstream in("/proc/" + std::to_string(proc_.pid()) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmRSS:")) return std::atol(l.c_str() + 6);
  return -1;
}

}  // namespace tarnwick::testutil
