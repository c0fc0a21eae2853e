/*
 * Drives one cgroup folder through its control files: a pid written to cgroup.procs moves that
 * process, pids.max sets the cap, and the counters are read back as text. path_ is set only once
 * the folder exists, and the destructor cleans up only then.
 */
#include "internal/testutil/pids_cgroup.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwick::testutil {

namespace fs = std::filesystem;

namespace {

constexpr char kRoot[] = "/sys/fs/cgroup/pids";

// The flush matters: the kernel's refusal of a value shows only when the write happens, and before
// that the stream would still look good.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

PidsCgroup::PidsCgroup() {
  static std::atomic<int> seq{0};
  if (!fs::exists(std::string(kRoot) + "/cgroup.procs")) {
    err_ = "no pids cgroup controller at /sys/fs/cgroup/pids";
    return;
  }
  std::string p =
      std::string(kRoot) + "/tw-test-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
  std::error_code ec;
  if (!fs::create_directory(p, ec)) {
    err_ = "cannot make " + p + ": " + ec.message();
    return;
  }
  path_ = p;
}

PidsCgroup::~PidsCgroup() {
  if (path_.empty()) return;
  std::istringstream procs(readFile(path_ + "/cgroup.procs"));
  for (std::string pid; std::getline(procs, pid);)
    if (!pid.empty()) (void)writeFile(std::string(kRoot) + "/cgroup.procs", pid);
  std::error_code ec;
  fs::remove(path_, ec);
}

bool PidsCgroup::Add(pid_t pid) { return writeFile(path_ + "/cgroup.procs", std::to_string(pid)); }

long PidsCgroup::Current() const { return std::atol(readFile(path_ + "/pids.current").c_str()); }

bool PidsCgroup::SetMax(long max) {
  return writeFile(path_ + "/pids.max", max < 0 ? "max" : std::to_string(max));
}

long PidsCgroup::Refused() const {
  // "max N"
  std::string ev = readFile(path_ + "/pids.events");
  // For "max 3" this yields 3; a missing file or entry yields 0.
  auto at = ev.find("max ");
  return at == std::string::npos ? 0 : std::atol(ev.c_str() + at + 4);
}

}  // namespace tarnwick::testutil
