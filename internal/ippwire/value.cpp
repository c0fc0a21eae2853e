/*
 * Turns the bytes of one wire value into the kind that its tag calls for, and names the kind that
 * a value holds. Bytes that do not fit their tag are no error: such a case breaks out of the
 * switch and ends as raw bytes under the same tag, so the encoder can write them back as they
 * came.
 */
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/ippwire/wire.h"

namespace tarnwick::ippwire::wire {
namespace {

Value raw(uint8_t tag, std::span<const uint8_t> b) { return Value{tag, Bytes(b.begin(), b.end())}; }

std::string text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Value decodeValue(uint8_t tag, std::span<const uint8_t> b) {
  switch (tag) {
    case kInteger:
    case kEnum:
      // The cast keeps the sign: ff ff ff ff becomes -1.
      if (b.size() == 4) return Value{tag, static_cast<int32_t>(be32(b.data()))};
      break;
    case kBoolean:
      // A byte above 1 stays raw, since a bool could not give it back.
      if (b.size() == 1 && b[0] <= 1) return Value{tag, b[0] == 1};
      break;
    case kDateTime:
      if (auto t = decodeTime(b)) return Value{tag, *t};
      break;
    case kResolution:
      if (b.size() == 9)
        return Value{tag, Resolution{static_cast<int32_t>(be32(b.data())),
                                     static_cast<int32_t>(be32(b.data() + 4)), b[8]}};
      break;
    case kRangeOfInteger:
      if (b.size() == 8)
        return Value{tag, Range{static_cast<int32_t>(be32(b.data())),
                                static_cast<int32_t>(be32(b.data() + 4))}};
      break;
    case kTextWithLanguage:
    case kNameWithLanguage: {
      if (b.size() < 2) break;
      const size_t lang = be16(b.data());
      // Must come before the second length is read, as it covers both length fields and the
      // language.
      if (b.size() < lang + 4) break;
      const size_t txt = be16(b.data() + lang + 2);
      // The lengths must fill b exactly: en and Office give 2 + 4 + 6 = 12 bytes, and one byte
      // more or less keeps the value raw.
      if (b.size() != lang + 4 + txt) break;
      return Value{tag, LangString{text(b.subspan(2, lang)), text(b.subspan(lang + 4))}};
    }
    default:
      // Out-of-band tags, octetString and tags without a name fail this test and stay raw.
      if (isTextTag(tag)) return Value{tag, text(b)};
      break;
  }
  return raw(tag, b);
}

std::string_view kindName(const Value& v) {
  struct Namer {
    std::string_view operator()(const Bytes&) const { return "ippwire::Bytes"; }
    std::string_view operator()(int32_t) const { return "int32_t"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(const DateTime&) const { return "ippwire::DateTime"; }
    std::string_view operator()(const Resolution&) const { return "ippwire::Resolution"; }
    std::string_view operator()(const Range&) const { return "ippwire::Range"; }
    std::string_view operator()(const LangString&) const { return "ippwire::LangString"; }
    std::string_view operator()(const std::string&) const { return "std::string"; }
    std::string_view operator()(const Collection&) const { return "ippwire::Collection"; }
  };
  return std::visit(Namer{}, v.V);
}

}  // namespace tarnwick::ippwire::wire
