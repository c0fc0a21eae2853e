/*
 * Converts times to and from RFC 3339 text and durations to and from text such as 1h2m3.5s, and
 * runs one-shot timers. Dates are worked out from whole seconds since 1970 by a pair of functions
 * that map day counts to calendar dates and back. Timers share a single TimerThread, whose mutex
 * guards a map ordered by due time: AfterFunc and Reset add entries, and Stop removes them. The
 * thread sleeps until the first entry is due, takes it out and runs its function with the mutex
 * released.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace tarnwick::base {

Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

Time FromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

int64_t ToUnix(Time t) {
  // floor, unlike a plain cast, rounds times before 1970 down: -1 ns gives second -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time TruncateSeconds(Time t) { return FromUnix(ToUnix(t)); }

namespace {

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm), so that
// formatting never depends on the C library's locale or time zone state.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from 0000-03-01 instead, so that a year starts in March and the leap day comes
  // last. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that
  // year, which ends as 1970-01-01.
  z += 719468;
  // Rounds down for negative z as well, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0; from there each run of five months has 153 days.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) y += 1;
}

// The inverse of CivilFromDays, with the same March-based year and 400-year eras.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatCivil(int64_t secs) {
  // Rounds down so that rem stays within 0 to 86399: second -1 gives day -1 and rem 86399, printed
  // as 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

}  // namespace

std::string FormatRFC3339(Time t) { return FormatCivil(ToUnix(t)) + "Z"; }

std::string FormatRFC3339MilliLocal(Time t) {
  int64_t secs = ToUnix(t);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() -
               secs * 1000;
  time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  localtime_r(&tt, &local);
  long off = local.tm_gmtoff;
  // FormatCivil knows no zones, so adding the offset first makes it print local clock time.
  std::string s = FormatCivil(secs + off) + fmt::format(".{:03d}", ms);
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken; a positive off keeps the minus out of both fields. -12600 prints as
  // -03:30.
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: invalid RFC 3339 time", Quote(s)); };
  // Reads exactly n digits at pos into out; a sign, a space or the end of s makes it fail.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test must come before the fixed indexes are read. 20 is the 19 characters up to the
  // seconds plus at least one for the zone.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return bad();
  // Time counts nanoseconds in 64 bits: about 1678 to 2261.
  if (y < 1678 || y > 2261) return Failf("parsing time {}: year out of range", Quote(s));
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // The first digit counts 100000000 ns, so .5 gives 500000000. After nine digits scale is 0 and
    // further digits add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  // The offset is subtracted to reach UTC: 03:00:00+03:00 has off = 10800 and gives 00:00:00Z.
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + sec - off;
  return FromUnix(secs) + Duration(nanos);
}

namespace {

// Go's fmtFrac/fmtInt: v with prec decimal digits of fraction, trailing zeros dropped.
std::string FracText(uint64_t v, int prec, uint64_t& rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come from the right, so zeros are skipped until the first nonzero one. v = 1100 with
    // prec 3 gives .1 and rest 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  rest = v;
  return digits;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  // Adding 1 before negating avoids overflow for the most negative count, which has no positive
  // int64_t counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms.
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = FracText(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = FracText(u, 9, rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + frac + "s";
    // Once minutes or hours remain, the minutes are written even when 0, so 3600 s gives 1h0m0s.
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view s) {
  // s is eaten up by the parsing, so the full text is kept for the error messages.
  std::string orig(s);
  auto bad = [&] { return Failf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value allowed without a unit; the sign is already gone, so -0 passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      i++;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        i++;
        any = true;
      }
    }
    if (!any) return bad();
    // The unit runs up to the next digit or dot, which splits 1h30m into 1h and 30m.
    size_t j = i;
    while (j < s.size() && s[j] != '.' && (s[j] < '0' || s[j] > '9')) j++;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Failf("time: missing unit in duration {}", Quote(orig));
    else
      return Failf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    total += v * mult;
    // Tested after each part, so that llround below gets a value that fits in int64_t.
    if (total > 9.2233720368547758e18L) return bad();
    s.remove_prefix(j);
  }
  // Fractions such as 0.001 are inexact in binary; rounding restores the whole nanosecond.
  int64_t n = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -n : n);
}

// The process's timer thread: one ordered map of due times, started on first use.
struct Timer::State {
  std::function<void()> fn;
  bool active = false;
  // due and seq form the map key, so they must not change while the timer is queued; Cancel needs
  // them to find the entry.
  MonoTime due;
  uint64_t seq = 0;
};

namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread t;
    return t;
  }

  // s must not be queued already: its old key would be overwritten and Cancel could no longer find
  // that entry.
  void Schedule(const std::shared_ptr<Timer::State>& s, Duration d) {
    std::lock_guard lk(mu_);
    startLocked();
    s->active = true;
    s->due = std::chrono::steady_clock::now() + d;
    // The rising number keeps keys unique and fires timers with equal due times in the order they
    // were scheduled.
    s->seq = ++seq_;
    queue_.emplace(std::make_pair(s->due, s->seq), s);
    // The new timer may be due before the one the thread is waiting for.
    cv_.notify_one();
  }

  bool Cancel(const std::shared_ptr<Timer::State>& s) {
    std::lock_guard lk(mu_);
    // False also while fn is running: Cancel does not wait for it to finish.
    if (!s->active) return false;
    s->active = false;
    queue_.erase(std::make_pair(s->due, s->seq));
    return true;
  }

  ~TimerThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    // Joined after the lock is released, because loop needs mu_ to see stop_ and return.
    if (thread_.joinable()) thread_.join();
  }

 private:
  TimerThread() {
    std::lock_guard lk(mu_);
    startLocked();
  }

  // Without a thread (a task limit) timers wait in the queue; each later
  // Schedule tries again, and the thread fires what is due once it runs.
  void startLocked() {
    if (thread_.joinable()) return;
    if (auto t = StartThread([this] { loop(); })) thread_ = std::move(*t);
  }

  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // Copied: a Cancel during the wait erases the node that holds the key.
      const MonoTime due = it->first.first;
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, due);
        // The wait may end early through a new timer, a stop or a spurious wakeup, so the queue is
        // looked at afresh.
        continue;
      }
      // This copy keeps the State alive once erase destroys the one in the map.
      auto s = it->second;
      queue_.erase(it);
      s->active = false;
      auto fn = s->fn;
      // fn may itself start, stop or reset timers, which would deadlock if mu_ were still held.
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
  }

  std::mutex mu_;  // guards queue_, seq_, stop_ and every State's active/due/seq
  std::condition_variable cv_;
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<Timer::State>> queue_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Timer AfterFunc(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->fn = std::move(fn);
  TimerThread::Get().Schedule(s, d);
  // The queue holds its own reference, so dropping the returned Timer does not cancel it.
  return Timer(s);
}

bool Timer::Stop() { return state_ && TimerThread::Get().Cancel(state_); }

bool Timer::Reset(Duration d) {
  if (!state_) return false;
  // Cancel must come before Schedule, which expects a timer that is not queued. A timer that has
  // already fired is simply armed again.
  bool was = TimerThread::Get().Cancel(state_);
  TimerThread::Get().Schedule(state_, d);
  return was;
}

}  // namespace tarnwick::base
