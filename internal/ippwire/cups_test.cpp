// Cross-checks with an independent IPP implementation: what we encode is
// read back by libcups (ippReadIO), and what libcups writes (ippWriteIO) is
// read by our decoder; both sides are compared as messages. libcups is seen
// only through its public accessors, so a fault shared by both sides would
// have to be in the wire format itself.
#include <cups/cups.h>
#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "internal/base/io.h"
#include "internal/ippwire/ippwire.h"
#include "internal/ippwire/test_util.h"
#include "internal/testutil/cups_ipp.h"

namespace tarnwick::ippwire {
namespace {

using ipptest::AsBytes;

using testutil::CupsRead;
using testutil::CupsWrite;
using testutil::IppPtr;

// Turns what libcups holds into our Message type, so that both codecs can be compared with a plain
// equality. FromCups walks the attributes, FromCupsAttr collects the values of one, and
// FromCupsValue converts a value by its tag. A collection leads back through FromCupsCollection to
// FromCupsAttr, hence this declaration ahead of its use. The tests apply this to a fixed message
// of ours, to one built with the libcups API, and to 300 random ones sent both ways. The walk uses
// the cursor inside an ipp_t, so two walks over the same object must not overlap.
Collection FromCupsCollection(ipp_t* c);

// Converts value i of the attribute. The tag is read from the attribute, since libcups keeps one
// value tag for all of its values; i must be below ippGetCount.
Value FromCupsValue(ipp_attribute_t* a, int i) {
  const ipp_tag_t tag = ippGetValueTag(a);
  const uint8_t t = static_cast<uint8_t>(tag);
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
      return {t, int32_t{ippGetInteger(a, i)}};
    case IPP_TAG_BOOLEAN:
      return {t, ippGetBoolean(a, i) != 0};
    case IPP_TAG_DATE: {
      const ipp_uchar_t* d = ippGetDate(a, i);
      // Bytes 8 to 10 are direction, hours and minutes: '-', 5, 30 gives -(18000 + 1800) = -19800
      // seconds.
      const int32_t offset = (d[8] == '-' ? -1 : 1) * (d[9] * 3600 + d[10] * 60);
      // ippDateToTime gives whole seconds in UTC, so the deci-seconds in byte 7 are added by hand;
      // a 5 there becomes 500'000'000 ns. Without this, dates with a fraction would compare as
      // different.
      const base::Time at =
          base::FromUnix(ippDateToTime(d)) + base::Duration(int64_t{d[7]} * 100'000'000);
      return {t, DateTime{at, offset}};
    }
    case IPP_TAG_RESOLUTION: {
      int y = 0;
      ipp_res_t units{};
      const int x = ippGetResolution(a, i, &y, &units);
      // The libcups units go over as their number, which works because both sides use the wire
      // values 3 and 4.
      return {t, Resolution{x, y, static_cast<uint8_t>(units)}};
    }
    case IPP_TAG_RANGE: {
      int hi = 0;
      const int lo = ippGetRange(a, i, &hi);
      return {t, Range{lo, hi}};
    }
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG: {
      const char* lang = nullptr;
      const char* s = ippGetString(a, i, &lang);
      // Null is replaced by an empty string, because building a std::string from a null pointer is
      // undefined.
      return {t, LangString{lang ? lang : "", s ? s : ""}};
    }
    case IPP_TAG_BEGIN_COLLECTION:
      return {t, FromCupsCollection(ippGetCollection(a, i))};
    case IPP_TAG_STRING: {
      int len = 0;
      // Copied by length and not as a C string, as octet strings may hold zero bytes.
      const auto* p = static_cast<const uint8_t*>(ippGetOctetString(a, i, &len));
      return {t, Bytes(p, p + len)};
    }
    case IPP_TAG_TEXT:
    case IPP_TAG_NAME:
    case IPP_TAG_KEYWORD:
    case IPP_TAG_URI:
    case IPP_TAG_URISCHEME:
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE:
    case IPP_TAG_MIMETYPE: {
      const char* s = ippGetString(a, i, nullptr);
      return {t, std::string(s ? s : "")};
    }
    default:
      // Out-of-band tags, 0x10 to 0x1F, carry no data here; our decoder holds such a value as
      // empty Bytes under the tag.
      if (t >= 0x10 && t <= 0x1F) return {t, Bytes{}};
      // Marks the test as failed but does not stop it; the empty value returned next lets the
      // conversion finish.
      ADD_FAILURE() << "unexpected tag from libcups " << ippTagString(tag);
      return {};
  }
}

// The attribute must have a name, because Attribute is built from the pointer. FromCups therefore
// skips separators, which have none, before it calls this.
Attribute FromCupsAttr(ipp_attribute_t* a) {
  Attribute out{ippGetName(a), {}};
  for (int i = 0; i < ippGetCount(a); ++i) out.Values.push_back(FromCupsValue(a, i));
  return out;
}

Collection FromCupsCollection(ipp_t* c) {
  Collection out;
  // A nested collection is an ipp_t of its own with its own cursor, so the recursion does not
  // disturb the loop of the collection around it.
  for (ipp_attribute_t* a = ippFirstAttribute(c); a; a = ippNextAttribute(c))
    out.push_back(FromCupsAttr(a));
  return out;
}

// The message as libcups sees it. libcups keeps no empty groups and marks a
// repeated group tag with a separator.
Message FromCups(ipp_t* ipp) {
  Message m;
  int minor = 0;
  const int major = ippGetVersion(ipp, &minor);
  m.Version = {static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
  // Also used for responses: operation and status occupy the same 16 bits, and the test that sets
  // a status code reads it back through this call.
  m.Code = static_cast<uint16_t>(ippGetOperation(ipp));
  m.RequestID = static_cast<uint32_t>(ippGetRequestId(ipp));
  // True when the next attribute has to open a new group even if its tag equals the last one. It
  // starts as true for the first attribute.
  bool fresh = true;
  for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
    // A separator is an attribute without a name. It adds nothing to the message but splits
    // groups: job attributes, separator, job attributes gives two job groups, where a comparison
    // of tags alone would give one.
    if (!ippGetName(a)) {
      fresh = true;
      continue;
    }
    const auto g = static_cast<uint8_t>(ippGetGroupTag(a));
    // The test for empty comes before back(), which needs at least one group.
    if (fresh || m.Groups.empty() || m.Groups.back().Tag != g) m.Groups.push_back({g, {}});
    fresh = false;
    m.Groups.back().Attrs.push_back(FromCupsAttr(a));
  }
  return m;
}

base::Time At(int64_t s, int64_t ns = 0) { return base::FromUnix(s) + base::Duration(ns); }
// Makes the string type explicit. A bare literal is a pointer, which also converts to bool, one of
// the types a Value can hold.
std::string S(const char* s) { return s; }

// A request with every syntax that the print service and the client use.
Message Sample() {
  const Collection size{{"x-dimension", {{kInteger, int32_t{21590}}}},
                        {"y-dimension", {{kInteger, int32_t{27940}}}}};
  const Collection mediaCol{{"media-size", {{kBegCollection, size}}},
                            {"media-top-margin", {{kInteger, int32_t{300}}}},
                            {"media-source", {{kKeyword, S("auto")}, {kKeyword, S("tray-1")}}},
                            {"media-type", {{kKeyword, S("stationery")}}}};
  // The group tags rise from operation to unsupported, as libcups demands, and no group is empty,
  // since libcups would drop it and the comparison would fail. The two job groups in a row test
  // the separator handling, and the request id fits a positive int, the type libcups uses for it.
  return Message{
      {2, 0},
      kPrintJob,
      0x2468ACE1,
      {{kOperationAttributes,
        {{"attributes-charset", {{kCharset, S("utf-8")}}},
         {"attributes-natural-language", {{kNaturalLanguage, S("en")}}},
         {"printer-uri", {{kUri, S("ipps://host:8443/p/key/office")}}},
         {"requesting-user-name", {{kName, S("tarnwick")}}},
         {"job-name", {{kNameWithLanguage, LangString{"fr-ca", "Facture n\xC2\xB0 7"}}}},
         {"document-format", {{kMimeMediaType, S("application/pdf")}}},
         {"compression", {{kKeyword, S("none")}}},
         {"requested-attributes", {{kKeyword, S("job-id")}, {kKeyword, S("job-state")}}}}},
       {kJobAttributes,
        {{"copies", {{kInteger, int32_t{2}}}},
         {"finishings", {{kEnum, int32_t{3}}, {kEnum, int32_t{4}}}},
         {"ipp-attribute-fidelity", {{kBoolean, false}}},
         {"page-ranges", {{kRangeOfInteger, Range{1, 3}}, {kRangeOfInteger, Range{7, 7}}}},
         {"printer-resolution", {{kResolution, Resolution{600, 300, kDotsPerInch}}}},
         {"job-password", {{kOctetString, Bytes{0x00, 0x01, 0xFE, 0xFF}}}},
         {"date-time-at-creation",
          {{kDateTime, DateTime{At(1709194830, 500'000'000), 7200}},
           {kDateTime, DateTime{At(1709194830), -19800}}}},
         {"job-uri-scheme", {{kUriScheme, S("ipps")}}},
         {"job-message", {{kText, S("hello \xE2\x9C\x93")}}},
         {"media-col", {{kBegCollection, mediaCol}, {kBegCollection, mediaCol}}}}},
       {kJobAttributes, {{"job-hold-until", {{kKeyword, S("no-hold")}}}}},
       {kPrinterAttributes,
        {{"printer-info", {{kTextWithLanguage, LangString{"de", "B\xC3\xBCro"}}}},
         {"printer-geo-location", {{kUnknown, Bytes{}}}}}},
       {kUnsupportedAttributes,
        {{"x-unsupported", {{kUnsupported, Bytes{}}}},
         {"date-time-at-processing", {{kNoValue, Bytes{}}}}}}}};
}

TEST(Cups, ReadsWhatWeWrite) {
  // Covers strings, numbers, dates, language strings, nested collections and out-of-band values in
  // one message, so a single comparison checks them all.
  const Message m = Sample();
  auto bytes = m.EncodeToString();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  size_t consumed = 0;
  // The text behind the message stands for a document, to show that libcups stops where we say the
  // message ends.
  IppPtr ipp = CupsRead(*bytes + "%PDF-1.7 document", &consumed);
  ASSERT_NE(ipp, nullptr) << "libcups refused our bytes: " << cupsLastErrorString();
  // FromCups rebuilds the message from libcups accessors, so our own decoder takes no part in this
  // check.
  EXPECT_EQ(FromCups(ipp.get()), m);
  // Both stop at the end tag, with the document still to read.
  EXPECT_EQ(consumed, bytes->size());
}

// Builds a response through the libcups API, decodes the bytes libcups writes for it and compares
// the result with the same object seen through FromCups. Then it goes the other way with our
// encoding.
TEST(Cups, WeReadWhatItWrites) {
  IppPtr ipp(ippNew());
  ippSetVersion(ipp.get(), 1, 1);
  ippSetStatusCode(ipp.get(), IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED);
  ippSetRequestId(ipp.get(), 4242);
  // A plain pointer for the many calls below; ipp remains the owner.
  ipp_t* r = ipp.get();
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               "en");
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, "ok \xE2\x9C\x93");
  const char* formats[] = {"application/pdf", "image/urf", "image/pwg-raster"};
  ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", 3, nullptr,
                formats);
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Office");
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXTLANG, "printer-info", "de", "B\xC3\xBCro");
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAMELANG, "printer-location-name", "fr", "Salle");
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr,
               "ipp://127.0.0.1:631/ipp/print");
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URISCHEME, "reference-uri-schemes-supported", nullptr,
               "http");
  ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  const int ops[] = {2, 4, 5, 6, 8, 9, 10, 11};
  ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "operations-supported", 8, ops);
  ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", -7);
  ippAddBoolean(r, IPP_TAG_PRINTER, "color-supported", 1);
  ippAddRange(r, IPP_TAG_PRINTER, "copies-supported", 1, 99);
  ippAddResolution(r, IPP_TAG_PRINTER, "printer-resolution-default", IPP_RES_PER_CM, 118, 236);
  // ippTimeToDate writes the time in UTC, so the decoded offset is expected to be 0 further down.
  ippAddDate(r, IPP_TAG_PRINTER, "printer-current-time", ippTimeToDate(1709194830));
  // The length is 10: eight characters, a zero byte and "x". It shows that the zero does not cut
  // the value short on either side.
  ippAddOctetString(r, IPP_TAG_PRINTER, "printer-supply", "index=1;\0x", 10);
  ippAddOutOfBand(r, IPP_TAG_PRINTER, IPP_TAG_UNKNOWN, "printer-geo-location");

  IppPtr size(ippNew());
  // Members of a collection belong to no group, so they are added with IPP_TAG_ZERO.
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 29700);
  IppPtr col(ippNew());
  ippAddCollection(col.get(), IPP_TAG_ZERO, "media-size", size.get());
  ippAddString(col.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "auto");
  ippAddInteger(col.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-bottom-margin", 300);
  // The same collection three times, so the decoder must see three separate values of one
  // attribute and not merge or nest them.
  const ipp_t* cols[] = {col.get(), col.get(), col.get()};
  ippAddCollections(r, IPP_TAG_PRINTER, "media-col-database", 3, cols);
  // Without the separator the next attribute would join the printer group before it. With it, four
  // groups are expected: operation, printer, printer, unsupported.
  ippAddSeparator(r);
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
  ippAddOutOfBand(r, IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_UNSUPPORTED_VALUE, "x-thing");

  const std::string bytes = CupsWrite(r);
  const std::string body = bytes + "trailing document";
  base::io::StringReader sr(body);
  // The buffered reader may take more from sr than the message needs.
  BufReader br(sr);
  auto m = Decode(br);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, FromCups(r));
  // Reads the rest through br and not sr, because bytes after the end tag may already sit in its
  // buffer.
  auto rest = base::io::ReadAll(br);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "trailing document");

  // A few values by hand, so that the converter is not the only witness.
  EXPECT_EQ(m->Version, (std::array<uint8_t, 2>{1, 1}));
  EXPECT_EQ(m->Code, kSuccessfulOkIgnoredOrSubstitutedAttributes);
  EXPECT_EQ(m->RequestID, 4242u);
  const Attribute* t = m->Find(kPrinterAttributes, "printer-current-time");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Values.at(0), (Value{kDateTime, DateTime{At(1709194830), 0}}));
  const Attribute* res = m->Find(kPrinterAttributes, "printer-resolution-default");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Values.at(0), (Value{kResolution, Resolution{118, 236, kDotsPerCentimetre}}));
  const Attribute* supply = m->Find(kPrinterAttributes, "printer-supply");
  ASSERT_NE(supply, nullptr);
  EXPECT_EQ(supply->Values.at(0), (Value{kOctetString, AsBytes(std::string("index=1;\0x", 10))}));
  // Asserted before the two indexed reads below, which would be undefined on a shorter vector.
  ASSERT_EQ(m->Groups.size(), 4u);
  EXPECT_EQ(m->Groups[1].Tag, kPrinterAttributes);
  EXPECT_EQ(m->Groups[2].Tag, kPrinterAttributes);

  // And libcups reads our encoding of what it wrote as the same message.
  auto ours = m->EncodeToString();
  ASSERT_TRUE(ours) << ours.error().Text();
  IppPtr back = CupsRead(*ours);
  ASSERT_NE(back, nullptr) << cupsLastErrorString();
  // Closes the circle: libcups wrote it, we decoded and encoded it, and libcups reads the same
  // content again.
  EXPECT_EQ(FromCups(back.get()), *m);
}

// Random messages of every kind libcups can hold (one tag per attribute),
// written by us and read by libcups, then written by libcups and read by us.
class RandomMessages {
 public:
  // The same seed repeats the same messages with a given standard library. The engine's output is
  // fixed by the standard but that of uniform_int_distribution is not, so another library may give
  // other messages.
  explicit RandomMessages(uint32_t seed) : rng_(seed) {}

  Message Next() {
    // Versions 1.0 to 2.1 and any 16-bit code. The request id runs from 1 to 0x7FFFFFFE, so it
    // stays positive in the int that libcups uses.
    Message m{{static_cast<uint8_t>(1 + Int(2)), static_cast<uint8_t>(Int(2))},
              static_cast<uint16_t>(Int(0x10000)),
              static_cast<uint32_t>(1 + Int(0x7FFFFFFE)),
              {}};
    const uint8_t groupTags[] = {kOperationAttributes, kJobAttributes, kPrinterAttributes,
                                 kUnsupportedAttributes};
    // libcups refuses a group tag lower than the one before it and a second
    // operation-attributes group ("Invalid group tag"); we take any order, so
    // keep to what both accept.
    std::vector<uint8_t> order;
    for (int g = 1 + Int(4); g > 0; --g) order.push_back(groupTags[Int(4)]);
    // After sorting, operation groups stand first because their tag is the lowest. The loop below
    // drops the front one while the second is also an operation group, so {1, 1, 2} becomes {1,
    // 2}. Other tags may repeat.
    std::sort(order.begin(), order.end());
    while (order.size() > 1 && order[1] == kOperationAttributes) order.erase(order.begin());
    for (uint8_t tag : order) {
      Group grp{tag, {}};
      // At least one attribute, because libcups would lose an empty group and the messages would
      // differ.
      const int attrs = 1 + Int(6);
      for (int a = 0; a < attrs; ++a) grp.Attrs.push_back(Attr(0));
      m.Groups.push_back(std::move(grp));
    }
    return m;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1; the distribution is undefined for an upper bound
  // below the lower one.
  int Int(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Between 0 and maxLen lowercase letters, so empty strings occur as well.
  std::string Word(int maxLen) {
    std::string s;
    const int n = Int(maxLen + 1);
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + Int(26));
    return s;
  }

  Attribute Attr(int depth) {
    static const uint8_t tags[] = {
        kInteger,     kEnum,           kBoolean,          kDateTime,
        kResolution,  kRangeOfInteger, kTextWithLanguage, kNameWithLanguage,
        kText,        kName,           kKeyword,          kUri,
        kUriScheme,   kCharset,        kNaturalLanguage,  kMimeMediaType,
        kOctetString, kBegCollection,  kUnsupported,      kUnknown,
        kNoValue};
    // sizeof equals the number of entries because an element is one byte; a wider element type
    // would make the index run past the end.
    uint8_t tag = tags[Int(sizeof tags)];
    // Ends the recursion: attributes at depth 0, 1 and 2 may hold collections and those at depth 3
    // may not. So three levels at most, well within the codec's nesting limit.
    if (tag == kBegCollection && depth >= 3) tag = kKeyword;
    const bool oob = tag == kUnsupported || tag == kUnknown || tag == kNoValue;
    // The prefix keeps the name from being empty, which the encoder refuses. Names may repeat
    // within a group.
    Attribute a{"a-" + Word(12), {}};
    // Out-of-band tags get a single value; others get one to three.
    const int n = oob ? 1 : 1 + Int(3);
    // textWithLanguage values of one attribute share their language in libcups.
    const std::string lang = Word(5);
    for (int i = 0; i < n; ++i) a.Values.push_back(Val(tag, depth, lang));
    return a;
  }

  Value Val(uint8_t tag, int depth, const std::string& lang) {
    switch (tag) {
      case kInteger:
      case kEnum:
        // The cast of the full 32-bit draw covers negative numbers as well.
        return {tag, static_cast<int32_t>(rng_())};
      case kBoolean:
        return {tag, Int(2) == 1};
      case kDateTime: {
        // Reaches beyond 2^31 seconds, so a 32-bit time on either side would show.
        const int64_t secs = std::uniform_int_distribution<int64_t>(0, 4'000'000'000)(rng_);
        // Either sign, up to 13 hours and 45 minutes in quarter hours. Whole minutes here and
        // whole tenths of a second below are what the wire can express; anything finer would be
        // cut by encoding and break the equality.
        const int32_t offset = (Int(2) ? 1 : -1) * (Int(14) * 3600 + Int(4) * 15 * 60);
        return {tag, DateTime{At(secs, int64_t{Int(10)} * 100'000'000), offset}};
      }
      case kResolution:
        // Units 3 or 4, the two that libcups knows by name.
        return {tag, Resolution{static_cast<int32_t>(rng_()), static_cast<int32_t>(rng_()),
                                static_cast<uint8_t>(3 + Int(2))}};
      case kRangeOfInteger:
        // The bounds are drawn independently, so the lower one may exceed the upper; neither side
        // may reorder them.
        return {tag, Range{static_cast<int32_t>(rng_()), static_cast<int32_t>(rng_())}};
      case kTextWithLanguage:
      case kNameWithLanguage:
        return {tag, LangString{lang, Word(40)}};
      case kOctetString: {
        Bytes b(static_cast<size_t>(Int(30)));
        for (auto& x : b) x = static_cast<uint8_t>(Int(256));
        return {tag, b};
      }
      case kBegCollection: {
        Collection c;
        const int members = 1 + Int(4);
        // One level deeper, which is what makes the depth limit in Attr take effect.
        for (int i = 0; i < members; ++i) c.push_back(Attr(depth + 1));
        return {tag, c};
      }
      case kUnsupported:
      case kUnknown:
      case kNoValue:
        return {tag, Bytes{}};
      default:
        return {tag, Word(60)};
    }
  }

  // Each draw advances this state, so adding or removing one changes all messages after it.
  std::mt19937 rng_;
};

TEST(Cups, RandomMessagesBothWays) {
  RandomMessages gen(20240229);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const Message m = gen.Next();
    auto bytes = m.EncodeToString();
    ASSERT_TRUE(bytes) << bytes.error().Text();
    IppPtr ipp = CupsRead(*bytes);
    // Prints the whole message, since the trace gives just its index in the sequence.
    ASSERT_NE(ipp, nullptr) << cupsLastErrorString() << ::testing::PrintToString(m);
    const Message seen = FromCups(ipp.get());
    ASSERT_EQ(seen, m);

    // libcups writes out the object it has just read from our bytes, so a difference now points to
    // its writer or our decoder, as its reader was checked above.
    const std::string theirs = CupsWrite(ipp.get());
    base::io::StringReader sr(theirs);
    auto back = Decode(sr);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(*back, m);
    // Nothing may be left over: the end tag has to be the last byte libcups wrote.
    EXPECT_EQ(sr.Remaining(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::ippwire
