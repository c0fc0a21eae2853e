// RFC 2579 DateAndTime: year (2 bytes), month, day, hour, minutes, seconds,
// deci-seconds, direction from UTC ('+' or '-'), hours and minutes from UTC.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/ippwire/wire.h"

namespace tarnwick::ippwire::wire {
namespace {

// Converts between a point in time with a UTC offset and the fixed-size wire form. Encoding shifts
// the time by its offset, splits it into days and second of day, and turns the days into a
// calendar date. Decoding checks field ranges, reverses that arithmetic, then encodes the result
// again and accepts it only if the bytes match the input.
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds towards negative infinity, where plain division rounds towards zero, so remainders stay
// non-negative before 1970: floorDiv(-1, 86400) is -1, leaving second 86399 of the previous day.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. A day past the end of
// its month counts on into the next month, as calendar arithmetic does.
constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last and keeps it out of the month
  // formula. 1970-01-01 becomes year 1969, day 306; era 4 gives 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. The last one matters on the final
  // day of an era: 146096 would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2024, 2, 30) == daysFromCivil(2024, 3, 1));
static_assert(civilFromDays(daysFromCivil(2024, 2, 29)).day == 29);

}  // namespace

void encodeTime(const DateTime& t, uint8_t out[kDateTimeSize]) {
  const int64_t ns = t.At.time_since_epoch().count();
  const int64_t secs = floorDiv(ns, kNanosPerSecond);
  const int64_t frac = ns - secs * kNanosPerSecond;  // 0 <= frac < 1e9
  const int64_t local = secs + t.Offset;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t sod = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);

  put16(out, static_cast<uint16_t>(c.year));
  out[2] = static_cast<uint8_t>(c.month);
  out[3] = static_cast<uint8_t>(c.day);
  out[4] = static_cast<uint8_t>(sod / 3600);
  out[5] = static_cast<uint8_t>(sod / 60 % 60);
  out[6] = static_cast<uint8_t>(sod % 60);
  out[7] = static_cast<uint8_t>(frac / 100'000'000);
  out[8] = t.Offset < 0 ? '-' : '+';
  // Widened before negation, so the smallest 32-bit offset does not overflow. An offset of -19800
  // is written as '-', 5, 30.
  const int64_t off = t.Offset < 0 ? -int64_t{t.Offset} : int64_t{t.Offset};
  out[9] = static_cast<uint8_t>(off / 3600);
  out[10] = static_cast<uint8_t>(off % 3600 / 60);
}

std::optional<DateTime> decodeTime(std::span<const uint8_t> b) {
  if (b.size() != kDateTimeSize) return std::nullopt;
  const int64_t year = be16(b.data());
  const int64_t month = b[2], day = b[3], hour = b[4], minute = b[5], second = b[6];
  const int64_t deci = b[7], offHours = b[9], offMinutes = b[10];
  const uint8_t dir = b[8];
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      deci > 9 || (dir != '+' && dir != '-') || offHours > 23 || offMinutes > 59)
    return std::nullopt;

  const int64_t offset = (dir == '-' ? -1 : 1) * (offHours * 3600 + offMinutes * 60);
  const int64_t utc = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                      second - offset;
  // The years that a point in time of nanoseconds cannot hold stay raw.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  // The limit is one whole second short of the maximum, which leaves room for the deciseconds
  // added below.
  if (utc > kMaxSeconds || utc < -kMaxSeconds) return std::nullopt;

  DateTime t{base::Time(base::Duration(utc * kNanosPerSecond + deci * 100'000'000)),
             static_cast<int32_t>(offset)};
  uint8_t again[kDateTimeSize];
  encodeTime(t, again);
  // Catches what the range checks let through: February 30 comes back as March 1 or 2, second 60
  // as the next minute, and a zero offset marked '-' as '+'.
  if (std::memcmp(again, b.data(), kDateTimeSize) != 0) return std::nullopt;
  return t;
}

}  // namespace tarnwick::ippwire::wire
