// Messages stored as bytes written out by hand from RFC 8010's layout: a
// Get-Printer-Attributes request as a phone sends it and a reply with every
// common syntax, decoded and compared, and written back byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/io.h"
#include "internal/ippwire/ippwire.h"
#include "internal/ippwire/test_util.h"

namespace tarnwick::ippwire {
namespace {

using ipptest::Unhex;

// tag | name length | name | value length | value
const char kGetPrinterAttributesRequest[] = R"(
  0200 000b 00000001                                       version 2.0, op 0x000b, id 1
  01                                                       operation-attributes
  47 0012 617474726962757465732d63686172736574             attributes-charset
     0005 7574662d38                                       utf-8
  48 001b 617474726962757465732d6e61747572616c2d6c616e6775616765
     0005 656e2d7573                                       en-us
  45 000b 7072696e7465722d757269                           printer-uri
     0019 6970703a2f2f6c6f63616c686f73742f6970702f7072696e74
  42 0014 72657175657374696e672d757365722d6e616d65         requesting-user-name
     0005 616c696365                                       alice
  44 0014 7265717565737465642d61747472696275746573         requested-attributes
     0016 7072696e7465722d6d616b652d616e642d6d6f64656c     printer-make-and-model
  44 0000 000d 7072696e7465722d7374617465                  printer-state
  44 0000 0012 6d656469612d636f6c2d6461746162617365        media-col-database
  49 000f 646f63756d656e742d666f726d6174                   document-format
     000f 6170706c69636174696f6e2f706466                   application/pdf
  21 000b 66697273742d696e646578 0004 00000001             first-index 1
  03
)";

// Inside the collection the name lengths are 0: a 4a entry carries a member's name as its value,
// and the entry after it is that member's value. The 34 after media-size opens an inner
// collection, and each 37 closes the innermost open one. printer-info nests its lengths: 000c is
// 12 bytes, made of 2 for the language length, 2 for en, 2 for the text length and 6 for Office.
const char kGetPrinterAttributesReply[] = R"(
  0101 0000 00000001                                       version 1.1, successful-ok
  01
  47 0012 617474726962757465732d63686172736574 0005 7574662d38
  48 001b 617474726962757465732d6e61747572616c2d6c616e6775616765 0002 656e
  41 000e 7374617475732d6d657373616765 000d 7375636365737366756c2d6f6b
  04                                                       printer-attributes
  35 000c 7072696e7465722d696e666f 000c 0002 656e 0006 4f6666696365
  23 000d 7072696e7465722d7374617465 0004 00000003
  22 0019 7072696e7465722d69732d616363657074696e672d6a6f6273 0001 01
  32 001a 7072696e7465722d7265736f6c7574696f6e2d64656661756c74 0009 00000258 00000258 03
  33 0010 636f706965732d737570706f72746564 0008 00000001 00000063
  31 0014 7072696e7465722d63757272656e742d74696d65 000b 07e8 02 1d 08 14 1e 00 2b 00 00
  12 0014 7072696e7465722d67656f2d6c6f636174696f6e 0000
  34 0011 6d656469612d636f6c2d64656661756c74 0000         media-col-default
  4a 0000 000a 6d656469612d73697a65                        media-size
  34 0000 0000
  4a 0000 000b 782d64696d656e73696f6e                      x-dimension
  21 0000 0004 00005208
  4a 0000 000b 792d64696d656e73696f6e                      y-dimension
  21 0000 0004 00007404
  37 0000 0000
  4a 0000 000c 6d656469612d736f75726365                    media-source
  44 0000 0004 6175746f
  37 0000 0000
  03
)";

// The comments of the stored texts are words; Unhex would read their
// letters a-f as digits, so keep only the leading hex columns of each line.
std::string StoredBytes(const char* text) {
  // Works line by line, because a comment runs only to the end of its own line.
  std::string hex;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves rest empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Hex columns end at the first gap of three or more spaces.
    const size_t gap = line.find("   ", line.find_first_not_of(' '));
    hex += std::string(line.substr(0, gap)) + " ";
  }
  return Unhex(hex);
}

// Makes a std::string, so that the variant in Value takes its text kind by exact type and not by
// conversion from a character pointer.
std::string Text(std::string_view s) { return std::string(s); }

TEST(Stored, GetPrinterAttributesRequest) {
  const std::string wire = StoredBytes(kGetPrinterAttributesRequest);
  // Guards the stored text itself before the decoder sees it: 8 header bytes, 1 group tag, 279
  // bytes of entries and 1 end tag make 289. A comment word read as hex would change the sum.
  ASSERT_EQ(wire.size(), 289u);
  base::io::StringReader r(wire);
  auto m = Decode(r);
  ASSERT_TRUE(m) << m.error().Text();

  // The entries for printer-state and media-col-database have name length 0, so they are expected
  // as further values of requested-attributes and not as attributes of their own.
  const Message want{{2, 0},
                     kGetPrinterAttributes,
                     1,
                     {{kOperationAttributes,
                       {{"attributes-charset", {{kCharset, Text("utf-8")}}},
                        {"attributes-natural-language", {{kNaturalLanguage, Text("en-us")}}},
                        {"printer-uri", {{kUri, Text("ipp://localhost/ipp/print")}}},
                        {"requesting-user-name", {{kName, Text("alice")}}},
                        {"requested-attributes",
                         {{kKeyword, Text("printer-make-and-model")},
                          {kKeyword, Text("printer-state")},
                          {kKeyword, Text("media-col-database")}}},
                        {"document-format", {{kMimeMediaType, Text("application/pdf")}}},
                        {"first-index", {{kInteger, int32_t{1}}}}}}}};
  EXPECT_EQ(*m, want);
  // The end tag is the last stored byte, so nothing may be left unread.
  EXPECT_EQ(r.Remaining(), 0u);

  const Attribute* ra = m->Find(kOperationAttributes, "requested-attributes");
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->Values.size(), 3u);

  // Encodes the hand-built message, not the decoded one, so a decoder mistake cannot hide an
  // encoder mistake.
  auto again = want.EncodeToString();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(base::HexEncode(*again), base::HexEncode(wire));
}

TEST(Stored, GetPrinterAttributesReply) {
  const std::string wire = StoredBytes(kGetPrinterAttributesReply);
  base::io::StringReader r(wire);
  auto m = Decode(r);
  ASSERT_TRUE(m) << m.error().Text();

  // On the wire these are 00005208, which is 21000, and 00007404, which is 29700.
  const Collection size{{"x-dimension", {{kInteger, int32_t{21000}}}},
                        {"y-dimension", {{kInteger, int32_t{29700}}}}};
  // The date bytes read 07e8 for 2024, 02, 1d for 29, 08, 14 for 20, 1e for 30, no deci-seconds,
  // then 2b (a plus sign) with a zero offset.
  const Message want{
      {1, 1},
      kSuccessfulOk,
      1,
      {{kOperationAttributes,
        {{"attributes-charset", {{kCharset, Text("utf-8")}}},
         {"attributes-natural-language", {{kNaturalLanguage, Text("en")}}},
         {"status-message", {{kText, Text("successful-ok")}}}}},
       {kPrinterAttributes,
        {{"printer-info", {{kTextWithLanguage, LangString{"en", "Office"}}}},
         {"printer-state", {{kEnum, int32_t{3}}}},
         {"printer-is-accepting-jobs", {{kBoolean, true}}},
         {"printer-resolution-default", {{kResolution, Resolution{600, 600, kDotsPerInch}}}},
         {"copies-supported", {{kRangeOfInteger, Range{1, 99}}}},
         // 2024-02-29T08:20:30Z
         {"printer-current-time", {{kDateTime, DateTime{base::FromUnix(1709194830), 0}}}},
         {"printer-geo-location", {{kUnknown, Bytes{}}}},
         {"media-col-default",
          {{kBegCollection, Collection{{"media-size", {{kBegCollection, size}}},
                                       {"media-source", {{kKeyword, Text("auto")}}}}}}}}}}};
  EXPECT_EQ(*m, want);

  auto again = want.EncodeToString();
  ASSERT_TRUE(again) << again.error().Text();
  // Comparing hex text keeps a failure readable where the bytes are not printable.
  EXPECT_EQ(base::HexEncode(*again), base::HexEncode(wire));
}

}  // namespace
}  // namespace tarnwick::ippwire
