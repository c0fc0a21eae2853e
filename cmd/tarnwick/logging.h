// The process-wide logger's set-up and the service log file.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/io.h"
#include "internal/base/log.h"

namespace tarnwick::cmd {

// The level for a TARNWICK_LOG value: "debug"; "warn" or "warning"; else info.
[[nodiscard]] base::log::Level logLevel(std::string_view text);

// Installs a text logger writing to w, at the level TARNWICK_LOG names now,
// as the process-wide default. Call once, from the main thread, before any
// other thread starts. w must live until the process ends or the logger is
// replaced.
void setupLogging(base::io::Writer& w);

// The log destination under the service manager: tarnwick.log in the logs
// folder, emptied at start when larger than 10 MiB. Never fails: a line the
// file cannot take (the folder or file cannot be made, the disk is full)
// goes to standard error, the service manager's journal, and the first one
// after the file failed is "tarnwick: cannot write the log file; its lines
// go to standard error" with the file and the error. Warnings and errors
// go to standard error as well as to the file.
struct ServiceLog {
  std::unique_ptr<base::io::Writer> writer;
  std::function<void()> close;
};
[[nodiscard]] ServiceLog serviceLog();
// The same, with the folder and the fallback given (serviceLog uses
// platform::LogDir() and standard error). fallback must outlive the log.
[[nodiscard]] ServiceLog serviceLogIn(const std::string& dir,
                                      base::io::Writer& fallback = base::log::Stderr());

inline constexpr int64_t kLogFileLimit = 10 * 1024 * 1024;

}  // namespace tarnwick::cmd
