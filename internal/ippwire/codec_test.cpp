// Round trips, value kinds by tag, date-times, structure and errors of the
// codec, checked against bytes written out by hand.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/ippwire/ippwire.h"
#include "internal/ippwire/test_util.h"

namespace tarnwick::ippwire {
namespace {

using ipptest::AsBytes;
using ipptest::Be16;
using ipptest::Entry;
using ipptest::Header;
using ipptest::Unhex;

// Checks the codec in both directions: messages built as C++ values are encoded and compared with
// hex written by hand, and handmade bytes are decoded and compared with expected messages or exact
// error texts. DecodeString feeds a string through a StringReader into Decode, while Header, Entry
// and Unhex from the test helpers put the wire bytes together. Many tests walk a table of cases,
// with SCOPED_TRACE naming the row in a failure. An ASSERT leaves the test function at once, so
// the rows after it do not run, while an EXPECT lets the loop go on. The tests share no mutable
// state.
base::Result<Message> DecodeString(const std::string& s) {
  base::io::StringReader r(s);
  return Decode(r);
}

// The nanoseconds are added to the second, so a negative count reaches back before it: At(0,
// -50'000'000) is 50 ms before the epoch.
base::Time At(int64_t unixSeconds, int64_t nanos = 0) {
  return base::FromUnix(unixSeconds) + base::Duration(nanos);
}

// A value of every tag with the bytes it has on the wire.
struct TagCase {
  const char* what;
  Value value;
  // Holds the value bytes alone; tag, name and the two lengths are added by Entry in the tests.
  // Spaces are there for reading and are dropped by Unhex.
  std::string wire;  // hex
};

// Feeds both round-trip tests, so a new row is checked at the top level and inside collections.
// The wire column must be what the encoder writes for the value and must also decode to an equal
// value, so bytes that decode but encode differently do not belong here.
std::vector<TagCase> EveryTag() {
  // Row "dateTime +02:00" as an example: 1709194830 is 2024-02-29 08:20:30 UTC, and 7200 seconds
  // east makes that 10:20:30. The bytes are then 07e8 for 2024, 02 1d for the date, 0a 14 1e for
  // the time, 05 for the half second, 2b for '+' and 02 00 for the offset.
  return {
      {"unsupported", {kUnsupported, Bytes{}}, ""},
      {"default (0x11)", {0x11, Bytes{}}, ""},
      {"unknown", {kUnknown, Bytes{}}, ""},
      {"no-value", {kNoValue, Bytes{}}, ""},
      {"not-settable (0x15)", {0x15, Bytes{}}, ""},
      {"delete-attribute (0x16)", {0x16, Bytes{}}, ""},
      {"admin-define (0x17)", {0x17, Bytes{}}, ""},
      {"out-of-band with data", {0x1F, AsBytes("ab")}, "6162"},
      {"integer", {kInteger, int32_t{-123456}}, "fffe1dc0"},
      {"integer min", {kInteger, int32_t{INT_MIN}}, "80000000"},
      {"integer max", {kInteger, int32_t{INT_MAX}}, "7fffffff"},
      {"boolean true", {kBoolean, true}, "01"},
      {"boolean false", {kBoolean, false}, "00"},
      {"enum", {kEnum, int32_t{3}}, "00000003"},
      {"octetString", {kOctetString, Bytes{0x00, 0xFF, 0x10}}, "00ff10"},
      {"octetString empty", {kOctetString, Bytes{}}, ""},
      {"dateTime +02:00",
       {kDateTime, DateTime{At(1709194830, 500'000'000), 7200}},
       "07e8 02 1d 0a 14 1e 05 2b 02 00"},
      {"dateTime -05:30", {kDateTime, DateTime{At(0), -19800}}, "07b1 0c 1f 12 1e 00 00 2d 05 1e"},
      {"resolution", {kResolution, Resolution{300, 600, kDotsPerInch}}, "0000012c 00000258 03"},
      {"resolution negative", {kResolution, Resolution{-1, 0, 9}}, "ffffffff 00000000 09"},
      {"rangeOfInteger", {kRangeOfInteger, Range{1, 99}}, "00000001 00000063"},
      {"rangeOfInteger negative", {kRangeOfInteger, Range{INT_MIN, -1}}, "80000000 ffffffff"},
      {"textWithLanguage",
       {kTextWithLanguage, LangString{"en", "hello"}},
       "0002 656e 0005 68656c6c6f"},
      {"nameWithLanguage",
       {kNameWithLanguage, LangString{"fr-ca", "Jo"}},
       "0005 66722d6361 0002 4a6f"},
      {"textWithLanguage empty", {kTextWithLanguage, LangString{"", ""}}, "0000 0000"},
      {"endCollection outside a collection", {kEndCollection, Bytes{}}, ""},
      {"text", {kText, std::string("ready \xE2\x9C\x93")}, "7265616479 20 e29c93"},
      {"text not UTF-8", {kText, std::string("\xFF\xFE")}, "fffe"},
      {"name", {kName, std::string("Office")}, "4f6666696365"},
      {"reserved 0x43", {0x43, AsBytes("x")}, "78"},
      {"keyword", {kKeyword, std::string("one-sided")}, "6f6e652d7369646564"},
      {"keyword empty", {kKeyword, std::string()}, ""},
      {"uri", {kUri, std::string("ipp://h/p")}, "6970703a2f2f682f70"},
      {"uriScheme", {kUriScheme, std::string("ipps")}, "69707073"},
      {"charset", {kCharset, std::string("utf-8")}, "7574662d38"},
      {"naturalLanguage", {kNaturalLanguage, std::string("en")}, "656e"},
      {"mimeMediaType",
       {kMimeMediaType, std::string("image/urf")},
       "696d6167652f75726"
       "6"},
      {"memberAttrName outside a collection", {kMemberAttrName, std::string("m")}, "6d"},
      {"unassigned 0x4b", {0x4B, AsBytes("zz")}, "7a7a"},
      {"extension 0x7f", {0x7F, Bytes{0, 0, 0x40, 0}}, "00004000"},
      {"unassigned 0xff", {0xFF, AsBytes("q")}, "71"},
  };
}

// Puts the value once under "a" and twice under "bb", so the same bytes are seen as a sole value,
// a first value and an additional value.
TEST(RoundTrip, EveryValueTag) {
  for (const TagCase& c : EveryTag()) {
    SCOPED_TRACE(c.what);
    Message m{{2, 0},
              kGetPrinterAttributes,
              0x01020304,
              {{kPrinterAttributes, {{"a", {c.value}}, {"bb", {c.value, c.value}}}}}};
    auto bytes = m.EncodeToString();
    ASSERT_TRUE(bytes) << bytes.error().Text();
    const std::string v = Unhex(c.wire);
    // The header is version 2.0, operation 000b and the request id, then 04 opens the printer
    // group. The second value of "bb" is an entry with an empty name, which is how the wire marks
    // a further value of the attribute before it. 03 ends the message.
    const std::string want = Unhex("0200 000b 01020304 04") + Entry(c.value.Tag, "a", v) +
                             Entry(c.value.Tag, "bb", v) + Entry(c.value.Tag, "", v) + "\x03";
    // Comparing hex keeps a failure readable, since the raw strings hold control bytes and zeros.
    EXPECT_EQ(base::HexEncode(*bytes), base::HexEncode(want));

    auto back = DecodeString(*bytes);
    // Must be an ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }
}

// Places the value at two depths: twice in the outer member "m" and once in "deep", inside a
// nested collection. This shows that the tag decides the C++ type in the same way at the top level
// and within collections.
TEST(RoundTrip, EveryValueTagAsCollectionMember) {
  for (const TagCase& c : EveryTag()) {
    // Inside a collection these two tags give structure, not values.
    if (c.value.Tag == kEndCollection || c.value.Tag == kMemberAttrName) continue;
    SCOPED_TRACE(c.what);
    Collection inner{{"deep", {c.value}}};
    // The nested collection comes after a member with two values, so the encoder has to close the
    // value list of "m" by starting a new member before it goes down a level.
    Collection outer{{"m", {c.value, c.value}}, {"in", {Value{kBegCollection, inner}}}};
    Message m{
        {1, 1}, kSuccessfulOk, 7, {{kJobAttributes, {{"col", {Value{kBegCollection, outer}}}}}}};
    auto bytes = m.EncodeToString();
    ASSERT_TRUE(bytes) << bytes.error().Text();
    const std::string v = Unhex(c.wire);
    const uint8_t t = c.value.Tag;
    // Entries inside a collection have an empty name. A member's name travels as the value of a
    // kMemberAttrName entry, its values follow one after another without repeating it, and the two
    // kEndCollection entries close first the inner and then the outer collection.
    const std::string want = Unhex("0101 0000 00000007 02") + Entry(kBegCollection, "col", "") +
                             Entry(kMemberAttrName, "", "m") + Entry(t, "", v) + Entry(t, "", v) +
                             Entry(kMemberAttrName, "", "in") + Entry(kBegCollection, "", "") +
                             Entry(kMemberAttrName, "", "deep") + Entry(t, "", v) +
                             Entry(kEndCollection, "", "") + Entry(kEndCollection, "", "") + "\x03";
    EXPECT_EQ(base::HexEncode(*bytes), base::HexEncode(want));
    auto back = DecodeString(*bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }
}

// Bytes that do not fit their tag stay raw under that tag and go back out
// unchanged.
TEST(Decode, ValuesThatDoNotFitTheirTagStayRaw) {
  struct Case {
    const char* what;
    uint8_t tag;
    // The value bytes without tag, name or lengths; the test compares them directly with what the
    // decoder keeps.
    std::string hex;
  };
  // A value has to match its type in both length and content. In "leap second", 06 1e 17 3b 3c is
  // 30 June 23:59:60, and second 60 is refused. A minus sign with a zero offset stays raw because
  // an offset of 0 is written with '+', which would change the byte. For language strings the two
  // lengths must use up the value exactly: 0002 656e 0001 6869 declares one byte of text where two
  // are left.
  const Case cases[] = {
      {"integer of 2 bytes", kInteger, "0001"},
      {"integer of 3 bytes", kInteger, "000001"},
      {"integer of 5 bytes", kInteger, "0000000001"},
      {"enum empty", kEnum, ""},
      {"boolean 0x02", kBoolean, "02"},
      {"boolean 0xff", kBoolean, "ff"},
      {"boolean of 2 bytes", kBoolean, "0001"},
      {"boolean empty", kBoolean, ""},
      {"30 February", kDateTime, "07e8 02 1e 0a 14 1e 05 2b 02 00"},
      {"31 April", kDateTime, "07e8 04 1f 00 00 00 00 2b 00 00"},
      {"leap second", kDateTime, "07e8 06 1e 17 3b 3c 00 2b 00 00"},
      {"zero offset written with -", kDateTime, "07e8 02 1d 0a 14 1e 05 2d 00 00"},
      {"month 0", kDateTime, "07e8 00 01 00 00 00 00 2b 00 00"},
      {"month 13", kDateTime, "07e8 0d 01 00 00 00 00 2b 00 00"},
      {"day 0", kDateTime, "07e8 01 00 00 00 00 00 2b 00 00"},
      {"day 32", kDateTime, "07e8 01 20 00 00 00 00 2b 00 00"},
      {"hour 24", kDateTime, "07e8 01 01 18 00 00 00 2b 00 00"},
      {"minute 60", kDateTime, "07e8 01 01 00 3c 00 00 2b 00 00"},
      {"deci-seconds 10", kDateTime, "07e8 01 01 00 00 00 0a 2b 00 00"},
      {"direction x", kDateTime, "07e8 01 01 00 00 00 00 78 00 00"},
      {"offset hours 24", kDateTime, "07e8 01 01 00 00 00 00 2b 18 00"},
      {"offset minutes 60", kDateTime, "07e8 01 01 00 00 00 00 2b 00 3c"},
      {"year beyond what a time can hold", kDateTime, "ffff 01 01 00 00 00 00 2b 00 00"},
      {"dateTime of 10 bytes", kDateTime, "07e8 01 01 00 00 00 00 2b 00"},
      {"dateTime of 12 bytes", kDateTime, "07e8 01 01 00 00 00 00 2b 00 00 00"},
      {"resolution of 8 bytes", kResolution, "0000012c 0000012c"},
      {"resolution of 10 bytes", kResolution, "0000012c 0000012c 0300"},
      {"range of 7 bytes", kRangeOfInteger, "00000001 000063"},
      {"range of 9 bytes", kRangeOfInteger, "00000001 00000063 00"},
      {"language string of 1 byte", kTextWithLanguage, "00"},
      {"language length past the end", kTextWithLanguage, "0005 656e"},
      {"no room for the text length", kNameWithLanguage, "0002 656e 00"},
      {"text length too short", kTextWithLanguage, "0002 656e 0001 6869"},
      {"text length too long", kTextWithLanguage, "0002 656e 0003 6869"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string value = Unhex(c.hex);
    // A misfit concerns one value and not the message: the entry's own lengths are right, so the
    // decoder still knows where the next entry starts and Decode must succeed.
    const std::string wire = Header() + "\x01" + Entry(c.tag, "x", value) + "\x03";
    auto m = DecodeString(wire);
    ASSERT_TRUE(m) << m.error().Text();
    // The sizes are asserted first because operator[] on an empty vector is undefined.
    ASSERT_EQ(m->Groups.size(), 1u);
    ASSERT_EQ(m->Groups[0].Attrs.size(), 1u);
    const Value& v = m->Groups[0].Attrs[0].Values.at(0);
    // Equality covers the stored alternative too: "integer of 2 bytes" must come back as Bytes{0,
    // 1} under kInteger and not as the number 1. The extra parentheses keep the macro from
    // splitting the braced value at its comma.
    EXPECT_EQ(v, (Value{c.tag, AsBytes(value)}));
    // Encoding has to accept raw Bytes under tags that normally carry another type, or a message
    // with one odd value could not be passed on.
    auto again = m->EncodeToString();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(base::HexEncode(*again), base::HexEncode(wire));
  }
}

// The counterpart of the raw cases: here length and content fit, so the decoder must give the
// typed alternative and not Bytes.
TEST(Decode, ValuesThatFitTheirTag) {
  struct Case {
    const char* what;
    uint8_t tag;
    std::string hex;
    Value want;
  };
  // Row "west of UTC" traced: 07b1 0c 1f 12 1e 00 09 is 1969-12-31 18:30:00.9 local time, and 2d
  // 05 1e is an offset of -(5 * 3600 + 30 * 60) = -19800 seconds. Taking the offset away gives
  // 00:00:00.9 UTC on the next day, which is At(0, 900'000'000).
  const Case cases[] = {
      {"integer", kInteger, "00000190", {kInteger, int32_t{400}}},
      {"enum negative", kEnum, "fffffffe", {kEnum, int32_t{-2}}},
      {"boolean 0x01", kBoolean, "01", {kBoolean, true}},
      {"boolean 0x00", kBoolean, "00", {kBoolean, false}},
      {"leap day",
       kDateTime,
       "07e8 02 1d 0a 14 1e 05 2b 02 00",
       {kDateTime, DateTime{At(1709194830, 500'000'000), 7200}}},
      {"UTC", kDateTime, "07b2 01 01 00 00 00 00 2b 00 00", {kDateTime, DateTime{At(0), 0}}},
      {"west of UTC",
       kDateTime,
       "07b1 0c 1f 12 1e 00 09 2d 05 1e",
       {kDateTime, DateTime{At(0, 900'000'000), -19800}}},
      {"resolution dots per centimetre",
       kResolution,
       "00000076 00000076 04",
       {kResolution, Resolution{118, 118, kDotsPerCentimetre}}},
      {"range", kRangeOfInteger, "00000001 00000063", {kRangeOfInteger, Range{1, 99}}},
      {"text with language",
       kTextWithLanguage,
       "0002 656e 0002 6869",
       {kTextWithLanguage, LangString{"en", "hi"}}},
      {"empty language",
       kNameWithLanguage,
       "0000 0002 6869",
       {kNameWithLanguage, LangString{"", "hi"}}},
      {"empty text",
       kTextWithLanguage,
       "0002 656e 0000",
       {kTextWithLanguage, LangString{"en", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = DecodeString(Header() + "\x01" + Entry(c.tag, "x", Unhex(c.hex)) + "\x03");
    ASSERT_TRUE(m) << m.error().Text();
    // The at() calls throw on a missing group, attribute or value, which fails the test instead of
    // reading out of bounds.
    EXPECT_EQ(m->Groups.at(0).Attrs.at(0).Values.at(0), c.want);
  }
}

// A DateTime is an instant plus an offset in seconds, and the wire holds the local clock at that
// offset. Shifting the instant can move the day, month or year, which these rows provoke.
TEST(DateTime, EncodingUsesTheTimeInItsOwnZone) {
  struct Case {
    const char* what;
    DateTime t;
    std::string hex;
  };
  // In "east across midnight", 23:59:59 UTC on 29 February plus 3600 seconds becomes 00:59:59 on 1
  // March. In "west across the year", an offset of -1 second turns midnight of 1 January 2024 into
  // 23:59:59 on 31 December 2023, with the sign '-' kept although hours and minutes are 0. In
  // "offset seconds dropped", 3661 seconds move the clock to 01:01:01, yet the offset is written
  // as +01:01, so such a value does not decode to the same instant. "before the epoch" cuts 59.95
  // to 59.9.
  const Case cases[] = {
      {"epoch", {At(0), 0}, "07b2 01 01 00 00 00 00 2b 00 00"},
      // The fraction is cut, not rounded.
      {"fraction", {At(1709194830, 999'999'999), 0}, "07e8 02 1d 08 14 1e 09 2b 00 00"},
      {"before the epoch", {At(0, -50'000'000), 0}, "07b1 0c 1f 17 3b 3b 09 2b 00 00"},
      {"east across midnight", {At(1709251200 - 1), 3600}, "07e8 03 01 00 3b 3b 00 2b 01 00"},
      {"west across the year", {At(1704067200), -1}, "07e7 0c 1f 17 3b 3b 00 2d 00 00"},
      {"offset seconds dropped", {At(0), 3661}, "07b2 01 01 01 01 01 00 2b 01 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m{{2, 0}, 0, 1, {{kJobAttributes, {{"t", {Value{kDateTime, c.t}}}}}}};
    auto bytes = m.EncodeToString();
    ASSERT_TRUE(bytes);
    // Skips 15 bytes to reach the value: 8 of header and 1 group tag, then the value tag and name
    // length (3), the name "t" (1) and the value length (2). The next 11 bytes are the date-time.
    // A longer attribute name would move this offset.
    EXPECT_EQ(base::HexEncode(bytes->substr(9 + 3 + 1 + 2, 11)), base::HexEncode(Unhex(c.hex)));
  }
}

// Every 11 bytes that decode as a date-time encode back to the same bytes.
TEST(DateTime, DecodedValuesEncodeBackExactly) {
  // The fixed seed makes each run test the same 20000 inputs, so a failure can be repeated.
  uint32_t seed = 12345;
  // A small linear congruential generator. The comma expression first updates seed, with unsigned
  // wrap-around, and then returns bits 16 to 30 of the new state, a number from 0 to 32767.
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string b(11, '\0');
    // Years run from 1900 to 2299 and are stored high byte first, so both sides of the epoch are
    // covered.
    const uint16_t year = static_cast<uint16_t>(1900 + next() % 400);
    b[0] = static_cast<char>(year >> 8);
    b[1] = static_cast<char>(year);
    // Exclusive upper bounds for month, day, hour, minute, second and deci-second. They reach just
    // past the valid range, for example month 0 to 13 and hour 0 to 24, so valid and invalid
    // fields get mixed.
    const int limits[] = {14, 33, 25, 61, 62, 11};
    for (int k = 0; k < 6; ++k) b[2 + k] = static_cast<char>(next() % limits[k]);
    // One draw in three gives 'x', which is no valid direction and must leave the value raw.
    b[8] = "+-x"[next() % 3];
    // Hour 24 here and minute 60 in the next byte lie one past what an offset may hold.
    b[9] = static_cast<char>(next() % 25);
    b[10] = static_cast<char>(next() % 61);
    const std::string wire = Header() + "\x01" + Entry(kDateTime, "t", b) + "\x03";
    auto m = DecodeString(wire);
    ASSERT_TRUE(m);
    // Tells typed results from raw ones; both kinds must pass the byte comparison below.
    if (std::holds_alternative<DateTime>(m->Groups[0].Attrs[0].Values[0].V)) ++decoded;
    auto again = m->EncodeToString();
    ASSERT_TRUE(again);
    ASSERT_EQ(base::HexEncode(*again), base::HexEncode(wire));
  }
  // Guards the test itself: a decoder that left all dates raw would pass the loop without a single
  // DateTime being encoded.
  EXPECT_GT(decoded, 1000);
}

// A message without groups is valid, and a reader placed on a print request must be left at the
// first byte of the document.
TEST(Decode, HeaderAndEndTagOnlyLeavesTheDocument) {
  const std::string body = Unhex("0101 0004 7fffffff 03") + "%PDF-1.7";
  // The reader is held here instead of using DecodeString, because its position after decoding is
  // what the test looks at.
  base::io::StringReader r(body);
  auto m = Decode(r);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, (Message{{1, 1}, kValidateJob, 0x7FFFFFFF, {}}));
  // The 8 bytes of "%PDF-1.7" are untouched. If Decode read ahead past the end tag, the caller
  // would lose the start of the document.
  EXPECT_EQ(r.Remaining(), 8u);
}

// Groups keep their wire order: two with the same tag are not merged, and a delimiter directly
// followed by another gives an empty group. Encoding the result must therefore restore the same
// bytes.
TEST(Decode, GroupsAsTheyCome) {
  // Here 0x04 is followed at once by 0x0F and then 0x02, so the first two of these groups are
  // empty. The entry "3" has no name and joins the second "a".
  const std::string wire = Header() + "\x01" + Entry(kKeyword, "a", "1") + "\x01" +
                           Entry(kKeyword, "a", "2") + Entry(kKeyword, "", "3") + "\x04\x0F" +
                           "\x02" + Entry(kInteger, "job-id", Unhex("00000005")) + "\x03";
  auto m = DecodeString(wire);
  ASSERT_TRUE(m) << m.error().Text();
  const Message want{{2, 0},
                     kGetPrinterAttributes,
                     1,
                     {{kOperationAttributes, {{"a", {{kKeyword, std::string("1")}}}}},
                      {kOperationAttributes,
                       {{"a", {{kKeyword, std::string("2")}, {kKeyword, std::string("3")}}}}},
                      {kPrinterAttributes, {}},
                      {0x0F, {}},
                      {kJobAttributes, {{"job-id", {{kInteger, int32_t{5}}}}}}}};
  EXPECT_EQ(*m, want);
  auto again = m->EncodeToString();
  ASSERT_TRUE(again);
  EXPECT_EQ(base::HexEncode(*again), base::HexEncode(wire));

  const Attribute* a = m->Find(kOperationAttributes, "a");
  ASSERT_NE(a, nullptr);
  // Compares addresses, as both operation groups have an "a": Find returns the earlier one, and it
  // points into the message instead of at a copy. The pointer is therefore tied to the life of m
  // and its vectors.
  EXPECT_EQ(a, &m->Groups[0].Attrs[0]);
  EXPECT_EQ(m->Find(kJobAttributes, "job-id"), &m->Groups[4].Attrs[0]);
  // Find needs the right group tag and the whole name with the same case: "a" exists but not in a
  // printer group, and neither "Job-Id" nor the prefix "job-i" matches "job-id".
  EXPECT_EQ(m->Find(kPrinterAttributes, "a"), nullptr);
  EXPECT_EQ(m->Find(kJobAttributes, "Job-Id"), nullptr);
  EXPECT_EQ(m->Find(kJobAttributes, "job-i"), nullptr);
}

TEST(Decode, Collections) {
  // The value bytes of begCollection and endCollection entries are not used.
  const std::string wire =
      Header() + "\x04" + Entry(kBegCollection, "media-col", "ignored") +
      Entry(kMemberAttrName, "", "media-size") + Entry(kBegCollection, "", "") +
      Entry(kMemberAttrName, "", "x-dimension") + Entry(kInteger, "", Unhex("00005208")) +
      Entry(kMemberAttrName, "", "y-dimension") + Entry(kInteger, "", Unhex("00007404")) +
      Entry(kEndCollection, "", "") + Entry(kMemberAttrName, "", "media-source") +
      Entry(kKeyword, "", "auto") + Entry(kKeyword, "", "tray-1") +
      Entry(kMemberAttrName, "", "empty") + Entry(kEndCollection, "", "also ignored") +
      Entry(kBegCollection, "", "") + Entry(kEndCollection, "", "") + "\x03";
  // Decodes an attribute with two collection values. The second begCollection entry has an empty
  // name and follows the end of the first, so it is an additional value of "media-col" and not a
  // nested collection.
  auto m = DecodeString(wire);
  ASSERT_TRUE(m) << m.error().Text();
  // 0x5208 is 21000 and 0x7404 is 29700.
  const Collection size{{"x-dimension", {{kInteger, int32_t{21000}}}},
                        {"y-dimension", {{kInteger, int32_t{29700}}}}};
  // "empty" is named on the wire but closed by endCollection before a value comes, so it stays as
  // a member with an empty value list.
  const Collection col{
      {"media-size", {{kBegCollection, size}}},
      {"media-source", {{kKeyword, std::string("auto")}, {kKeyword, std::string("tray-1")}}},
      {"empty", {}}};
  const Message want{{2, 0},
                     kGetPrinterAttributes,
                     1,
                     {{kPrinterAttributes,
                       {{"media-col", {{kBegCollection, col}, {kBegCollection, Collection{}}}}}}}};
  EXPECT_EQ(*m, want);

  // A member without values decodes but cannot be written back.
  auto enc = m->EncodeToString();
  ASSERT_FALSE(enc);
  // The error names the top-level attribute "media-col" and not the member "empty" that caused it.
  EXPECT_EQ(enc.error().Text(),
            "attribute \"media-col\": collection member needs a name and values");
  // The sentinel can still be found below the attribute prefix, so callers can test for it without
  // comparing text.
  EXPECT_TRUE(base::Is(enc.error(), ErrMemberNeedsValues));
}

// Unlike a value that misfits its tag, damage to the structure fails the whole decode, since the
// place of the next entry or its owner is no longer known.
TEST(Decode, Errors) {
  const std::string h = Header();
  // Opens a group and a collection and leaves both open, so rows that start with it add entries
  // inside the collection.
  const std::string col = h + "\x01" + Entry(kBegCollection, "c", "");
  struct Case {
    const char* what;
    std::string wire;
    std::string err;
  };
  // Strings with a zero byte are given an explicit length, as in std::string("\x01\x44\x00", 3),
  // because a plain literal would end at the zero. In "inside a value" the length says 0xFFFF but
  // three bytes follow; running out of input gives the same EOF error at whatever point it
  // happens. A new delimiter also ends the current attribute, so a nameless value after 0x02 has
  // nothing to join.
  const Case cases[] = {
      {"empty body", "", "unexpected EOF"},
      {"inside the header", Unhex("0200000b00"), "unexpected EOF"},
      {"header only", h, "unexpected EOF"},
      {"before the end tag", h + "\x01" + Entry(kKeyword, "a", "b"), "unexpected EOF"},
      {"inside a name length", h + std::string("\x01\x44\x00", 3), "unexpected EOF"},
      {"inside a name", h + "\x01\x44" + Be16(4) + "ab", "unexpected EOF"},
      {"inside a value length", h + "\x01\x44" + Be16(1) + std::string("a\x00", 2),
       "unexpected EOF"},
      {"inside a value", h + "\x01\x44" + Be16(1) + "a" + Be16(0xFFFF) + "abc", "unexpected EOF"},
      {"inside a collection", col + Entry(kMemberAttrName, "", "m"), "unexpected EOF"},
      {"delimiter 0", h + std::string(1, '\0'), "ippwire: invalid delimiter tag 0"},
      {"delimiter 0 after a group", h + "\x01" + Entry(kKeyword, "a", "b") + std::string(1, '\0'),
       "ippwire: invalid delimiter tag 0"},
      {"value before any group", h + Entry(kKeyword, "a", "b") + "\x03",
       "ippwire: attribute outside a group"},
      // Refused on its tag alone: the entry behind it is not read.
      {"value tag before any group, nothing behind", h + "\x44",
       "ippwire: attribute outside a group"},
      {"additional value first", h + "\x01" + Entry(kKeyword, "", "b") + "\x03",
       "ippwire: additional value without attribute"},
      {"additional value after a second delimiter",
       h + "\x01" + Entry(kKeyword, "a", "b") + "\x02" + Entry(kKeyword, "", "c") + "\x03",
       "ippwire: additional value without attribute"},
      {"additional collection first",
       h + "\x01" + Entry(kBegCollection, "", "") + Entry(kEndCollection, "", "") + "\x03",
       "ippwire: additional value without attribute"},
      {"named entry inside a collection", col + Entry(kMemberAttrName, "x", "m"),
       "ippwire: named entry inside collection"},
      {"named end of collection", col + Entry(kEndCollection, "x", ""),
       "ippwire: named entry inside collection"},
      {"empty member name", col + Entry(kMemberAttrName, "", ""),
       "ippwire: empty collection member name"},
      {"delimiter 0x02 inside a collection",
       col + Entry(kMemberAttrName, "", "m") + Entry(0x02, "", ""),
       "ippwire: delimiter 0x02 inside collection"},
      {"end tag inside a collection", col + Entry(kMemberAttrName, "", "m") + Entry(0x03, "", ""),
       "ippwire: delimiter 0x03 inside collection"},
      {"delimiter 0 inside a collection", col + Entry(0x00, "", ""),
       "ippwire: delimiter 0x00 inside collection"},
      {"value before member name", col + Entry(kInteger, "", Unhex("00000001")),
       "ippwire: collection value before member name"},
      {"nested collection before member name", col + Entry(kBegCollection, "", ""),
       "ippwire: collection value before member name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = DecodeString(c.wire);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.err);
  }
  auto eof = DecodeString("");
  // End of input is checked by identity as well as by text, so that code can match on the error
  // itself.
  EXPECT_TRUE(base::Is(eof.error(), base::ErrUnexpectedEOF));
}

// Builds the given number of collections inside one another, counting the innermost, which holds
// "leaf". Nest(1) is that collection alone, and Nest(3) is "in" holding "in" holding "leaf".
Collection Nest(int levels) {
  Collection c{{"leaf", {{kInteger, int32_t{1}}}}};
  // The wrapping collection is complete before it is assigned to c, so moving from c on the
  // right-hand side and then assigning to it is well defined.
  for (int i = 1; i < levels; ++i) c = Collection{{"in", {Value{kBegCollection, std::move(c)}}}};
  return c;
}

// Sixteen levels must pass both ways, so the encoder does not write such a message only for the
// decoder to refuse it. The seventeenth level is then refused by the encoder.
TEST(Encode, NestingLimitMatchesDecoding) {
  Message m{{2, 0}, 0, 1, {{kJobAttributes, {{"c", {Value{kBegCollection, Nest(16)}}}}}}};
  auto bytes = m.EncodeToString();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto back = DecodeString(*bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);

  // Swaps the value in place, so the depth is the only thing that differs from the message that
  // passed.
  m.Groups[0].Attrs[0].Values[0].V = Nest(17);
  base::io::StringWriter w;
  // Encodes into a writer instead of a string so that partial output would show; the check at the
  // end demands an empty one.
  auto st = m.Encode(w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "attribute \"c\": ippwire: collection nesting too deep");
  EXPECT_TRUE(base::Is(st.error(), ErrNestingTooDeep));
  EXPECT_EQ(w.str(), "");
}

// Each row is a message the encoder must refuse with this exact text and without output.
TEST(Encode, Errors) {
  // 32767 bytes is the longest attribute name that is accepted; the row that adds one "n" goes
  // past it by a byte.
  const std::string name32k(0x7FFF, 'n');
  // 65536 bytes, one more than a 2-byte length field can express.
  const std::string big(0x10000, 'v');
  struct Case {
    const char* what;
    std::vector<Group> groups;
    std::string err;
    // An empty Error means that the row has no sentinel to match, and the text alone is checked.
    base::Error is;
  };
  // Wraps one value as attribute "x" of an operation group, which is why the messages from these
  // rows start with the prefix for "x".
  auto one = [](Value v) { return std::vector<Group>{{kOperationAttributes, {{"x", {v}}}}}; };
  // "language too long" counts the inner lengths: 0xFFFC bytes of language plus two 2-byte lengths
  // make 65536, one too many. Type errors name the tag and the C++ type held, also for a value
  // within a collection. Two rows, "group tag 0x10" and "second value bad", put a good part before
  // the bad one, to show that what was already accepted is not written either.
  const Case cases[] = {
      {"group tag 0", {{0x00, {}}}, "ippwire: invalid group tag 0x00", {}},
      {"group tag 3", {{0x03, {}}}, "ippwire: invalid group tag 0x03", {}},
      {"group tag 0x10", {{0x01, {}}, {0x10, {}}}, "ippwire: invalid group tag 0x10", {}},
      {"no values",
       {{kOperationAttributes, {{"copies", {}}}}},
       "ippwire: attribute \"copies\" has no values",
       {}},
      {"name quoted",
       {{kOperationAttributes, {{"a\"b\n", {}}}}},
       "ippwire: attribute \"a\\\"b\\n\" has no values",
       {}},
      {"empty name",
       {{kOperationAttributes, {{"", {{kKeyword, std::string("v")}}}}}},
       "ippwire: empty attribute name",
       ErrEmptyAttrName},
      {"name too long",
       {{kOperationAttributes, {{name32k + "n", {{kKeyword, std::string()}}}}}},
       "attribute \"" + name32k + "n\": ippwire: attribute name too long",
       ErrNameTooLong},
      {"value too long", one({kText, big}), "attribute \"x\": ippwire: value too long",
       ErrValueTooLong},
      {"raw value too long", one({kOctetString, AsBytes(big)}),
       "attribute \"x\": ippwire: value too long", ErrValueTooLong},
      {"language too long", one({kTextWithLanguage, LangString{std::string(0xFFFC, 'l'), ""}}),
       "attribute \"x\": ippwire: language string too long", ErrLangStringTooLong},
      {"text too long in a language string",
       one({kNameWithLanguage, LangString{"", std::string(0x10000, 't')}}),
       "attribute \"x\": ippwire: language string too long", ErrLangStringTooLong},
      {"integer under keyword",
       one({kKeyword, int32_t{1}}),
       "attribute \"x\": tag 0x44 cannot carry int32_t",
       {}},
      {"text under integer",
       one({kInteger, std::string("5")}),
       "attribute \"x\": tag 0x21 cannot carry std::string",
       {}},
      {"text under octetString",
       one({kOctetString, std::string("5")}),
       "attribute \"x\": tag 0x30 cannot carry std::string",
       {}},
      {"boolean under enum", one({kEnum, true}), "attribute \"x\": tag 0x23 cannot carry bool", {}},
      {"date under text",
       one({kText, DateTime{}}),
       "attribute \"x\": tag 0x41 cannot carry ippwire::DateTime",
       {}},
      {"resolution under range",
       one({kRangeOfInteger, Resolution{}}),
       "attribute \"x\": tag 0x33 cannot carry ippwire::Resolution",
       {}},
      {"range under resolution",
       one({kResolution, Range{}}),
       "attribute \"x\": tag 0x32 cannot carry ippwire::Range",
       {}},
      {"language string under text",
       one({kText, LangString{}}),
       "attribute \"x\": tag 0x41 cannot carry ippwire::LangString",
       {}},
      {"text under begCollection",
       one({kBegCollection, std::string("c")}),
       "attribute \"x\": tag 0x34 cannot carry std::string",
       {}},
      {"collection under keyword",
       one({kKeyword, Collection{{"m", {{kInteger, int32_t{1}}}}}}),
       "attribute \"x\": collection value with tag 0x44",
       {}},
      {"member without values", one({kBegCollection, Collection{{"m", {}}}}),
       "attribute \"x\": collection member needs a name and values", ErrMemberNeedsValues},
      {"member without name", one({kBegCollection, Collection{{"", {{kInteger, int32_t{1}}}}}}),
       "attribute \"x\": collection member needs a name and values", ErrMemberNeedsValues},
      {"bad value inside a collection",
       one({kBegCollection, Collection{{"m", {{kInteger, std::string("1")}}}}}),
       "attribute \"x\": tag 0x21 cannot carry std::string",
       {}},
      {"second value bad",
       {{kOperationAttributes, {{"x", {{kInteger, int32_t{1}}, {kKeyword, false}}}}}},
       "attribute \"x\": tag 0x44 cannot carry bool",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m{{2, 0}, 0, 1, c.groups};
    int writes = 0;
    // Counts calls and accepts them, so a premature write would be noticed even if the encoder
    // failed later.
    base::io::FuncWriter w([&](std::string_view) {
      ++writes;
      return base::Ok();
    });
    auto st = m.Encode(w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
    if (c.is) {
      EXPECT_TRUE(base::Is(st.error(), c.is));
    }
    // The encoder must find the fault before it touches the writer; otherwise a peer would receive
    // the start of a message that cannot be completed.
    EXPECT_EQ(writes, 0);
  }
}

// The largest sizes that pass, just below the limits in the error table, and they must also decode
// again. Together the two tests pin each limit to the byte.
TEST(Encode, LimitsThatStillFit) {
  struct Case {
    const char* what;
    Attribute attr;
  };
  // For language strings the inner lengths take 4 bytes: 0xFFFB + 4 is 65535, and 2 for "en" +
  // 0xFFF9 + 4 is 65535 as well. A member name may be longer than an attribute name because it is
  // sent in the value field of its entry.
  const Case cases[] = {
      {"name of 32767 bytes", {std::string(0x7FFF, 'n'), {{kKeyword, std::string("v")}}}},
      {"value of 65535 bytes", {"v", {{kText, std::string(0xFFFF, 'v')}}}},
      {"language string of 65535 bytes",
       {"l", {{kTextWithLanguage, LangString{std::string(0xFFFB, 'l'), ""}}}}},
      {"language string split",
       {"l", {{kTextWithLanguage, LangString{"en", std::string(0xFFF9, 't')}}}}},
      {"collection member name of 65535 bytes",
       {"c", {{kBegCollection, Collection{{std::string(0xFFFF, 'm'), {{kInteger, int32_t{0}}}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m{{2, 0}, 0, 1, {{kOperationAttributes, {c.attr}}}};
    auto bytes = m.EncodeToString();
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto back = DecodeString(*bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }
}

// The whole message goes out in a single write, and an error from the writer comes back to the
// caller as it is.
TEST(Encode, OneWriteAndTheWritersError) {
  Message m{
      {2, 0}, kPrintJob, 9, {{kOperationAttributes, {{"a", {{kCharset, std::string("utf-8")}}}}}}};
  std::vector<std::string> writes;
  base::io::FuncWriter ok([&](std::string_view d) {
    // Copies the data, since the view is not known to be valid after the callback returns.
    writes.emplace_back(d);
    return base::Ok();
  });
  ASSERT_TRUE(m.Encode(ok));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], *m.EncodeToString());

  const base::Error broken = base::NewError("write: broken pipe");
  // The Status is spelled out so that the lambda returns that type and not whatever Fail returns.
  base::io::FuncWriter bad([&](std::string_view) { return base::Status(base::Fail(broken)); });
  auto st = m.Encode(bad);
  ASSERT_FALSE(st);
  // Equality with the original error shows that no attribute or codec prefix is added to a failed
  // write.
  EXPECT_EQ(st.error(), broken);
}

// An empty group is still written, as the decoder would give it back. The bytes are 0200 version,
// 0000 code, 00000001 request id, then 01 and 05 for the two groups and 03 for the end.
TEST(Encode, EmptyGroupWritesItsTagAlone) {
  Message m{{2, 0}, 0, 1, {{kOperationAttributes, {}}, {kUnsupportedAttributes, {}}}};
  auto bytes = m.EncodeToString();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::HexEncode(*bytes), "0200000000000001010503");
}

}  // namespace
}  // namespace tarnwick::ippwire
