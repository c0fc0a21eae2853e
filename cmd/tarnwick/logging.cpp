#include "cmd/tarnwick/logging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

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

namespace {

// Whether a line of the text logger is a warning or an error: its level
// follows the time, the first field, which holds no blank.
bool warnOrWorse(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view rest = line.substr(blank + 1);
  return rest.starts_with("level=WARN ") || rest.starts_with("level=ERROR ");
}

// The service log: the file while it takes what is written. A line it
// cannot take (a full disk, a folder that could not be made) goes to the
// fallback instead, standard error, which the service manager keeps in its
// journal; the first such line after the file failed says why, so that a
// start that cannot log is never silent. Warnings and errors go to the
// journal too, where the owner of a service looks first (why a start or an
// update failed), while the file keeps every line.
class serviceWriter final : public base::io::Writer {
 public:
  serviceWriter(std::string path, std::unique_ptr<base::io::File> file, base::Error openErr,
                base::io::Writer& fallback)
      : path_(std::move(path)), fallback_(fallback), file_(std::move(file)) {
    if (!file_) failing(openErr);
  }
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (file_) {
      // A line the file took in part is ended first, so that the next one
      // starts on a line of its own.
      std::string line = torn_ ? "\n" + std::string(data) : std::string(data);
      auto st = file_->Write(line);
      torn_ = !st;
      if (st) {
        failed_ = false;
        if (warnOrWorse(data)) (void)fallback_.Write(data);
        return base::Ok();
      }
      if (!failed_) failing(st.error());
    }
    return fallback_.Write(data);
  }
  void close() {
    std::lock_guard lock(mu_);
    if (file_) (void)file_->Close();
  }

 private:
  // REQUIRES: mu_ held (or construction).
  void failing(const base::Error& err) {
    failed_ = true;
    (void)fallback_.Write(
        log::FormatRecord(base::Now(), log::Level::kError,
                          "tarnwick: cannot write the log file; its lines go to standard error",
                          {{"file", path_}, {"err", err}}));
  }

  const std::string path_;
  base::io::Writer& fallback_;
  std::mutex mu_;  // guards file_, torn_ and failed_
  std::unique_ptr<base::io::File> file_;
  bool torn_ = false;    // the last write to the file failed, perhaps after part of its line
  bool failed_ = false;  // the file took nothing since the reason was told
};

}  // namespace

ServiceLog serviceLogIn(const std::string& dir, base::io::Writer& fallback) {
  const std::string path = platform::Join(dir, "tarnwick.log");
  std::unique_ptr<base::io::File> file;
  base::Error err;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    err = base::ErrnoError("mkdir", dir, ec.value());
  } else {
    ::chmod(dir.c_str(), 0750);
    int flags = O_WRONLY | O_APPEND | O_CREAT;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogFileLimit) flags |= O_TRUNC;
    if (auto f = base::io::File::Open(path, flags, 0640))
      file = std::make_unique<base::io::File>(std::move(*f));
    else
      err = f.error();
  }
  auto w = std::make_unique<serviceWriter>(path, std::move(file), err, fallback);
  serviceWriter* raw = w.get();
  return ServiceLog{std::move(w), [raw] { raw->close(); }};
}

ServiceLog serviceLog() { return serviceLogIn(platform::LogDir()); }

}  // namespace tarnwick::cmd
