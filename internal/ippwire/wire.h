// Byte-level helpers shared by the encoder and the decoder. Not part of the
// package's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ippwire/message.h"

namespace tarnwick::ippwire::wire {

inline constexpr size_t kDateTimeSize = 11;

// A reader that keeps answering with no bytes and no error would otherwise
// hold the decoder in a loop.
inline constexpr int kMaxEmptyReads = 100;
inline const base::Error ErrNoProgress =
    base::NewError("multiple Read calls return no data or error");

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The 11 bytes of RFC 2579 DateAndTime for t, from the time as seen in its
// own zone.
void encodeTime(const DateTime& t, uint8_t out[kDateTimeSize]);
// The date-time that b holds, when b is 11 bytes in range whose date-time
// encodes back to exactly b; nothing otherwise.
[[nodiscard]] std::optional<DateTime> decodeTime(std::span<const uint8_t> b);

// The value that the bytes b of tag make (raw bytes where they do not fit
// the tag). Not for begCollection, whose members follow the entry.
[[nodiscard]] Value decodeValue(uint8_t tag, std::span<const uint8_t> b);

// Whether a text (std::string) value may go under tag.
[[nodiscard]] constexpr bool isTextTag(uint8_t tag) {
  return tag == kText || tag == kName || (tag >= kKeyword && tag <= kMemberAttrName);
}

// The C++ name of the kind that v holds, for error texts.
[[nodiscard]] std::string_view kindName(const Value& v);

}  // namespace tarnwick::ippwire::wire
