#include "cmd/tarnwick/logging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/platform/known.h"

namespace tarnwick::cmd {

namespace log = base::log;

log::Level logLevel(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "debug") return log::Level::kDebug;
  if (t == "warn" || t == "warning") return log::Level::kWarn;
  return log::Level::kInfo;
}

void setupLogging(base::io::Writer& w) {
  const char* env = std::getenv("TARNWICK_LOG");
  log::SetDefault(log::NewTextLogger(w, logLevel(env ? env : "")));
}

ServiceLog serviceLogIn(const std::string& dir) {
  ServiceLog out{std::make_unique<base::io::Discard>(), [] {}};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return out;
  ::chmod(dir.c_str(), 0750);
  std::string path = platform::Join(dir, "tarnwick.log");
  int flags = O_WRONLY | O_APPEND | O_CREAT;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogFileLimit) flags |= O_TRUNC;
  auto f = base::io::File::Open(path, flags, 0640);
  if (!f) return out;
  auto file = std::make_unique<base::io::File>(std::move(*f));
  base::io::File* raw = file.get();
  out.writer = std::move(file);
  out.close = [raw] { (void)raw->Close(); };
  return out;
}

ServiceLog serviceLog() { return serviceLogIn(platform::LogDir()); }

}  // namespace tarnwick::cmd
