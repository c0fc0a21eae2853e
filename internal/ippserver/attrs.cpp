/*
 * Builds IPP attributes from plain values and picks the media, colour and side choices that go
 * into them. The constructors stack: kwA goes through strA and sv, enumA retags what intA built,
 * and mediaCol nests sizeCol's collection inside one made by colA. Media flow from mediaList,
 * which filters a printer's capabilities, into defaultMedia or mediaBySize, which choose from a
 * list. Sizes pass through hmm both when written and when matched, so the two round the same way.
 */
#include "internal/ippserver/attrs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnwick::ippserver {

using ippwire::Attribute;
using ippwire::Collection;
using ippwire::Value;

const std::vector<model::Media>& fallbackMedia() {
  // Built once on first use, even when threads race to it, and kept until exit, so callers may
  // hold the reference.
  static const std::vector<model::Media> kFallback = {
      {std::string(kMediaA4), 210, 297},
      {std::string(kMediaLetter), 215.9, 279.4},
  };
  return kFallback;
}

bool acceptedFormat(std::string_view format) {
  return std::find(kAcceptedFormats.begin(), kAcceptedFormats.end(), format) !=
         kAcceptedFormats.end();
}

std::vector<Value> sv(uint8_t tag, const std::vector<std::string>& texts) {
  std::vector<Value> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(Value{tag, t});
  return out;
}

Attribute strA(std::string name, uint8_t tag, const std::vector<std::string>& texts) {
  return Attribute{std::move(name), sv(tag, texts)};
}

Attribute kwA(std::string name, const std::vector<std::string>& texts) {
  return strA(std::move(name), ippwire::kKeyword, texts);
}

Attribute intA(std::string name, const std::vector<int32_t>& values) {
  Attribute a{std::move(name), {}};
  a.Values.reserve(values.size());
  for (int32_t v : values) a.Values.push_back(Value{ippwire::kInteger, v});
  return a;
}

Attribute enumA(std::string name, const std::vector<int32_t>& values) {
  Attribute a = intA(std::move(name), values);
  // Enum values carry the same int32 as integers; the tag alone tells them apart.
  for (auto& v : a.Values) v.Tag = ippwire::kEnum;
  return a;
}

Attribute boolA(std::string name, bool v) {
  return Attribute{std::move(name), {Value{ippwire::kBoolean, v}}};
}

Attribute dateA(std::string name, base::Time t) {
  return Attribute{std::move(name),
                   {Value{ippwire::kDateTime, ippwire::DateTime{base::TruncateSeconds(t), 0}}}};
}

Attribute resA(std::string name, int32_t dpi) {
  return Attribute{
      std::move(name),
      {Value{ippwire::kResolution, ippwire::Resolution{dpi, dpi, ippwire::kDotsPerInch}}}};
}

Attribute oob(std::string name, uint8_t tag) {
  return Attribute{std::move(name), {Value{tag, ippwire::Bytes{}}}};
}

Attribute colA(std::string name, std::vector<Collection> cols) {
  Attribute a{std::move(name), {}};
  a.Values.reserve(cols.size());
  for (auto& c : cols) a.Values.push_back(Value{ippwire::kBegCollection, std::move(c)});
  return a;
}

Attribute rangeA(std::string name, int32_t lo, int32_t hi) {
  return Attribute{std::move(name), {Value{ippwire::kRangeOfInteger, ippwire::Range{lo, hi}}}};
}

Attribute octetsA(std::string name, std::string_view data) {
  return Attribute{std::move(name),
                   {Value{ippwire::kOctetString, ippwire::Bytes(data.begin(), data.end())}}};
}

int32_t unix32(base::Time t) {
  // Conversion to a narrower signed type keeps the low bits (C++20), which
  // is the wrap-around that 32-bit IPP clock values are defined with.
  return static_cast<int32_t>(static_cast<uint32_t>(base::ToUnix(t)));
}

int32_t hmm(double mm) {
  double v = std::round(mm * 100);  // halves away from zero
  // Every ordered comparison with NaN is false, so without this test it would pass both clamps and
  // reach the cast.
  if (std::isnan(v)) return 0;
  // A float outside the int32 range has no defined conversion: clamp first.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

int32_t abs32(int32_t v) {
  // Negating the smallest int32 would overflow, which is undefined: 2147483648 is one more than
  // the type holds.
  if (v == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  return v < 0 ? -v : v;
}

Collection sizeCol(const model::Media& m) {
  return Collection{intA("x-dimension", {hmm(m.WidthMM)}), intA("y-dimension", {hmm(m.HeightMM)})};
}

Collection mediaCol(const model::Media& m, int32_t margin) {
  Collection c;
  c.reserve(7);
  c.push_back(colA("media-size", {sizeCol(m)}));
  c.push_back(intA("media-bottom-margin", {margin}));
  c.push_back(intA("media-left-margin", {margin}));
  c.push_back(intA("media-right-margin", {margin}));
  c.push_back(intA("media-top-margin", {margin}));
  c.push_back(kwA("media-source", {"auto"}));
  c.push_back(kwA("media-type", {"stationery"}));
  return c;
}

std::vector<model::Media> mediaList(const model::Caps& caps) {
  std::vector<model::Media> out;
  for (const auto& m : caps.Media) {
    // NaN compares false, so it is left out with the sizes of 0 or less.
    if (!m.Name.empty() && m.WidthMM > 0 && m.HeightMM > 0) out.push_back(m);
  }
  // Tested after filtering, so capabilities that list only unusable sizes fall back just as an
  // empty list does.
  if (out.empty()) return fallbackMedia();
  return out;
}

model::Media defaultMedia(const std::vector<model::Media>& list, std::string_view defaultName) {
  // The outer loop runs over the names, so the whole list is searched for defaultName before A4 is
  // tried; an A4 standing earlier in the list does not win.
  for (std::string_view want : {defaultName, kMediaA4}) {
    for (const auto& m : list) {
      // Without the empty test, an empty defaultName would pick a media that has no name.
      if (!want.empty() && m.Name == want) return m;
    }
  }
  if (list.empty()) return fallbackMedia().front();
  return list.front();
}

std::optional<model::Media> mediaBySize(const std::vector<model::Media>& list, int32_t x,
                                        int32_t y) {
  for (const auto& m : list) {
    // hmm brings the size to the units of x: 210 mm gives 21000, so an x of 21090 is 90 off and
    // matches, while 21101 is 101 off and does not.
    int64_t dx = static_cast<int64_t>(hmm(m.WidthMM)) - x;
    int64_t dy = static_cast<int64_t>(hmm(m.HeightMM)) - y;
    if (std::llabs(dx) <= 100 && std::llabs(dy) <= 100) return m;
  }
  return std::nullopt;
}

std::vector<std::string> colorModes(bool color) {
  if (color) return {"auto", "color", "monochrome"};
  return {"monochrome"};
}

std::vector<std::string> sides(bool duplex) {
  if (duplex) return {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  return {"one-sided"};
}

std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[n] exists because s is longer than n, and it is the first byte dropped. If it is a
  // continuation byte, its character straddles the cut, so i walks back to the lead byte, which is
  // dropped too: 200 bytes of two-byte characters cut at 127 give 126.
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return std::string(s.substr(0, i));
}

}  // namespace tarnwick::ippserver
