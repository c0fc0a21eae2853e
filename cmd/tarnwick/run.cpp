/*
 * Compares the first argument with fixed names and hands the remaining arguments to the matching
 * command, whose return value becomes the exit code. Help and version are answered here and ignore
 * further arguments. The default data folder is also worked out here, and serve offers it as the
 * default of its data flag.
 */
#include "cmd/tarnwick/run.h"

#include <fmt/format.h>

#include <cstdlib>

#include "cmd/tarnwick/bench_render.h"
#include "cmd/tarnwick/usage.h"
#include "internal/app/lanip.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/platform/known.h"
#include "internal/service/command.h"
#include "internal/update/verify.h"

namespace tarnwick::cmd {

const std::string& defaultDataDir() {
  // The initialisation of a local static runs once even when several threads arrive together, so a
  // later change of TARNWICK_DATA has no effect and the returned reference stays valid.
  static const std::string dir = [] {
    const char* v = std::getenv("TARNWICK_DATA");
    if (v != nullptr && *v != '\0') return std::string(v);
    return platform::DataDir();
  }();
  return dir;
}

int run(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err) {
  // No command is a usage error; asking for help is not.
  if (args.empty()) {
    (void)err.Write(kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    (void)out.Write(kUsage);
    return 0;
  }
  // args is not empty here, so begin() + 1 is valid: {"status", "--data", "x"} leaves {"--data",
  // "x"}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "version" || cmd == "--version") {
    (void)out.Write(fmt::format("tarnwick {}\n", base::kBuildVersion));
    return 0;
  }
  if (cmd == "serve") return serve(rest);
  if (cmd == "status") return status(rest, out, err);
  if (cmd == "admin-reset") return adminReset(rest, out, err);
  if (cmd == "healthcheck") return healthcheck(rest, out, err);
  if (cmd == "bench-render") return BenchRender(rest, out, err);
  if (cmd == "service") {
    service::CommandDeps deps = service::CommandDeps::Default(app::LANIP);
    // Adds the update keys to the six strings it is given, so the service command need not supply
    // keys itself.
    deps.releaseCopy = [](const std::string& exe, const std::string& manifest,
                          const std::string& sig, const std::string& channel,
                          const std::string& artefact, const std::string& version) {
      return update::ReleaseCopy(exe, manifest, sig, channel, artefact, version,
                                 update::TrustedKeys());
    };
    return service::ServiceCmd(rest, out, err, deps);
  }
  if (cmd == "update") return update(rest, out, err);
  if (cmd == "verify-release") return verifyRelease(rest, out, err);
  (void)err.Write(fmt::format(
      "tarnwick: unknown command {}\ntarnwick: run \"tarnwick help\" for the list of commands\n",
      base::Quote(cmd)));
  // Reached when no name matched; case counts, so "Serve" ends here.
  return 2;
}

}  // namespace tarnwick::cmd
