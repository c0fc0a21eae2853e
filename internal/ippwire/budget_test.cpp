// What Decode reads from its reader: the byte budget, the document left
// behind the attributes, reader faults, and nesting without end.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "internal/base/io.h"
#include "internal/ippwire/ippwire.h"
#include "internal/ippwire/test_util.h"

namespace tarnwick::ippwire {
namespace {

using ipptest::Be16;
using ipptest::CountingReader;
using ipptest::Entry;
using ipptest::Header;

// Header, one group and values of attribute "a" up to exactly total bytes
// including the end tag.
std::string MessageOfSize(size_t total) {
  std::string s = Header() + "\x01";
  s += Entry(kOctetString, "a", std::string(100, 'x'));
  while (s.size() + 1 < total) {
    const size_t room = total - s.size() - 1;  // left for entries before the end tag
    // Room must be at least 5 here, or room - 5 wraps around. A full 0xFFFF value can leave 1 to 4
    // bytes, too few for another entry, hence the step back by 5. With room 65542 it would leave
    // 2, so v drops to 65530 and the 7 bytes left take an entry with a 2-byte value.
    size_t v = std::min<size_t>(0xFFFF, room - 5);
    // Keep room for a last entry of at least its 5 fixed bytes.
    if (room - (5 + v) != 0 && room - (5 + v) < 5) v -= 5;
    s += Entry(kOctetString, "", std::string(v, 'y'));
  }
  s += "\x03";
  EXPECT_EQ(s.size(), total);
  return s;
}

// Decode through the reader as it is and through a BufReader over it.
enum class Path { kDirect, kBuffered };
const Path kPaths[] = {Path::kDirect, Path::kBuffered};
const char* Name(Path p) { return p == Path::kDirect ? "direct" : "buffered"; }

// The BufReader lives only for this call, so whatever it read ahead is gone on return. Tests that
// go on to read the document make their own.
base::Result<Message> DecodeVia(Path p, base::io::Reader& r, size_t bufSize = kDefaultBufferSize) {
  if (p == Path::kDirect) return Decode(r);
  BufReader br(r, bufSize);
  return Decode(br);
}

TEST(Budget, ExactlyOneMebibyteDecodesOneByteMoreDoesNot) {
  const std::string exact = MessageOfSize(kMaxAttributeSection);
  const std::string over = MessageOfSize(kMaxAttributeSection + 1);
  for (Path p : kPaths) {
    SCOPED_TRACE(Name(p));
    // The text behind the end tag must not count against the budget.
    CountingReader ok(exact + "document");
    auto m = DecodeVia(p, ok);
    ASSERT_TRUE(m) << m.error().Text();
    size_t values = 0;
    // A 65,535-byte value costs 5 bytes of framing, so a section of 1,048,576 bytes still carries
    // over 1,040,000 value bytes. A smaller sum would mean that values were lost.
    for (const Value& v : m->Groups.at(0).Attrs.at(0).Values) values += std::get<Bytes>(v.V).size();
    EXPECT_GT(values, 1'040'000u);

    // Everything before the end tag fills the budget exactly, so the tag itself is the one byte
    // too many.
    CountingReader big(over);
    auto bad = DecodeVia(p, big);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "ippwire: attribute section exceeds size limit");
    EXPECT_TRUE(base::Is(bad.error(), ErrSectionTooLarge));
  }
}

// An endless attribute section: the decoder stops at the budget instead of
// reading (and holding) what the peer keeps sending.
TEST(Budget, EndlessSectionStopsAtTheBudget) {
  const std::string head = Header() + "\x01" + Entry(kText, "a", "");
  const std::string more = Entry(kText, "", std::string(0xFFFF, 'z'));
  // Each byte depends on its offset alone, head once and then more in a cycle, so reads of any
  // size see the same stream and no end tag ever comes.
  auto endless = [&](int64_t off, std::span<char> buf) -> base::Result<size_t> {
    for (size_t i = 0; i < buf.size(); ++i, ++off) {
      const size_t o = static_cast<size_t>(off);
      buf[i] = o < head.size() ? head[o] : more[(o - head.size()) % more.size()];
    }
    return buf.size();
  };
  for (Path p : kPaths) {
    SCOPED_TRACE(Name(p));
    CountingReader r(endless, SIZE_MAX);
    auto m = DecodeVia(p, r);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrSectionTooLarge));
    // A BufReader may have fetched up to one buffer beyond what the decoder used.
    const int64_t slack = p == Path::kDirect ? 0 : static_cast<int64_t>(kDefaultBufferSize);
    EXPECT_LE(r.BytesRead(), static_cast<int64_t>(kMaxAttributeSection) + slack);
    // The entry that does not fit is refused once its length is known. With an 8-byte header, head
    // is 15 bytes and an entry 65,540, so 15 entries plus the 5 fixed bytes of the next give
    // 983,120 bytes read, just over the bound of 983,040.
    EXPECT_GT(r.BytesRead(), static_cast<int64_t>(kMaxAttributeSection) - 0x10000);
  }
}

// A length field that asks for more than is left of the budget fails before
// the reader is asked for those bytes.
TEST(Budget, LengthBeyondTheBudgetIsRefusedBeforeReading) {
  // Everything but the last entry; its value length claims 0xFFFF bytes.
  std::string s = MessageOfSize(kMaxAttributeSection - 100);
  s.pop_back();  // the end tag
  // With the end tag gone 101 bytes of budget remain. These 6 bytes leave 95 for a value that
  // claims 65,535.
  s += std::string("\x44") + Be16(1) + "n" + Be16(0xFFFF);
  const int64_t before = static_cast<int64_t>(s.size());
  // The claimed bytes do follow, so a failure cannot come from a short input.
  s += std::string(0xFFFF, 'v') + "\x03";
  CountingReader r(s);
  // Decode gets r itself, because a BufReader would read ahead and spoil the exact byte count
  // below.
  auto m = Decode(r);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrSectionTooLarge));
  EXPECT_EQ(r.BytesRead(), before);

  // The same for a name length.
  std::string n = MessageOfSize(kMaxAttributeSection - 100);
  n.pop_back();
  // Tag and name length use 3 of the 101 bytes left, so 98 remain for a name of 65,535.
  n += std::string("\x44") + Be16(0xFFFF);
  const int64_t nameAt = static_cast<int64_t>(n.size());
  n += std::string(0xFFFF, 'n');
  CountingReader rn(n);
  auto mn = Decode(rn);
  ASSERT_FALSE(mn);
  EXPECT_TRUE(base::Is(mn.error(), ErrSectionTooLarge));
  EXPECT_EQ(rn.BytesRead(), nameAt);
}

TEST(Budget, HugeLengthsOnShortInputEndEarly) {
  // These lengths fit the budget, so the end of input decides: inside a name, inside a value, and
  // right after a length field. The last must also give ErrUnexpectedEOF, not a plain ErrEOF.
  const std::string cases[] = {
      Header() + "\x01\x44" + Be16(0xFFFF) + "abc",
      Header() + "\x01\x44" + Be16(1) + "a" + Be16(0xFFFF) + "abc",
      Header() + "\x01\x44" + Be16(1) + "a" + Be16(0xFFFF),
  };
  for (const std::string& c : cases) {
    for (Path p : kPaths) {
      SCOPED_TRACE(Name(p));
      CountingReader r(c);
      auto m = DecodeVia(p, r);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), base::ErrUnexpectedEOF);
      EXPECT_EQ(r.BytesRead(), static_cast<int64_t>(c.size()));
    }
  }
}

// The attribute "c" is level 1, so the loop adds levels - 1 collections, each the value of a
// member "m". The innermost holds the integer, and every level gets its own end entry.
std::string Nested(int levels) {
  std::string s = Header() + "\x04" + Entry(kBegCollection, "c", "");
  for (int i = 1; i < levels; ++i)
    s += Entry(kMemberAttrName, "", "m") + Entry(kBegCollection, "", "");
  // The explicit length of 4 keeps the zero bytes, at which a plain literal would be cut off.
  s += Entry(kMemberAttrName, "", "leaf") + Entry(kInteger, "", std::string("\0\0\0\1", 4));
  for (int i = 0; i < levels; ++i) s += Entry(kEndCollection, "", "");
  return s + "\x03";
}

TEST(Budget, SixteenLevelsOfCollectionsDecodeSeventeenDoNot) {
  // The input string and its reader die with the lambda, so the checks below run on a message
  // whose source is gone.
  auto m16 = [] {
    const std::string s = Nested(16);
    base::io::StringReader r(s);
    return Decode(r);
  }();
  ASSERT_TRUE(m16) << m16.error().Text();
  const Value* v = &m16->Groups[0].Attrs[0].Values[0];
  int depth = 0;
  // Each collection from Nested has exactly one member, so back() leads one level down until the
  // value is no longer a collection.
  while (const auto* c = std::get_if<Collection>(&v->V)) {
    ++depth;
    v = &c->back().Values.at(0);
  }
  EXPECT_EQ(depth, 16);
  EXPECT_EQ(*v, (Value{kInteger, int32_t{1}}));

  const std::string s17 = Nested(17);
  base::io::StringReader r17(s17);
  auto m17 = Decode(r17);
  ASSERT_FALSE(m17);
  EXPECT_EQ(m17.error().Text(), "ippwire: collection nesting too deep");
  EXPECT_TRUE(base::Is(m17.error(), ErrNestingTooDeep));
}

// Nesting without end stops at the 17th level, long before the budget.
TEST(Budget, EndlessNestingStopsAtTheLimit) {
  const std::string head = Header() + "\x04" + Entry(kBegCollection, "c", "");
  const std::string level = Entry(kMemberAttrName, "", "m") + Entry(kBegCollection, "", "");
  auto endless = [&](int64_t off, std::span<char> buf) -> base::Result<size_t> {
    for (size_t i = 0; i < buf.size(); ++i, ++off) {
      const size_t o = static_cast<size_t>(off);
      buf[i] = o < head.size() ? head[o] : level[(o - head.size()) % level.size()];
    }
    return buf.size();
  };
  CountingReader r(endless, SIZE_MAX);
  auto m = Decode(r);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrNestingTooDeep));
  // The head opens level 1 and 16 repeats open levels 2 to 17. The entry that opens level 17 is
  // read in full and then refused, with nothing read after it.
  EXPECT_EQ(r.BytesRead(), static_cast<int64_t>(head.size() + 16 * level.size()));
}

// The reader stands at the document after Decode, whatever the pieces it
// hands out; without a BufReader not one byte past the end tag is taken.
TEST(Document, LeftUnreadBehindTheAttributes) {
  const std::string attrs = Header(kPrintJob, 77) + "\x01" +
                            Entry(kCharset, "attributes-charset", "utf-8") +
                            Entry(kNaturalLanguage, "attributes-natural-language", "en") +
                            Entry(kMimeMediaType, "document-format", "application/pdf") + "\x02" +
                            Entry(kInteger, "copies", std::string("\0\0\0\2", 4)) + "\x03";
  std::string doc = "%PDF-1.7\n";
  // The factor 7 is odd, so the bytes run through all 256 values, among them 0x03, the end tag.
  // The length of over 5000 bytes also exceeds the default buffer.
  for (int i = 0; i < 5000; ++i) doc += static_cast<char>(i * 7);
  const size_t chunks[] = {1, 3, 7, 4096, SIZE_MAX};
  for (size_t chunk : chunks) {
    SCOPED_TRACE(chunk);
    CountingReader direct(attrs + doc, chunk);
    auto m = Decode(direct);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->RequestID, 77u);
    EXPECT_EQ(direct.BytesRead(), static_cast<int64_t>(attrs.size()));
    EXPECT_EQ(direct.Rest(), doc);

    // The sizes run from 16, the smallest that BufReader uses, to one that holds the whole input
    // at once.
    for (size_t bufSize : {size_t{16}, size_t{100}, kDefaultBufferSize, size_t{1} << 20}) {
      SCOPED_TRACE(bufSize);
      CountingReader under(attrs + doc, chunk);
      BufReader br(under, bufSize);
      auto mb = Decode(br);
      ASSERT_TRUE(mb) << mb.error().Text();
      EXPECT_EQ(*mb, *m);
      // ReadAll has to deliver the bytes left in br's buffer first and then those still in the
      // reader below.
      auto rest = base::io::ReadAll(br);
      ASSERT_TRUE(rest) << rest.error().Text();
      EXPECT_EQ(*rest, doc);
    }
  }
}

// Through a BufReader the underlying reader is called once per buffer, not
// once per field.
TEST(Document, BufferedDecodingReadsInBlocks) {
  std::string s = Header() + "\x04";
  for (int i = 0; i < 2000; ++i) s += Entry(kKeyword, "k" + std::to_string(i), "v");
  s += "\x03";
  CountingReader under(s);
  BufReader br(under);
  ASSERT_TRUE(Decode(br));
  // The message is about 20,900 bytes, so 4096-byte blocks need 6 reads, and the bound 20900 /
  // 4096 + 2 is 7. Reading by field would take thousands.
  EXPECT_LE(under.Calls(), static_cast<int64_t>(s.size() / kDefaultBufferSize + 2));
}

TEST(ReaderFaults, ErrorsPassThroughUnchanged) {
  const base::Error reset = base::NewError("read tcp: connection reset by peer");
  const std::string good = Header() + "\x01" + Entry(kKeyword, "a", "b") + "\x03";
  // The fault strikes before the first byte, inside the header, after the group tag, and just
  // before the end tag.
  for (size_t failAt : {size_t{0}, size_t{5}, size_t{9}, good.size() - 1}) {
    for (Path p : kPaths) {
      SCOPED_TRACE(failAt);
      SCOPED_TRACE(Name(p));
      auto src = [&](int64_t off, std::span<char> buf) -> base::Result<size_t> {
        // The first failAt bytes arrive intact, then each further read fails. The limit of 2 bytes
        // per read spreads them over several calls.
        if (static_cast<size_t>(off) >= failAt) return base::Fail(reset);
        const size_t n = std::min(buf.size(), failAt - static_cast<size_t>(off));
        std::copy_n(good.data() + off, n, buf.data());
        return n;
      };
      CountingReader r(src, 2);
      auto m = DecodeVia(p, r);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), reset);
    }
  }
}

// A read of 0 bytes without an error does not mean the end, so both paths need a limit on empty
// reads to avoid looping forever.
TEST(ReaderFaults, ReaderThatNeverDeliversFails) {
  for (Path p : kPaths) {
    SCOPED_TRACE(Name(p));
    CountingReader r([](int64_t, std::span<char>) -> base::Result<size_t> { return 0; }, SIZE_MAX);
    auto m = DecodeVia(p, r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "multiple Read calls return no data or error");
  }
}

// An exception thrown inside Read must not leave Decode; it comes back as an error that carries
// the what() text.
TEST(ReaderFaults, UnexpectedFaultBecomesMalformedMessage) {
  CountingReader r(
      [](int64_t, std::span<char>) -> base::Result<size_t> { throw std::runtime_error("boom"); },
      SIZE_MAX);
  auto m = Decode(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "ippwire: malformed message: boom");
}

// The first read fills all 64 bytes and hands out 10, which leaves 54.
TEST(BufReaderTest, LargeReadsBypassTheBuffer) {
  const std::string data(10000, 'd');
  CountingReader under(data);
  BufReader br(under, 64);
  std::string got(10, '\0');
  ASSERT_EQ(*br.Read(got), 10u);
  EXPECT_EQ(br.Buffered(), 54u);
  std::string big(1000, '\0');
  EXPECT_EQ(*br.Read(big), 54u);  // the buffered rest first
  // The buffer is empty now and 1000 is at least 64, so this read goes directly to the reader
  // below, which has then given 1064 bytes.
  EXPECT_EQ(*br.Read(big), 1000u);
  EXPECT_EQ(under.BytesRead(), 64 + 1000);
  auto rest = base::io::ReadAll(br);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 10000u - 1064u);
  auto eof = br.Read(big);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error(), base::ErrEOF);
}

}  // namespace
}  // namespace tarnwick::ippwire
