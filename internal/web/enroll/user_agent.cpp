// What the enrollment page reads from the request's headers.
#include <charconv>
#include <optional>

#include "internal/base/text.h"
#include "internal/web/enroll/enroll.h"

namespace tarnwick::web::enroll {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One to three digits at s[i..]: their count, or 0.
size_t digits(std::string_view s, size_t i) {
  // Counting stops at three, so a longer run of digits also gives 3 and the caller has to look at
  // what follows.
  size_t n = 0;
  while (n < 3 && i + n < s.size() && isDigit(s[i + n])) n++;
  return n;
}

// The numbers stay text, so the name shows the digits as they were sent.
struct iosVersion {
  std::string major, minor;
};

// The first match of (?:iPhone OS|CPU OS) (\d{1,3})_(\d{1,3}), scanned by
// hand: the agent is the client's text and a scan is linear in it.
std::optional<iosVersion> matchVersion(std::string_view ua) {
  // A failed attempt moves on to the next character. In "x CPU OS 9 iPhone OS 18_0" the 9 has no
  // underscore after it, and the scan goes on to find 18 and 0.
  for (size_t at = 0; at < ua.size(); at++) {
    size_t i = at;
    std::string_view rest = ua.substr(at);
    if (rest.starts_with("iPhone OS ")) {
      i += 10;
    } else if (rest.starts_with("CPU OS ")) {
      i += 7;
    } else {
      continue;
    }
    size_t n1 = digits(ua, i);
    // A fourth digit stands where the underscore must: no match here.
    if (n1 == 0 || i + n1 >= ua.size() || ua[i + n1] != '_') continue;
    // A longer minor number is cut rather than refused: "123_456789" gives 123 and 456.
    size_t n2 = digits(ua, i + n1 + 1);
    if (n2 == 0) continue;
    return iosVersion{std::string(ua.substr(i, n1)), std::string(ua.substr(i + n1 + 1, n2))};
  }
  return std::nullopt;
}

std::string deviceNameFromUA1(std::string_view ua) {
  std::optional<iosVersion> v = matchVersion(ua);
  // Tested before iPad. An iPod whose agent says "CPU iPhone OS 15_8" is therefore named as an
  // iPhone.
  if (contains(ua, "iPhone") && v) return "iPhone \u00B7 iOS " + v->major + "." + v->minor;
  if (contains(ua, "iPad") && v) {
    int major = 0;
    // matchVersion leaves at most three digits, so the number fits an int. Major 12 gives "iOS",
    // 13 and above "iPadOS".
    std::from_chars(v->major.data(), v->major.data() + v->major.size(), major);
    return std::string("iPad \u00B7 ") + (major < 13 ? "iOS " : "iPadOS ") + v->major + "." +
           v->minor;
  }
  // An iPad asking for desktop pages calls itself a Macintosh, and "Mobile/" gives it away. Its
  // agent has no iPad version, so none is shown.
  if (contains(ua, "iPad") || (contains(ua, "Macintosh") && contains(ua, "Mobile/"))) return "iPad";
  return "";
}

// A q-value as a decimal floating-point number; nothing when it is not one.
std::optional<double> parseWeight(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool isAppleMobile(std::string_view ua) {
  return contains(ua, "iPhone") || contains(ua, "iPad") || contains(ua, "iPod") ||
         (contains(ua, "Macintosh") && contains(ua, "Mobile/"));
}

bool isPreviewBot(std::string_view ua) {
  std::string lower = base::ToLower(ua);
  for (std::string_view bot : {"facebookexternalhit", "twitterbot", "whatsapp", "telegrambot",
                               "slackbot", "discordbot", "bot", "preview"})
    if (contains(lower, bot)) return true;
  return false;
}

std::string deviceNameFromUA(std::string_view ua) {
  std::string name = deviceNameFromUA1(ua);
  std::string_view rest = name;
  // Counts up to 40 code points but adds up their bytes, so a cut cannot split a character such as
  // the two-byte middle dot.
  size_t bytes = 0;
  for (int n = 0; n < 40 && bytes < rest.size(); n++)
    bytes += base::DecodeRune(rest.substr(bytes)).len;
  name.resize(bytes);
  return name;
}

std::string pickLang(std::string_view header) {
  std::string best = "en";
  // Below any weight that is accepted, so the first supported language with a positive weight
  // replaces the default "en".
  double bestWeight = -1;
  size_t start = 0;
  for (;;) {
    size_t comma = header.find(',', start);
    // At the last item comma is npos; the length is then larger than what is left, and substr
    // stops at the end.
    std::string_view item = base::TrimSpace(header.substr(start, comma - start));
    std::string_view tag = item, params;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      tag = item.substr(0, semi);
      params = item.substr(semi + 1);
    }
    double weight = 1;
    params = base::TrimSpace(params);
    // A missing or unreadable weight counts as 1: "ar;q=x" ranks like plain "ar".
    if (size_t q = params.find("q="); q != std::string_view::npos)
      weight = parseWeight(base::TrimSpace(params.substr(q + 2))).value_or(1);
    std::string lang = base::ToLower(base::TrimSpace(tag));
    lang = lang.substr(0, lang.find('-'));
    // The strict comparison lets the earlier of two equal weights win. Weight 0 refuses a
    // language, and NaN fails both comparisons, so it is passed over.
    if ((lang == "en" || lang == "ar" || lang == "tr") && weight > bestWeight && weight > 0) {
      best = lang;
      bestWeight = weight;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return best;
}

}  // namespace tarnwick::web::enroll
