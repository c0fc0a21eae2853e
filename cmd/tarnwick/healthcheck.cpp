// The healthcheck command: asks the running server's /healthz once.
#include <fmt/format.h>

#include "cmd/tarnwick/run.h"
#include "internal/base/context.h"
#include "internal/base/flag.h"
#include "internal/update/health.h"

namespace tarnwick::cmd {

int healthcheck(const std::vector<std::string>& args, base::io::Writer& out,
                base::io::Writer& err) {
  base::FlagSet fs("healthcheck", err);
  std::string* addr = fs.String("addr", "127.0.0.1:8631", "the admin listener");
  // The one line below says what it takes; the flag list would say it twice.
  fs.Usage = [] {};
  if (!fs.Parse(args) || !fs.Args().empty()) {
    (void)err.Write("usage: tarnwick healthcheck [--addr HOST:PORT]\n");
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto version = update::HealthCheck()(ctx, *addr);
  cancel();
  if (!version) {
    (void)err.Write(fmt::format("tarnwick: healthcheck {}: {}\n", *addr, version.error().Text()));
    return 1;
  }
  (void)out.Write(fmt::format("ok {}\n", *version));
  return 0;
}

}  // namespace tarnwick::cmd
