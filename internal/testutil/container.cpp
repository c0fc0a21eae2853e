/*
 * Boots a systemd container and runs commands in it by entering the namespaces of its init
 * process. The constructor does not wait for the boot; FindInit then finds the init's pid and
 * keeps it in init_. In, and through it Sh and WaitSystemUp, need that pid, so FindInit must
 * succeed first.
 */
#include "internal/testutil/container.h"

#include <thread>

#include "internal/base/text.h"

namespace tarnwick::testutil {

using namespace std::chrono_literals;

Container::Container(const std::string& hostDir, const std::string& machine,
                     std::chrono::seconds lifetime, std::chrono::seconds commandLimit)
    : commandLimit_(commandLimit) {
  proc_ =
      Process({"timeout", std::to_string(lifetime.count()), "systemd-nspawn", "-q", "--register=no",
               "--keep-unit", "-D", "/", "--volatile=yes", "--private-network",
               "--bind=" + hostDir + ":/srv/t", "-M", machine, "--boot", "systemd.firstboot=off"},
              hostDir + "/nspawn.log");
}

Container::~Container() {
  // Without a known init there is nothing to enter, so only the wait remains, about 30 seconds at
  // most.
  if (init_ > 0) (void)In({"systemctl", "poweroff"});
  for (int i = 0; i < 300 && proc_.Running(); ++i) std::this_thread::sleep_for(100ms);
}

bool Container::FindInit() {
  for (int i = 0; i < 300; ++i) {
    pid_t nspawn = child(proc_.pid());
    pid_t c = nspawn > 0 ? child(nspawn) : -1;
    // The child may still be a helper, so both steps are walked anew each round until the name
    // fits. The kernel ends comm with a newline.
    if (c > 0 && ReadFile("/proc/" + std::to_string(c) + "/comm") == "systemd\n") {
      init_ = c;
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool Container::WaitSystemUp(std::string* state) {
  // The bus comes up a moment after the init starts.
  ProcessResult up;
  for (int i = 0; i < 120; ++i) {
    // The command itself waits for the boot to finish, but fails at once while the bus is missing,
    // hence the retries.
    up = In({"systemctl", "is-system-running", "--wait"});
    if (up.out.starts_with("running") || up.out.starts_with("degraded")) break;
    std::this_thread::sleep_for(500ms);
  }
  if (state) *state = up.out;
  return up.out.starts_with("running") || up.out.starts_with("degraded");
}

ProcessResult Container::In(const std::vector<std::string>& argv) {
  return In(argv, commandLimit_);
}

ProcessResult Container::In(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::vector<std::string> full{"nsenter", "-t", std::to_string(init_), "-m", "-u", "-i",
                                "-n",      "-p"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProcess(full, "", limit);
}

std::string Container::Sh(const std::string& script) {
  return std::string(base::TrimSpace(In({"sh", "-c", script}).out));
}

pid_t Container::child(pid_t p) {
  // The kernel lists the children's pids separated by spaces, and stoi stops at the first space:
  // "41 57 " gives 41.
  std::string kids =
      ReadFile("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
  return kids.empty() ? -1 : std::stoi(kids);
}

}  // namespace tarnwick::testutil
