// What a printer takes, read from its Get-Printer-Attributes answer.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/printers/ipp_internal.h"

namespace tarnwick::printers {

using ippwire::Message;

namespace {

// Dots per inch, used when an answer yields no usable resolution and for a printer that lists
// neither raster format.
constexpr int64_t kDefaultResolution = 300;

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A decimal integer above 0 (an optional "+" allowed, as strconv.Atoi does).
std::optional<int64_t> positiveInt(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check refuses "600x". An
  // overflow comes back in ec, and "+-5" reads as -5 and falls to the v <= 0 test.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// A finite decimal floating-point number: [+-]digits[.digits][e[+-]digits].
std::optional<double> decimalFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The filter runs before from_chars because that also reads "inf" and "nan", which hold letters
  // refused here.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  // from_chars takes a leading minus but no plus.
  if (s.starts_with("+")) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Halves go away from zero: 1.125 becomes 112.5, then 113, then 1.13.
double roundHundredths(double v) { return std::round(v * 100) / 100; }

}  // namespace

// Values of another type are skipped, so the result can be shorter than the attribute, and empty
// both when it is missing and when it holds no plain string.
std::vector<std::string> stringValues(const Message& answer, std::string_view name) {
  std::vector<std::string> out;
  const ippwire::Attribute* a = answer.Find(ippwire::kPrinterAttributes, name);
  if (!a) return out;
  for (const auto& v : a->Values)
    if (const auto* s = std::get_if<std::string>(&v.V)) out.push_back(*s);
  return out;
}

// 0 also stands for a missing attribute, an empty one or a first value that is no integer; a
// caller cannot tell these from a real 0.
int32_t intValue(const Message& answer, uint8_t group, std::string_view name) {
  const ippwire::Attribute* a = answer.Find(group, name);
  if (!a || a->Values.empty()) return 0;
  const auto* v = std::get_if<int32_t>(&a->Values.front().V);
  return v ? *v : 0;
}

// The first PWG value decides alone: an unknown word gives "rotated" without a look at the URF
// list, which counts when the PWG attribute has no strings.
std::string sheetBack(const Message& answer) {
  auto back = stringValues(answer, "pwg-raster-document-sheet-back");
  if (!back.empty()) {
    const std::string& b = back.front();
    if (b == "normal" || b == "flipped" || b == "rotated" || b == "manual-tumble") return b;
    return "rotated";
  }
  for (const auto& v : stringValues(answer, "urf-supported")) {
    std::string u = base::ToUpper(v);
    if (u == "DM1") return "normal";
    if (u == "DM2") return "flipped";
    if (u == "DM3") return "rotated";
    if (u == "DM4") return "manual-tumble";
  }
  return "";
}

std::vector<int64_t> resolutions(const Message& answer) {
  std::vector<int64_t> out;
  if (const auto* a =
          answer.Find(ippwire::kPrinterAttributes, "pwg-raster-document-resolution-supported")) {
    for (const auto& v : a->Values) {
      const auto* r = std::get_if<ippwire::Resolution>(&v.V);
      // A skipped value leaves no trace, so a list of nothing but zeros still falls through to the
      // URF values below.
      if (!r || r->X <= 0) continue;
      if (r->Units == ippwire::kDotsPerCentimetre) {
        // 118 dots per centimetre is 299.72, stored as 300; 236 is 599.44, stored as 599.
        out.push_back(static_cast<int64_t>(std::round(r->X * 2.54)));
      } else {
        out.push_back(r->X);
      }
    }
  }
  if (out.empty()) {
    for (const auto& v : stringValues(answer, "urf-supported")) {
      // "RS300-600" loses its "RS" and splits into 300 and 600; a piece that is no positive
      // integer is dropped alone.
      if (!v.starts_with("RS")) continue;
      for (const auto& piece : base::Split(std::string_view(v).substr(2), "-"))
        if (auto n = positiveInt(piece)) out.push_back(*n);
    }
  }
  if (out.empty()) return {kDefaultResolution};
  // unique removes neighbours only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

model::Caps capsFrom(const Message& answer) {
  model::Caps c;
  // Without any listed format c.Formats stays null rather than becoming an empty list.
  if (auto formats = stringValues(answer, "document-format-supported"); !formats.empty())
    c.Formats = std::move(formats);
  for (const auto& name : stringValues(answer, "media-supported"))
    if (auto m = ParseMedia(name)) c.Media.push_back(std::move(*m));
  if (auto def = stringValues(answer, "media-default"); !def.empty()) c.DefaultMedia = def.front();
  c.Color = contains(stringValues(answer, "print-color-mode-supported"), "color");
  c.Duplex = contains(stringValues(answer, "sides-supported"), "two-sided-long-edge");
  c.SheetBack = sheetBack(answer);
  if (contains(c.Formats, "image/pwg-raster") || contains(c.Formats, "image/urf")) {
    c.Resolutions = resolutions(answer);
  } else {
    c.Resolutions = std::vector<int64_t>{kDefaultResolution};
  }
  return c;
}

std::optional<model::Media> ParseMedia(std::string_view name) {
  // The size follows the last underscore, since the name before it may hold an "x" too, as in
  // "na_index-4x6_4x6in".
  size_t us = name.rfind('_');
  if (us == std::string_view::npos || us == 0) return std::nullopt;
  if (name.starts_with("custom_min") || name.starts_with("custom_max")) return std::nullopt;
  std::string_view dims = name.substr(us + 1);
  double factor = 0;
  if (dims.ends_with("mm")) {
    factor = 1;
  } else if (dims.ends_with("in")) {
    factor = 25.4;
  } else {
    return std::nullopt;
  }
  dims.remove_suffix(2);
  size_t x = dims.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = decimalFloat(dims.substr(0, x));
  auto h = decimalFloat(dims.substr(x + 1));
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  model::Media m;
  m.Name = std::string(name);
  // 8.5 inches times 25.4 gives 215.9.
  m.WidthMM = roundHundredths(*w * factor);
  m.HeightMM = roundHundredths(*h * factor);
  return m;
}

}  // namespace tarnwick::printers
