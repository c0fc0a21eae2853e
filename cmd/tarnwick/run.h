// The command line: dispatch of the first argument to a command.
#pragma once

#include <string>
#include <vector>

#include "internal/base/io.h"

namespace tarnwick::cmd {

// Runs the command named by args[0] with the rest; returns the exit code:
// 0 success, 1 failure, 2 usage error, 3 service not running.
int run(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err);

// The process-wide default data folder: TARNWICK_DATA when set and not
// empty, else platform::DataDir(). Decided once, at first use.
const std::string& defaultDataDir();

// What status and admin-reset print when dir holds no database: the missing
// database's line, then where to point them instead.
std::string noDatabase(const std::string& dir, const std::string& db, const base::Error& err);

int serve(const std::vector<std::string>& args);
int status(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err);
int adminReset(const std::vector<std::string>& args, base::io::Writer& out,
               base::io::Writer& err);
int healthcheck(const std::vector<std::string>& args, base::io::Writer& out,
                base::io::Writer& err);
int update(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err);
int verifyRelease(const std::vector<std::string>& args, base::io::Writer& out,
                  base::io::Writer& err);

}  // namespace tarnwick::cmd
