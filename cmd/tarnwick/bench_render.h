// The bench-render command: times the renderer on one PDF.
#pragma once

#include <string>
#include <vector>

#include "internal/base/io.h"

namespace tarnwick::cmd {

// Runs `bench-render <file.pdf>` with the arguments after the command name.
// Renders every page onto an A4 sheet at 300 dpi in colour, prints the
// engine's start-up time on err and the time per page on out, and returns
// the exit code: 0 success, 1 failure, 2 usage.
int BenchRender(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err);

}  // namespace tarnwick::cmd
