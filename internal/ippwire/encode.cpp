// Encoding: the whole message is built in memory and handed to the writer in
// one write, so a peer never sees part of a message.
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/text.h"
#include "internal/ippwire/message.h"
#include "internal/ippwire/wire.h"

namespace tarnwick::ippwire {
namespace {

// Serialises a message into one string: an 8-byte header, then each group's tag followed by its
// attributes, then the end tag. Each value becomes one entry of tag, name and value with 16-bit
// lengths, except that a collection becomes a run of entries, written recursively. One scratch
// buffer is shared by the whole walk, so a value's bytes must be copied to the output before the
// next value is converted. Any error abandons the whole string.
constexpr size_t kMaxName = 0x7FFF;
constexpr size_t kMaxValue = 0xFFFF;
// A top-level collection is at depth 0; 16 levels in all, as on decoding.
constexpr int kMaxEncodeDepth = kMaxCollectionDepth - 1;

// Big-endian. Bits above the low 16 are dropped, so lengths have to be checked before they get
// here.
void put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

base::Status putEntry(std::string& out, uint8_t tag, std::string_view name,
                      std::string_view value) {
  // Both limits are checked before the first append, so a rejected entry adds nothing to the
  // output.
  if (name.size() > kMaxName) return base::Fail(ErrNameTooLong);
  if (value.size() > kMaxValue) return base::Fail(ErrValueTooLong);
  out.push_back(static_cast<char>(tag));
  put16(out, name.size());
  out.append(name);
  put16(out, value.size());
  out.append(value);
  return base::Ok();
}

base::Error cannotCarry(const Value& v) {
  return base::Errorf("tag 0x{:02x} cannot carry {}", v.Tag, wire::kindName(v));
}

// The bytes of a value that is not a collection: a view of the value's own
// storage or of scratch.
base::Result<std::string_view> valueBytes(const Value& v, std::string& scratch) {
  const uint8_t tag = v.Tag;
  // The returned view may point into scratch and lasts only until the next call, which clears it.
  scratch.clear();
  auto fixed = [&](size_t n) -> char* {
    scratch.resize(n);
    return scratch.data();
  };
  auto u8 = [](char* p) { return reinterpret_cast<uint8_t*>(p); };

  // Raw bytes are written unchanged and without a tag check, unlike the typed values below, which
  // must match their tag.
  if (const auto* raw = std::get_if<Bytes>(&v.V))
    return std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (const auto* i = std::get_if<int32_t>(&v.V)) {
    if (tag != kInteger && tag != kEnum) return base::Fail(cannotCarry(v));
    wire::put32(u8(fixed(4)), static_cast<uint32_t>(*i));
    return std::string_view(scratch);
  }
  if (const auto* b = std::get_if<bool>(&v.V)) {
    if (tag != kBoolean) return base::Fail(cannotCarry(v));
    fixed(1)[0] = *b ? 1 : 0;
    return std::string_view(scratch);
  }
  if (const auto* t = std::get_if<DateTime>(&v.V)) {
    if (tag != kDateTime) return base::Fail(cannotCarry(v));
    wire::encodeTime(*t, u8(fixed(wire::kDateTimeSize)));
    return std::string_view(scratch);
  }
  if (const auto* r = std::get_if<Resolution>(&v.V)) {
    if (tag != kResolution) return base::Fail(cannotCarry(v));
    uint8_t* p = u8(fixed(9));
    wire::put32(p, static_cast<uint32_t>(r->X));
    wire::put32(p + 4, static_cast<uint32_t>(r->Y));
    p[8] = r->Units;
    return std::string_view(scratch);
  }
  if (const auto* r = std::get_if<Range>(&v.V)) {
    if (tag != kRangeOfInteger) return base::Fail(cannotCarry(v));
    uint8_t* p = u8(fixed(8));
    wire::put32(p, static_cast<uint32_t>(r->Lo));
    wire::put32(p + 4, static_cast<uint32_t>(r->Hi));
    return std::string_view(scratch);
  }
  if (const auto* l = std::get_if<LangString>(&v.V)) {
    if (tag != kTextWithLanguage && tag != kNameWithLanguage) return base::Fail(cannotCarry(v));
    // Each length is tested alone first so that the sum cannot wrap. The 4 counts the two length
    // fields, leaving 65531 bytes for language and text together.
    if (l->Lang.size() > kMaxValue || l->Text.size() > kMaxValue ||
        l->Lang.size() + l->Text.size() + 4 > kMaxValue)
      return base::Fail(ErrLangStringTooLong);
    put16(scratch, l->Lang.size());
    scratch.append(l->Lang);
    put16(scratch, l->Text.size());
    scratch.append(l->Text);
    return std::string_view(scratch);
  }
  if (const auto* s = std::get_if<std::string>(&v.V)) {
    if (!wire::isTextTag(tag)) return base::Fail(cannotCarry(v));
    return std::string_view(*s);
  }
  // Reached by a value that holds none of the kinds above.
  return base::Fail(cannotCarry(v));
}

base::Status encodeValue(std::string& out, const Value& v, std::string_view name, int depth,
                         std::string& scratch) {
  if (const auto* c = std::get_if<Collection>(&v.V)) {
    if (v.Tag != kBegCollection) return base::Failf("collection value with tag 0x{:02x}", v.Tag);
    if (depth > kMaxEncodeDepth) return base::Fail(ErrNestingTooDeep);
    // Only the opening entry carries the attribute's name. Each member then follows as an entry
    // whose value is the member name, then its values, and the closing entry ends the run; all of
    // these have empty names, which readCollection insists on.
    TW_RETURN_IF_ERROR(putEntry(out, kBegCollection, name, {}));
    for (const Attribute& member : *c) {
      if (member.Name.empty() || member.Values.empty()) return base::Fail(ErrMemberNeedsValues);
      // The member name travels in the value field, so kMaxValue limits it, not kMaxName.
      TW_RETURN_IF_ERROR(putEntry(out, kMemberAttrName, {}, member.Name));
      // Nested collections recurse one level deeper; other values ignore the depth.
      for (const Value& mv : member.Values)
        TW_RETURN_IF_ERROR(encodeValue(out, mv, {}, depth + 1, scratch));
    }
    return putEntry(out, kEndCollection, {}, {});
  }
  TW_ASSIGN_OR_RETURN(const std::string_view bytes, valueBytes(v, scratch));
  return putEntry(out, v.Tag, name, bytes);
}

base::Status encodeAttr(std::string& out, const Attribute& a, int depth, std::string& scratch) {
  if (a.Values.empty())
    return base::Failf("ippwire: attribute {} has no values", base::Quote(a.Name));
  // An empty name on the wire means a further value of the preceding attribute, so a nameless
  // attribute would be merged into its neighbour on decoding.
  if (a.Name.empty()) return base::Fail(ErrEmptyAttrName);
  for (size_t i = 0; i < a.Values.size(); ++i) {
    // Only the first value carries the name: an attribute with values 1 and 2 gives one named
    // entry and one with name length 0, which decodeMessage appends to the same attribute.
    auto st = encodeValue(out, a.Values[i], i == 0 ? std::string_view(a.Name) : std::string_view(),
                          depth, scratch);
    if (!st) return base::Failf("attribute {}: {}", base::Quote(a.Name), st.error());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> Message::EncodeToString() const {
  std::string out;
  out.reserve(512);
  out.push_back(static_cast<char>(Version[0]));
  out.push_back(static_cast<char>(Version[1]));
  put16(out, Code);
  // The 32-bit id goes out as two halves, high one first: 0x00012345 becomes 0x0001, then 0x2345.
  put16(out, RequestID >> 16);
  put16(out, RequestID & 0xFFFF);
  std::string scratch;
  for (const Group& g : Groups) {
    // Group tags share the range below 0x10 with the end tag. Zero is refused by the decoder, the
    // end tag would cut the message short, and anything from 0x10 up would be read as a value.
    if (g.Tag == 0 || g.Tag > 0x0F || g.Tag == kEndOfAttributes)
      return base::Failf("ippwire: invalid group tag 0x{:02x}", g.Tag);
    out.push_back(static_cast<char>(g.Tag));
    for (const Attribute& a : g.Attrs) TW_RETURN_IF_ERROR(encodeAttr(out, a, 0, scratch));
  }
  out.push_back(static_cast<char>(kEndOfAttributes));
  return out;
}

base::Status Message::Encode(base::io::Writer& w) const {
  // An encoding error returns here, before the writer is touched.
  TW_ASSIGN_OR_RETURN(const std::string bytes, EncodeToString());
  return w.Write(bytes);
}

}  // namespace tarnwick::ippwire
