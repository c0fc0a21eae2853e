// IPP messages in memory: groups, attributes and typed values (RFC 8010).
//
// The codec knows tags and encodings only. It checks no operation, version,
// attribute name or syntax beyond what is needed to split the bytes; callers
// judge those. Every function here is pure and keeps no state, so separate
// messages may be decoded and encoded on any number of threads at once. A
// Message is a plain value: it is not shared while it is being built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace tarnwick::ippwire {

// Delimiter tags. Any tag from 0x01 to 0x0F other than kEndOfAttributes opens
// a group on the wire, also the ones without a name here.
enum GroupTag : uint8_t {
  kOperationAttributes = 0x01,
  kJobAttributes = 0x02,
  kEndOfAttributes = 0x03,
  kPrinterAttributes = 0x04,
  kUnsupportedAttributes = 0x05,
};

// Value tags. Tags without a name here (0x43, unassigned tags) are kept too.
enum ValueTag : uint8_t {
  // Out-of-band values: empty raw bytes under these tags.
  kUnsupported = 0x10,
  kUnknown = 0x12,
  kNoValue = 0x13,
  kInteger = 0x21,
  kBoolean = 0x22,
  kEnum = 0x23,
  kOctetString = 0x30,
  kDateTime = 0x31,
  kResolution = 0x32,
  kRangeOfInteger = 0x33,
  kBegCollection = 0x34,
  kTextWithLanguage = 0x35,
  kNameWithLanguage = 0x36,
  kEndCollection = 0x37,
  kText = 0x41,  // textWithoutLanguage
  kName = 0x42,  // nameWithoutLanguage
  kKeyword = 0x44,
  kUri = 0x45,
  kUriScheme = 0x46,
  kCharset = 0x47,
  kNaturalLanguage = 0x48,
  kMimeMediaType = 0x49,
  kMemberAttrName = 0x4A,
};

// Units of a Resolution.
inline constexpr uint8_t kDotsPerInch = 3;
inline constexpr uint8_t kDotsPerCentimetre = 4;

struct Attribute;

// The members of a collection value in wire order; a member's value can be a
// Collection again.
using Collection = std::vector<Attribute>;

// Bytes kept as they are: out-of-band values, octetString, and every value
// whose bytes do not fit its tag (an integer of 3 bytes, a boolean 0x02...).
using Bytes = std::vector<uint8_t>;

// textWithLanguage and nameWithLanguage.
struct LangString {
  std::string Lang;
  std::string Text;
  bool operator==(const LangString&) const = default;
};

// rangeOfInteger.
struct Range {
  int32_t Lo = 0;
  int32_t Hi = 0;
  bool operator==(const Range&) const = default;
};

// resolution. Units is not checked (kDotsPerInch, kDotsPerCentimetre).
struct Resolution {
  int32_t X = 0;
  int32_t Y = 0;
  uint8_t Units = 0;
  bool operator==(const Resolution&) const = default;
};

// dateTime: a point in time seen in a fixed zone. On the wire it is written
// from the time as seen in that zone with deci-second precision; the seconds
// of the offset are dropped. A date-time outside what base::Time can hold
// (before 1678 or after 2261) is decoded as raw bytes. For a UTC time in
// whole seconds: DateTime{base::TruncateSeconds(t), 0}.
struct DateTime {
  base::Time At;
  int32_t Offset = 0;  // seconds east of UTC
  bool operator==(const DateTime&) const = default;
};

// One value and the tag it has on the wire. A value always keeps the tag it
// was read with, also where its bytes stay raw. Which kind goes with which tag:
//   kInteger, kEnum                      int32_t
//   kBoolean                             bool
//   kDateTime                            DateTime
//   kResolution                          Resolution
//   kRangeOfInteger                      Range
//   kTextWithLanguage, kNameWithLanguage LangString
//   kText .. kMemberAttrName (not 0x43)  std::string (bytes as they are, no
//                                        check of their encoding)
//   kBegCollection                       Collection
//   any tag                              Bytes, written as they stand
// A default Value is an empty Bytes under tag 0.
struct Value {
  using Kind = std::variant<Bytes, int32_t, bool, DateTime, Resolution, Range, LangString,
                            std::string, Collection>;
  uint8_t Tag = 0;
  Kind V;
  bool operator==(const Value&) const = default;
};

// An attribute; the first value carries the name on the wire, the others are
// its additional values.
struct Attribute {
  std::string Name;
  std::vector<Value> Values;
  bool operator==(const Attribute&) const = default;
};

// An attribute group; Tag is a GroupTag value. A group with no attributes is
// kept as it came.
struct Group {
  uint8_t Tag = 0;
  std::vector<Attribute> Attrs;
  bool operator==(const Group&) const = default;
};

struct Message {
  std::array<uint8_t, 2> Version{};  // major, minor, as on the wire
  uint16_t Code = 0;                 // operation id (request) or status code (response)
  uint32_t RequestID = 0;
  std::vector<Group> Groups;  // in wire order; a repeated delimiter gives two groups

  // Writes the whole message in one Write of w. On an encoding error nothing
  // is written. Returns the encoding error or the writer's.
  //
  // Errors: "ippwire: invalid group tag 0x%02x", "ippwire: attribute %q has
  // no values", ErrEmptyAttrName, and, as "attribute %q: " wrapping the
  // inner error, ErrNameTooLong (names over 32,767 bytes), ErrValueTooLong
  // (65,536 bytes or more), ErrLangStringTooLong, ErrNestingTooDeep,
  // "collection value with tag 0x%02x", ErrMemberNeedsValues and "tag 0x%02x
  // cannot carry K", K being the C++ name of the value's kind ("int32_t",
  // "bool", "std::string", "ippwire::DateTime", "ippwire::Resolution",
  // "ippwire::Range", "ippwire::LangString"). Text under octetString is such
  // a mismatch: octetString values are Bytes.
  [[nodiscard]] base::Status Encode(base::io::Writer& w) const;
  // The whole message as bytes, for callers that send it themselves.
  [[nodiscard]] base::Result<std::string> EncodeToString() const;

  // The first attribute named name (byte for byte) in the groups with tag
  // group, walked in order; nullptr when there is none. The pointer is valid
  // while the message is alive and unchanged.
  [[nodiscard]] const Attribute* Find(uint8_t group, std::string_view name) const;

  bool operator==(const Message&) const = default;
};

// The most bytes that Decode reads for the header and the attribute section
// together.
inline constexpr size_t kMaxAttributeSection = 1 << 20;
// Deepest collection nesting, counting a top-level collection as 1.
inline constexpr int kMaxCollectionDepth = 16;

// Reads one message header and its attribute section from r and stops right
// after the end-of-attributes tag, so that a document behind it (Print-Job,
// Send-Document) is still unread in r. It asks r for no byte past the end
// tag.
//
// Decode reads field by field; where reads are costly, hand it a BufReader
// (buf_reader.h): it then reads straight out of the buffer, and the document
// (part of which may already sit in that buffer) is read from the same
// BufReader afterwards.
//
// Errors: input that ends early gives base::ErrUnexpectedEOF ("unexpected
// EOF", also for an empty input); other errors of r pass through unchanged;
// the errors below and their formatted relatives name malformed input.
[[nodiscard]] base::Result<Message> Decode(base::io::Reader& r);

// Errors that callers may test with base::Is (encoding wraps the inner error
// in "attribute %q: ...").
inline const base::Error ErrSectionTooLarge =
    base::NewError("ippwire: attribute section exceeds size limit");
inline const base::Error ErrInvalidDelimiter = base::NewError("ippwire: invalid delimiter tag 0");
inline const base::Error ErrOutsideGroup = base::NewError("ippwire: attribute outside a group");
inline const base::Error ErrAdditionalValue =
    base::NewError("ippwire: additional value without attribute");
inline const base::Error ErrNestingTooDeep = base::NewError("ippwire: collection nesting too deep");
inline const base::Error ErrNamedMember = base::NewError("ippwire: named entry inside collection");
inline const base::Error ErrEmptyMemberName =
    base::NewError("ippwire: empty collection member name");
inline const base::Error ErrValueBeforeMember =
    base::NewError("ippwire: collection value before member name");
inline const base::Error ErrEmptyAttrName = base::NewError("ippwire: empty attribute name");
inline const base::Error ErrNameTooLong = base::NewError("ippwire: attribute name too long");
inline const base::Error ErrValueTooLong = base::NewError("ippwire: value too long");
inline const base::Error ErrLangStringTooLong = base::NewError("ippwire: language string too long");
inline const base::Error ErrMemberNeedsValues =
    base::NewError("collection member needs a name and values");

}  // namespace tarnwick::ippwire
