// Known folders and the program's fixed paths.
//
// The program keeps its data under the machine-wide application-data folder,
// installs its executable under the programs folder and finds system tools in
// the system folder. On this machine those are /var/lib, /opt and /usr/bin;
// the environment variables TARNWICK_PROGRAMDATA, TARNWICK_PROGRAMFILES and
// TARNWICK_SYSTEMDIR stand in for what the operating system reports, so that
// tests can move them. Every function here is stateless and may be called from
// any thread; each call asks again.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::platform {

enum class KnownFolder { kProgramData, kProgramFiles, kSystem };

// The folder's path as the system reports it, trailing separators removed, or
// fallback when it cannot be read or is not an absolute local path.
[[nodiscard]] std::string Known(KnownFolder id, std::string_view fallback);

// The check and trimming of a reported folder path: accepted only when the
// query succeeded (err is nil) and the path is absolute on a local volume: a
// drive form ("D:\...") or a POSIX form ("/..."). UNC and relative paths give
// the fallback. Every trailing separator is removed, so "D:\" gives "D:".
[[nodiscard]] std::string KnownOr(std::string_view path, const base::Error& err,
                                  std::string_view fallback);

// The default data folder: the application-data folder and "tarnwick".
[[nodiscard]] std::string DataDir();
// The service log folder: always "logs" under the default data folder.
[[nodiscard]] std::string LogDir();
// Where the service's executable is installed.
[[nodiscard]] std::string BinPath();
// The folder of the system's own tools.
[[nodiscard]] std::string SystemDir();

// Joins path elements with the separator of this machine.
[[nodiscard]] std::string Join(std::string_view a, std::string_view b);

}  // namespace tarnwick::platform
