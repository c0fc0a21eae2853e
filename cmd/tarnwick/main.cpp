#include <string>
#include <vector>

#include "cmd/tarnwick/run.h"
#include "internal/base/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::run(args, tarnwick::base::log::Stdout(), tarnwick::base::log::Stderr());
}
