// A throw-away systemd container for tests of the service manager: the
// machine's own OS booted by systemd-nspawn on a fresh tmpfs root over the
// host's read-only /usr, with its own loopback only and a folder of the host
// bound at /srv/t. systemd is never started as an init on the machine
// itself. Needs root. For tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace tarnwick::testutil {

class Container {
 public:
  // Boots the container named machine with hostDir at /srv/t (the nspawn
  // log goes to hostDir/nspawn.log); timeout ends it after lifetime at the
  // latest. commandLimit is the default time limit of In.
  Container(const std::string& hostDir, const std::string& machine, std::chrono::seconds lifetime,
            std::chrono::seconds commandLimit);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  // Powers the container off and waits for it to end.
  ~Container();

  // Waits for the container's init: the child of systemd-nspawn, itself the
  // child of timeout (nspawn passes through helper processes before it).
  bool FindInit();
  // Waits until systemd says the system is running or degraded (usual
  // here: some of the host's services cannot start). state gets its last
  // answer.
  bool WaitSystemUp(std::string* state = nullptr);
  // Both.
  bool Boot() { return FindInit() && WaitSystemUp(); }

  // Runs argv inside the container, in all of its namespaces.
  ProcessResult In(const std::vector<std::string>& argv);
  ProcessResult In(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
  // The output of a shell script run inside, without surrounding space.
  std::string Sh(const std::string& script);

 private:
  static pid_t child(pid_t p);

  std::chrono::seconds commandLimit_;
  Process proc_;
  pid_t init_ = -1;
};

}  // namespace tarnwick::testutil
