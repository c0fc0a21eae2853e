// The service command: installs, removes, queries, starts and stops the
// system service from a console.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/service/installer.h"

namespace tarnwick::service {

// What the command reaches through replaceable values; Default() gives the
// product's.
struct CommandDeps {
  std::function<std::unique_ptr<Manager>(Config)> newManager;
  std::function<bool()> isAdmin;
  std::function<base::Result<std::string>()> executable;  // the running executable's path
  std::function<std::string()> lanIP;                     // empty: no LAN address
  // Verifies the running executable exe against a signed release and gives
  // the copy that installs it; empty: installing from a release is refused.
  std::function<base::Result<CopyFunc>(const std::string& exe, const std::string& manifest,
                                       const std::string& sig, const std::string& channel,
                                       const std::string& artefact, const std::string& version)>
      releaseCopy;
  // The fixed places of the installation.
  std::string bin, data, logs;
  [[nodiscard]] static CommandDeps Default(std::function<std::string()> lanIP);
};

// The arguments after "service"; returns the exit code: 0 success (status:
// running), 1 failure, 2 usage error, 3 status found it stopped or not
// installed.
[[nodiscard]] int ServiceCmd(const std::vector<std::string>& args, base::io::Writer& out,
                             base::io::Writer& err, const CommandDeps& deps);

inline constexpr char kServiceUsage[] =
    "usage: tarnwick service install [--public-port N] [--keep-disabled] [--offline] [--manifest "
    "FILE --sig FILE --artefact OS-ARCH [--channel stable|beta] [--version X.Y.Z]] | uninstall "
    "[--purge] | status | start | stop";

}  // namespace tarnwick::service
