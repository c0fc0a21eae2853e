#include <string>
#include <vector>

#include "cmd/tarnwick/run.h"
#include "internal/base/log.h"
#include "internal/render/render.h"

int main(int argc, char** argv) {
  // The PDF renderer's engine is this same executable started again; it
  // must take over before anything else runs.
  tarnwick::render::MaybeRunEngine(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::run(args, tarnwick::base::log::Stdout(), tarnwick::base::log::Stderr());
}
