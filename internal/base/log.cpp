#include "internal/base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "internal/base/text.h"

namespace tarnwick::base::log {

Value::Value(double v) : text_(fmt::format("{}", v)) {}
Value::Value(Duration d) : text_(FormatDuration(d)) {}
Value::Value(Time t) : text_(FormatRFC3339MilliLocal(t)) {}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string FormatValue(std::string_view v) {
  bool quote = v.empty() || !ValidUTF8(v);
  for (size_t i = 0; i < v.size() && !quote;) {
    Rune r = DecodeRune(v.substr(i));
    if (r.r == ' ' || r.r == '=' || r.r == '"' || !IsPrintRune(r.r)) quote = true;
    i += r.len;
  }
  return quote ? Quote(v) : std::string(v);
}

std::string FormatRecord(Time t, Level l, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string line = "time=";
  line += FormatRFC3339MilliLocal(t);
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  line += FormatValue(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += FormatValue(a.key);
    line += '=';
    line += FormatValue(a.value.text());
  }
  line += '\n';
  return line;
}

namespace {

class TextLogger : public Logger {
 public:
  TextLogger(io::Writer& w, Level min, Clock clock)
      : w_(w), min_(min), clock_(clock ? std::move(clock) : Clock(Now)) {}

  bool Enabled(Level l) const override { return static_cast<int>(l) >= static_cast<int>(min_); }

  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) override {
    if (!Enabled(l)) return;
    std::string line = FormatRecord(clock_(), l, msg, attrs);
    std::lock_guard lk(mu_);
    // A line that could not be written whole (a full disk) may have left
    // part of itself: it is ended first, so that the next line starts on a
    // line of its own. (A line none of which got out leaves an empty line.)
    if (torn_) line.insert(line.begin(), '\n');
    torn_ = !w_.Write(line);
  }

 private:
  io::Writer& w_;
  const Level min_;
  const Clock clock_;
  std::mutex mu_;      // serialises writes so lines never interleave; guards torn_
  bool torn_ = false;  // the last write failed, perhaps after part of its line
};

class FdWriter : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", fd_ == 1 ? "/dev/stdout" : "/dev/stderr", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

std::mutex g_mu;  // guards g_logger
std::shared_ptr<Logger> g_logger;

}  // namespace

io::Writer& Stderr() {
  static FdWriter w(2);
  return w;
}

io::Writer& Stdout() {
  static FdWriter w(1);
  return w;
}

std::shared_ptr<Logger> NewTextLogger(io::Writer& w, Level min, Clock clock) {
  return std::make_shared<TextLogger>(w, min, std::move(clock));
}

void SetDefault(std::shared_ptr<Logger> l) {
  std::lock_guard lk(g_mu);
  g_logger = std::move(l);
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lk(g_mu);
  if (!g_logger) g_logger = NewTextLogger(Stderr(), Level::kInfo);
  return g_logger;
}

void Log(Level l, std::string_view msg, Attrs attrs) {
  auto logger = Default();
  if (!logger->Enabled(l)) return;
  logger->Log(l, msg, std::vector<Attr>(attrs));
}

}  // namespace tarnwick::base::log
