/*
 * Turns times and id lists into the text the database holds and back, and builds the SQL that
 * recognises generic names. The optional forms tsPtr and parsePtr handle absence and leave the
 * rest to ts and parseTS. Text that does not parse comes back as a failed Result, and the JSON
 * library's exceptions are caught here. The SQL strings are built on first use and then shared for
 * the life of the process.
 */
#include "internal/store/values.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/model/device.h"

namespace tarnwick::store {

namespace {

// Earlier versions wrote their zero time as year 1. Our times count
// nanoseconds from 1970 in 64 bits, which reach from 1678 to 2262.
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
// Only years that fit whole are allowed: the 64-bit range begins during 1677 and ends during 2262,
// so both of those are left out.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;

}  // namespace

std::string ts(base::Time t) {
  if (base::IsZero(t)) return std::string(kZeroText);
  return base::FormatRFC3339(t);
}

std::optional<std::string> tsPtr(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  return ts(*t);
}

base::Result<base::Time> parseTS(std::string_view text) {
  // This must come before the range check, which would refuse the zero text for its year 1.
  if (text.empty() || text == kZeroText) return base::Time{};
  if (text.size() >= 4 &&
      std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    int year =
        (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    if (year < kMinYear || year > kMaxYear)
      return base::Failf("parsing time {}: year out of range", base::Quote(text));
  }
  return base::ParseRFC3339(text);
}

base::Result<std::optional<base::Time>> parsePtr(const std::optional<std::string>& text) {
  // The zero text is not absence: "0001-01-01T00:00:00Z" gives an optional that holds the zero
  // time. tsPtr likewise writes a present zero time as that text, not as NULL.
  if (!text || text->empty()) return std::optional<base::Time>();
  TW_ASSIGN_OR_RETURN(base::Time t, parseTS(*text));
  return std::optional<base::Time>(t);
}

const std::string& genericList() {
  static const std::string list = [] {
    std::vector<std::string_view> names(model::GenericNames().begin(), model::GenericNames().end());
    std::sort(names.begin(), names.end());
    std::string out;
    for (std::string_view n : names) {
      if (!out.empty()) out += ',';
      out += '\'';
      out += n;
      out += '\'';
    }
    return out;
  }();
  return list;
}

const std::string& genericCondition() {
  // A name of one character or none after trimming counts as generic, so " x " matches. A NULL
  // reported_name makes the condition NULL, not true. The OR stands without outer parentheses, so
  // a query that joins this with AND must add them.
  static const std::string cond =
      "length(trim(reported_name)) < 2 OR lower(trim(reported_name)) IN (" + genericList() + ")";
  return cond;
}

std::string idsJSON(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

namespace {

// The form idsJSON writes ("[]", "[3]", "[1,12]"), read without the JSON
// parser: a device's list is read on every request it makes. nullopt for
// any other text, which the parser then reads.
std::optional<std::vector<int64_t>> parseCanonicalIDs(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<int64_t> ids;
  text = text.substr(1, text.size() - 2);
  if (text.empty()) return ids;
  for (;;) {
    size_t n = 0;
    int64_t v = 0;
    // At most 18 digits: no overflow to check. A leading zero is JSON only alone.
    while (n < text.size() && n < 18 && text[n] >= '0' && text[n] <= '9') {
      v = v * 10 + (text[n] - '0');
      n++;
    }
    // No digits means a space, a minus sign or a trailing comma, as in "[1, 2]", "[-1]" or "[1,]";
    // the JSON parser decides those. A 19-digit number stops at 18 digits and fails the comma test
    // below.
    if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
    ids.push_back(v);
    if (n == text.size()) return ids;
    if (text[n] != ',') return std::nullopt;
    text.remove_prefix(n + 1);
  }
}

}  // namespace

base::Result<std::vector<int64_t>> parseIDs(std::string_view text) {
  if (auto ids = parseCanonicalIDs(text)) return std::move(*ids);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // The library's message without its "[json.exception...] " tag.
    std::string_view what = e.what();
    if (size_t end = what.find("] "); what.starts_with("[json.") && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return base::Failf("printer_ids: json: {}", what);
  }
  std::vector<int64_t> ids;
  if (doc.is_null()) return ids;
  if (!doc.is_array())
    return base::Failf("printer_ids: want a JSON array of integers, got {}", base::Quote(text));
  for (const auto& v : doc) {
    if (v.is_null()) {
      // A null element reads as 0 and keeps its place: "[4,null]" gives 4 and 0.
      ids.push_back(0);
      continue;
    }
    // Values above INT64_MAX are held as unsigned and would turn negative in the conversion below.
    // A float such as 1.0 is refused too.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
      return base::Failf("printer_ids: want a JSON array of integers, got {}", base::Quote(text));
    ids.push_back(v.get<int64_t>());
  }
  return ids;
}

}  // namespace tarnwick::store
