// Decoding: the header, then delimiter tags and entries until the
// end-of-attributes tag. Every byte goes through the budget of limitReader,
// so a request can make the decoder hold at most kMaxAttributeSection bytes.
#include <exception>
#include <span>
#include <string>

#include "internal/ippwire/buf_reader.h"
#include "internal/ippwire/message.h"
#include "internal/ippwire/wire.h"

namespace tarnwick::ippwire {
namespace {

// The byte budget over the caller's reader. Reads exactly what it is asked
// for and never more; through a BufReader it reads from the buffer without a
// virtual call per field.
class limitReader {
 public:
  explicit limitReader(base::io::Reader& r) : r_(r), buf_(dynamic_cast<BufReader*>(&r)) {}

  // Exactly dst.size() bytes. A read beyond the budget fails before anything
  // is read.
  base::Status full(std::span<char> dst) {
    if (dst.size() > left_) return base::Fail(ErrSectionTooLarge);
    left_ -= dst.size();
    if (buf_) return buf_->ReadExact(dst);
    return direct(dst);
  }

  // n bytes into s, which is sized only once the budget has admitted them.
  base::Status full(std::string& s, size_t n) {
    if (n > left_) return base::Fail(ErrSectionTooLarge);
    s.resize(n);
    return full(std::span<char>(s.data(), n));
  }

 private:
  base::Status direct(std::span<char> dst) {
    int empty = 0;
    while (!dst.empty()) {
      auto n = r_.Read(dst);
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
        return base::Fail(n.error());
      }
      if (*n == 0 && ++empty >= wire::kMaxEmptyReads) return base::Fail(wire::ErrNoProgress);
      dst = dst.subspan(std::min(*n, dst.size()));
    }
    return base::Ok();
  }

  base::io::Reader& r_;
  BufReader* buf_;
  size_t left_ = kMaxAttributeSection;
};

// One entry after its tag: name and value, both kept in the caller's buffers
// so that their memory is reused from entry to entry.
struct Entry {
  std::string name;
  std::string value;

  [[nodiscard]] std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(value.data()), value.size()};
  }
};

base::Status readLength(limitReader& lr, size_t& n) {
  uint8_t b[2];
  TW_RETURN_IF_ERROR(lr.full(std::span<char>(reinterpret_cast<char*>(b), 2)));
  n = wire::be16(b);
  return base::Ok();
}

base::Status readEntry(limitReader& lr, Entry& e) {
  size_t n = 0;
  TW_RETURN_IF_ERROR(readLength(lr, n));
  TW_RETURN_IF_ERROR(lr.full(e.name, n));
  TW_RETURN_IF_ERROR(readLength(lr, n));
  return lr.full(e.value, n);
}

base::Result<uint8_t> readTag(limitReader& lr) {
  char tag = 0;
  TW_RETURN_IF_ERROR(lr.full(std::span<char>(&tag, 1)));
  return static_cast<uint8_t>(tag);
}

base::Result<Collection> readCollection(limitReader& lr, Entry& e, int depth) {
  if (depth > kMaxCollectionDepth) return base::Fail(ErrNestingTooDeep);
  Collection c;
  for (;;) {
    TW_ASSIGN_OR_RETURN(const uint8_t tag, readTag(lr));
    TW_RETURN_IF_ERROR(readEntry(lr, e));
    if (!e.name.empty()) return base::Fail(ErrNamedMember);
    if (tag == kEndCollection) return c;
    if (tag == kMemberAttrName) {
      if (e.value.empty()) return base::Fail(ErrEmptyMemberName);
      c.push_back(Attribute{e.value, {}});
      continue;
    }
    if (tag < 0x10) return base::Failf("ippwire: delimiter 0x{:02x} inside collection", tag);
    if (c.empty()) return base::Fail(ErrValueBeforeMember);
    if (tag == kBegCollection) {
      TW_ASSIGN_OR_RETURN(Collection nested, readCollection(lr, e, depth + 1));
      c.back().Values.push_back(Value{tag, std::move(nested)});
    } else {
      c.back().Values.push_back(wire::decodeValue(tag, e.bytes()));
    }
  }
}

base::Result<Message> decodeMessage(limitReader& lr) {
  uint8_t h[8];
  TW_RETURN_IF_ERROR(lr.full(std::span<char>(reinterpret_cast<char*>(h), sizeof h)));
  Message m;
  m.Version = {h[0], h[1]};
  m.Code = wire::be16(h + 2);
  m.RequestID = wire::be32(h + 4);

  Entry e;
  for (;;) {
    TW_ASSIGN_OR_RETURN(const uint8_t tag, readTag(lr));
    if (tag == kEndOfAttributes) return m;
    if (tag == 0) return base::Fail(ErrInvalidDelimiter);
    if (tag < 0x10) {
      m.Groups.push_back(Group{tag, {}});
      continue;
    }
    if (m.Groups.empty()) return base::Fail(ErrOutsideGroup);
    TW_RETURN_IF_ERROR(readEntry(lr, e));
    // The collection's members overwrite the entry, so take the name first.
    std::string name = std::move(e.name);
    e.name.clear();
    Value v;
    if (tag == kBegCollection) {
      TW_ASSIGN_OR_RETURN(Collection c, readCollection(lr, e, 1));
      v = Value{tag, std::move(c)};
    } else {
      v = wire::decodeValue(tag, e.bytes());
    }
    Group& g = m.Groups.back();
    if (!name.empty()) {
      g.Attrs.push_back(Attribute{std::move(name), {}});
      g.Attrs.back().Values.push_back(std::move(v));
    } else {
      if (g.Attrs.empty()) return base::Fail(ErrAdditionalValue);
      g.Attrs.back().Values.push_back(std::move(v));
    }
  }
}

}  // namespace

base::Result<Message> Decode(base::io::Reader& r) {
  try {
    limitReader lr(r);
    return decodeMessage(lr);
  } catch (const std::exception& ex) {
    // Nothing in decoding is meant to throw; an allocation failure or a
    // library fault ends this message, not the process.
    return base::Failf("ippwire: malformed message: {}", ex.what());
  }
}

}  // namespace tarnwick::ippwire
