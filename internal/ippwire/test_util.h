// Helpers for the codec's tests: wire bytes written by hand, readers that
// count what the decoder takes, and readable printing of messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/ippwire/message.h"

namespace tarnwick::ippwire::ipptest {

// Bytes from hexadecimal digits; spaces, newlines and '|' are ignored.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 while none is waiting; with 7 waiting, a 5 completes
  // the byte 0x75.
  int hi = -1;
  // Skips whatever is not a hex digit, so digits pair up across gaps and line ends.
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  // The check does not stop the test: a digit left without a partner is reported and dropped, and
  // the full bytes are still returned.
  EXPECT_EQ(hi, -1) << "odd number of hex digits";
  return out;
}

// Keeps the low 16 bits only: 258 gives 01 02, while 65536 gives 00 00.
inline std::string Be16(size_t v) {
  return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

// One entry as RFC 8010 lays it out.
inline std::string Entry(uint8_t tag, std::string_view name, std::string_view value) {
  // Nothing is checked, so tests can build malformed entries too. An empty name gives length 0,
  // the form of additional values and collection entries.
  std::string s(1, static_cast<char>(tag));
  s += Be16(name.size());
  s += name;
  s += Be16(value.size());
  s += value;
  return s;
}

// Version 2.0, the given code and request id.
inline std::string Header(uint16_t code = 0x000B, uint32_t id = 1) {
  // The braces select the initializer-list constructor, so the zero goes in as a byte and does not
  // end the string.
  std::string s = {2, 0};
  s += Be16(code);
  // The id goes out as two big-endian halves: 0x00012345 becomes 0001 and 2345.
  s += Be16(id >> 16);
  s += Be16(id & 0xFFFF);
  return s;
}

// The view borrows the bytes of b and must not outlive it.
inline std::string_view AsText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Hands out the bytes of a source, at most chunk bytes a call, and counts
// them; the source can be endless (a function of the offset).
class CountingReader : public base::io::Reader {
 public:
  using Source = std::function<base::Result<size_t>(int64_t offset, std::span<char> buf)>;

  explicit CountingReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  // Here data_ stays empty, so Rest is meant for readers built from a string.
  CountingReader(Source src, size_t chunk) : src_(std::move(src)), chunk_(chunk) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    // Calls with an empty buffer are counted too.
    ++calls_;
    if (buf.empty()) return 0;
    // Forces short reads: with chunk 1 the caller gets a single byte a call and has to loop for
    // longer fields.
    buf = buf.first(std::min(buf.size(), chunk_));
    size_t n;
    if (src_) {
      // The offset passed is the number of bytes handed out so far; an error from the source
      // leaves that count unchanged.
      auto got = src_(read_, buf);
      if (!got) return got;
      n = *got;
    } else {
      // End of input is reported by a call of its own, after the last bytes have gone out without
      // an error.
      if (static_cast<size_t>(read_) >= data_.size()) return base::Fail(base::ErrEOF);
      n = std::min(buf.size(), data_.size() - static_cast<size_t>(read_));
      std::copy_n(data_.data() + read_, n, buf.data());
    }
    read_ += static_cast<int64_t>(n);
    return n;
  }

  [[nodiscard]] int64_t BytesRead() const { return read_; }
  [[nodiscard]] int64_t Calls() const { return calls_; }
  [[nodiscard]] std::string Rest() const { return data_.substr(static_cast<size_t>(read_)); }

 private:
  std::string data_;
  Source src_;
  size_t chunk_;
  int64_t read_ = 0;
  int64_t calls_ = 0;
};

// Readable forms for test failures.
inline void Describe(std::ostream& os, const Value& v, int indent);

// Recurses with the Value overload, which comes back here for the members of a collection; hence
// the declaration ahead of both.
inline void Describe(std::ostream& os, const Attribute& a, int indent) {
  os << std::string(indent, ' ') << base::Quote(a.Name) << ":";
  for (const Value& v : a.Values) Describe(os, v, indent + 2);
  if (a.Values.empty()) os << " (no values)";
  os << "\n";
}

inline void Describe(std::ostream& os, const Value& v, int indent) {
  // Holds 0x, two digits and the terminating zero, 5 bytes in all.
  char tag[8];
  std::snprintf(tag, sizeof tag, "0x%02x", v.Tag);
  os << " [" << tag << " ";
  // std::visit needs an overload for each kind of the variant, so a new kind does not compile
  // until it gets one here.
  struct Printer {
    std::ostream& os;
    int indent;
    void operator()(const Bytes& b) const { os << "raw " << base::HexEncode(AsText(b)); }
    void operator()(int32_t i) const { os << i; }
    void operator()(bool b) const { os << (b ? "true" : "false"); }
    void operator()(const DateTime& t) const {
      os << "time " << t.At.time_since_epoch().count() << "ns offset " << t.Offset;
    }
    void operator()(const Resolution& r) const {
      // Without the int, a uint8_t would be printed as a character.
      os << r.X << "x" << r.Y << " units " << int{r.Units};
    }
    void operator()(const Range& r) const { os << r.Lo << "-" << r.Hi; }
    void operator()(const LangString& l) const {
      os << base::Quote(l.Lang) << " " << base::Quote(l.Text);
    }
    void operator()(const std::string& s) const { os << base::Quote(s); }
    void operator()(const Collection& c) const {
      os << "{\n";
      for (const Attribute& m : c) Describe(os, m, indent + 2);
      os << std::string(indent, ' ') << "}";
    }
  };
  std::visit(Printer{os, indent}, v.V);
  os << "]";
}

}  // namespace tarnwick::ippwire::ipptest

namespace tarnwick::ippwire {

// The PrintTo functions live in the namespace of the message types, not in ipptest, because
// GoogleTest finds them by argument-dependent lookup.
inline void PrintTo(const Value& v, std::ostream* os) { ipptest::Describe(*os, v, 0); }
inline void PrintTo(const Attribute& a, std::ostream* os) { ipptest::Describe(*os, a, 0); }
inline void PrintTo(const Message& m, std::ostream* os) {
  *os << "\nversion " << int{m.Version[0]} << "." << int{m.Version[1]} << " code " << m.Code
      << " request " << m.RequestID << "\n";
  for (const Group& g : m.Groups) {
    *os << "group " << int{g.Tag} << "\n";
    for (const Attribute& a : g.Attrs) ipptest::Describe(*os, a, 2);
  }
}

}  // namespace tarnwick::ippwire
