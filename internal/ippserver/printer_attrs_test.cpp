/*
 * Checks the attribute list that printerAttrs builds, mostly before any encoding: its length and
 * order, its fixed values, and how name, media and clocks are derived from the printer view. The
 * view function makes a base printer without media, and a test changes the fields it is about. The
 * find function then picks an attribute by name, and texts, ints or sizeOf unpack its values for
 * comparison. What find returns points into the list, so the list has to stay alive and unchanged
 * while it is used. The last test sends the list through our own encoder and decoder.
 */
#include "internal/ippserver/printer_attrs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/ippserver/attrs.h"

namespace tarnwick::ippserver {
namespace {

using ippwire::Attribute;
using ippwire::Value;

constexpr std::string_view kURI = "ipps://print.example:8443/p/KEY/front";
constexpr std::string_view kInfo = "https://print.example:8443/p/KEY/front";

// Leaves Caps.Media and Caps.DefaultMedia unset, so a test that does not fill them gets the
// built-in sizes. The 420 milliseconds in RequestTime give the clock checks a fraction that must
// be dropped.
printerView view(bool color, bool duplex) {
  printerView v;
  v.Printer.Slug = "front";
  v.Printer.Name = "Front Desk";
  v.Printer.Caps.Color = color;
  v.Printer.Caps.Duplex = duplex;
  v.PrinterURI = kURI;
  v.InfoURL = kInfo;
  v.PrinterUUID = "urn:uuid:2c1a8a3e-6b1c-5d7e-9f00-112233445566";
  v.PrinterState = 3;
  v.QueuedJobs = 0;
  v.RequestTime = base::FromUnix(1717000000) + std::chrono::milliseconds(420);
  v.StartTime = base::FromUnix(1716990000);
  return v;
}

// Returns the first match, or null when the name is missing. Both texts and ints accept that null
// and give an empty list, so a missing attribute shows up there as a plain mismatch.
const Attribute* find(const std::vector<Attribute>& list, std::string_view name) {
  for (const auto& a : list) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// Takes every value as a string, whatever its tag: keywords, URIs, names and charsets all come out
// alike, so a test that cares about the tag compares it apart. A value of another kind makes
// std::get throw, which gtest reports as a failure.
std::vector<std::string> texts(const Attribute* a) {
  std::vector<std::string> out;
  if (!a) return out;
  for (const auto& v : a->Values) out.push_back(std::get<std::string>(v.V));
  return out;
}

// Integers and enums share the int32_t alternative, so this cannot tell them apart;
// operations-supported has its tag checked separately for that reason.
std::vector<int32_t> ints(const Attribute* a) {
  std::vector<int32_t> out;
  if (!a) return out;
  for (const auto& v : a->Values) out.push_back(std::get<int32_t>(v.V));
  return out;
}

TEST(PrinterAttrsTest, CountsOrderAndCapabilities) {
  struct Case {
    std::string name;
    bool color, duplex;
    size_t count;
    std::vector<std::string> modes, sides;
    size_t urf;
  } cases[] = {
      {"mono simplex", false, false, 91, {"monochrome"}, {"one-sided"}, 5},
      {"colour duplex",
       true,
       true,
       92,
       {"auto", "color", "monochrome"},
       {"one-sided", "two-sided-long-edge", "two-sided-short-edge"},
       6},
      {"colour simplex", true, false, 92, {"auto", "color", "monochrome"}, {"one-sided"}, 5},
      {"mono duplex",
       false,
       true,
       91,
       {"monochrome"},
       {"one-sided", "two-sided-long-edge", "two-sided-short-edge"},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = printerAttrs(view(c.color, c.duplex));
    ASSERT_EQ(list.size(), c.count);
    std::set<std::string> seen;
    for (const auto& a : list) {
      // Holds for out-of-band attributes too: printer-geo-location carries one value whose tag
      // says "unknown".
      EXPECT_FALSE(a.Values.empty()) << a.Name;
      // insert reports false in second when the name is already in the set, so a repeated
      // attribute is named in the failure.
      EXPECT_TRUE(seen.insert(a.Name).second) << "repeated " << a.Name;
    }
    EXPECT_EQ(list.front().Name, "printer-uri-supported");
    // Positions are pinned because the order is part of what is tested. pages-per-minute-color
    // goes in at 77, right after pages-per-minute, and so moves media-supported from 77 to 78. An
    // attribute added before these shifts the numbers here and the counts above.
    EXPECT_EQ(list[76].Name, "pages-per-minute");
    EXPECT_EQ(list[c.color ? 78 : 77].Name, "media-supported");
    EXPECT_EQ(list.back().Name, "media-type-supported");
    EXPECT_EQ(texts(find(list, "print-color-mode-supported")), c.modes);
    // The default mode is the first supported one, so a colour printer gets "auto" and a mono
    // printer "monochrome".
    EXPECT_EQ(texts(find(list, "print-color-mode-default")), std::vector<std::string>{c.modes[0]});
    EXPECT_EQ(std::get<bool>(find(list, "color-supported")->Values[0].V), c.color);
    EXPECT_EQ(texts(find(list, "sides-supported")), c.sides);
    auto urf = texts(find(list, "urf-supported"));
    ASSERT_EQ(urf.size(), c.urf);
    // DM1 is appended at the end for duplex, after RS300, which is otherwise the last value.
    EXPECT_EQ(urf.back(), c.duplex ? "DM1" : "RS300");
    EXPECT_EQ(find(list, "pages-per-minute-color") != nullptr, c.color);
    if (c.color) {
      EXPECT_EQ(list[77], intA("pages-per-minute-color", {5}));
    }
  }
}

TEST(PrinterAttrsTest, FixedValuesOfTheService) {
  auto list = printerAttrs(view(false, false));
  // Comparing whole attributes covers name, tag and values at once; the texts and ints checks
  // below see the values only.
  EXPECT_EQ(list[0], strA("printer-uri-supported", ippwire::kUri, {std::string(kURI)}));
  EXPECT_EQ(*find(list, "printer-name"), strA("printer-name", ippwire::kName, {"Front Desk"}));
  EXPECT_EQ(*find(list, "printer-info"), strA("printer-info", ippwire::kText, {"Front Desk"}));
  EXPECT_EQ(*find(list, "printer-make-and-model"),
            strA("printer-make-and-model", ippwire::kText, {"Front Desk"}));
  EXPECT_EQ(texts(find(list, "printer-more-info")), std::vector<std::string>{std::string(kInfo)});
  // The icon addresses are InfoURL with a file name appended, in the order small, medium, large.
  EXPECT_EQ(texts(find(list, "printer-icons")),
            (std::vector<std::string>{std::string(kInfo) + "/icon-sm.png",
                                      std::string(kInfo) + "/icon.png",
                                      std::string(kInfo) + "/icon-lg.png"}));
  EXPECT_EQ(texts(find(list, "printer-supply-info-uri")),
            std::vector<std::string>{std::string(kInfo)});
  EXPECT_EQ(ints(find(list, "operations-supported")),
            (std::vector<int32_t>{2, 4, 5, 6, 8, 9, 10, 11, 57, 59, 60}));
  EXPECT_EQ(find(list, "operations-supported")->Values[0].Tag, ippwire::kEnum);
  EXPECT_EQ(texts(find(list, "document-format-supported")),
            (std::vector<std::string>{"application/pdf", "image/urf", "image/pwg-raster",
                                      "image/jpeg", "application/octet-stream"}));
  EXPECT_EQ(find(list, "document-format-supported")->Values[0].Tag, ippwire::kMimeMediaType);
  EXPECT_EQ(*find(list, "copies-supported"), rangeA("copies-supported", 1, 99));
  EXPECT_EQ(*find(list, "printer-resolution-supported"), resA("printer-resolution-supported", 300));
  const std::string supply =
      "index=1;class=unknown;type=other;unit=percent;maxcapacity=100;level=-2;colorantname="
      "unknown;";
  // Guards the literal above, which is split over two lines: 92 is also the length that the
  // libcups test expects to read back.
  ASSERT_EQ(supply.size(), 92u);
  const Value& sv = find(list, "printer-supply")->Values[0];
  EXPECT_EQ(sv.Tag, ippwire::kOctetString);
  // The value is held as bytes and not as a string, so texts could not read it.
  EXPECT_EQ(std::get<ippwire::Bytes>(sv.V), ippwire::Bytes(supply.begin(), supply.end()));
  EXPECT_EQ(*find(list, "printer-geo-location"), oob("printer-geo-location", ippwire::kUnknown));
  EXPECT_EQ(find(list, "charset-supported")->Values[0].Tag, ippwire::kCharset);
  EXPECT_EQ(find(list, "natural-language-configured")->Values[0].Tag, ippwire::kNaturalLanguage);
  EXPECT_EQ(texts(find(list, "printer-state-reasons")), std::vector<std::string>{"none"});
  EXPECT_EQ(texts(find(list, "printer-organization")), std::vector<std::string>{""});
}

// The first case takes the slug in place of the name. The others show the limit of 127 bytes,
// counted in UTF-8 bytes and not in characters: 127 times "x" just fits and stays whole.
TEST(PrinterAttrsTest, NameFallsBackToSlugAndIsCut) {
  struct Case {
    std::string name, slug, want;
  } cases[] = {
      {"", "back-office", "back-office"},
      {std::string(127, 'x'), "s", std::string(127, 'x')},
      {[] {
         std::string s;
         // Each "ü" takes two bytes, so this name is 200 bytes long.
         for (int i = 0; i < 100; ++i) s += "ü";
         return s;
       }(),
       "s",
       [] {
         std::string s;
         // 63 characters make 126 bytes. A 64th would end at byte 128, and cutting at exactly 127
         // would leave half a character, so the cut falls back to the last whole one.
         for (int i = 0; i < 63; ++i) s += "ü";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + " " + std::to_string(c.name.size()));
    auto v = view(false, false);
    v.Printer.Name = c.name;
    v.Printer.Slug = c.slug;
    auto list = printerAttrs(v);
    // The three attributes share one text, so the fallback and the cut must show in each of them.
    for (std::string_view n : {"printer-name", "printer-info", "printer-make-and-model"}) {
      EXPECT_EQ(texts(find(list, n)), std::vector<std::string>{c.want}) << n;
    }
  }
}

// Reads the two members by position and not by name, so it relies on the width coming before the
// height in the collection.
std::vector<int32_t> sizeOf(const ippwire::Collection& sizeCol) {
  return {std::get<int32_t>(sizeCol[0].Values[0].V), std::get<int32_t>(sizeCol[1].Values[0].V)};
}

TEST(PrinterAttrsTest, FallbackMediaAttributes) {
  auto v = view(false, false);
  // Neither entry is usable, the second having no width or height, so the list is treated as if it
  // were empty and the built-in A4 and Letter take its place, with A4 as the default.
  v.Printer.Caps.Media = std::vector<model::Media>{{"", 210, 297}, {"zero", 0, 0}};
  auto list = printerAttrs(v);
  EXPECT_EQ(texts(find(list, "media-supported")),
            (std::vector<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in"}));
  EXPECT_EQ(texts(find(list, "media-default")), std::vector<std::string>{"iso_a4_210x297mm"});
  EXPECT_EQ(texts(find(list, "media-ready")), std::vector<std::string>{"iso_a4_210x297mm"});
  const Attribute* db = find(list, "media-col-database");
  ASSERT_EQ(db->Values.size(), 4u);
  const model::Media a4{"iso_a4_210x297mm", 210, 297};
  const model::Media letter{"na_letter_8.5x11in", 215.9, 279.4};
  // Two sizes with two margins each make four entries, grouped by size with the 300 margin first.
  EXPECT_EQ(*db, colA("media-col-database", {mediaCol(a4, 300), mediaCol(a4, 0),
                                             mediaCol(letter, 300), mediaCol(letter, 0)}));
  // The default is the one entry with margins; media-col-ready below has the borderless one as
  // well, both for the default size only.
  EXPECT_EQ(*find(list, "media-col-default"), colA("media-col-default", {mediaCol(a4, 300)}));
  EXPECT_EQ(*find(list, "media-col-ready"),
            colA("media-col-ready", {mediaCol(a4, 300), mediaCol(a4, 0)}));
  const Attribute* sizes = find(list, "media-size-supported");
  // Sizes are listed once each, without the margin variants, so there are two here against four in
  // the database.
  ASSERT_EQ(sizes->Values.size(), 2u);
  EXPECT_EQ(sizeOf(std::get<ippwire::Collection>(sizes->Values[0].V)),
            (std::vector<int32_t>{21000, 29700}));
  EXPECT_EQ(sizeOf(std::get<ippwire::Collection>(sizes->Values[1].V)),
            (std::vector<int32_t>{21590, 27940}));
  // The margins are in ascending order here, unlike the database entries, where 300 comes before
  // 0.
  EXPECT_EQ(ints(find(list, "media-top-margin-supported")), (std::vector<int32_t>{0, 300}));
}

TEST(PrinterAttrsTest, DefaultMediaChoice) {
  // Legal stands before A4 so that choosing A4 can be told from choosing the first size.
  std::vector<model::Media> media = {{"na_legal_8.5x14in", 215.9, 355.6},
                                     {"iso_a4_210x297mm", 210, 297},
                                     {"iso_a5_148x210mm", 148, 210}};
  // The order of choice: the configured default if the list has it, else A4 if the list has it,
  // else the first size. A3 is in none of the lists, so the second case ends at A4 and the third,
  // which leaves A4 out, at Legal.
  struct Case {
    std::vector<model::Media> media;
    std::string def, want;
  } cases[] = {
      {media, "iso_a5_148x210mm", "iso_a5_148x210mm"},
      {media, "iso_a3_297x420mm", "iso_a4_210x297mm"},
      {{media[0], media[2]}, "iso_a3_297x420mm", "na_legal_8.5x14in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def + " -> " + c.want);
    auto v = view(true, true);
    v.Printer.Caps.Media = c.media;
    v.Printer.Caps.DefaultMedia = c.def;
    auto list = printerAttrs(v);
    EXPECT_EQ(texts(find(list, "media-default")), std::vector<std::string>{c.want});
    // The choice of default does not add or remove sizes: an unlisted A3 must not turn up among
    // the supported media.
    EXPECT_EQ(find(list, "media-supported")->Values.size(), c.media.size());
    EXPECT_EQ(find(list, "media-col-database")->Values.size(), 2 * c.media.size());
  }
}

TEST(PrinterAttrsTest, StateAndClocks) {
  auto v = view(false, false);
  v.PrinterState = 4;
  v.QueuedJobs = 3;
  auto list = printerAttrs(v);
  EXPECT_EQ(*find(list, "printer-state"), enumA("printer-state", {4}));
  EXPECT_EQ(ints(find(list, "queued-job-count")), std::vector<int32_t>{3});
  // The reasons stay "none" even with state 4 and three queued jobs.
  EXPECT_EQ(texts(find(list, "printer-state-reasons")), std::vector<std::string>{"none"});
  // The up-time is the request time in whole Unix seconds, while the state and config change times
  // both come from StartTime.
  EXPECT_EQ(ints(find(list, "printer-up-time")), std::vector<int32_t>{1717000000});
  EXPECT_EQ(ints(find(list, "printer-state-change-time")), std::vector<int32_t>{1716990000});
  EXPECT_EQ(ints(find(list, "printer-config-change-time")), std::vector<int32_t>{1716990000});
  auto date = [&](std::string_view n) {
    return std::get<ippwire::DateTime>(find(list, n)->Values[0].V);
  };
  // The view's request time ends in .420 seconds; the date must carry 1717000000 exactly, in step
  // with printer-up-time.
  EXPECT_EQ(date("printer-current-time"), (ippwire::DateTime{base::FromUnix(1717000000), 0}));
  EXPECT_EQ(date("printer-state-change-date-time"),
            (ippwire::DateTime{base::FromUnix(1716990000), 0}));
  EXPECT_EQ(date("printer-config-change-date-time"),
            (ippwire::DateTime{base::FromUnix(1716990000), 0}));
}

TEST(PrinterAttrsTest, LetterSizeRoundsNotTruncates) {
  auto v = view(false, false);
  v.Printer.Caps.Media = std::vector<model::Media>{{"na_letter_8.5x11in", 215.9, 279.4}};
  auto list = printerAttrs(v);
  const Attribute* sizes = find(list, "media-size-supported");
  ASSERT_EQ(sizes->Values.size(), 1u);
  // Sizes are turned into hundredths of a millimetre, and 279.4 * 100 in double arithmetic comes
  // out just under 27940. Truncating would send 27939, a size that no longer matches Letter
  // exactly.
  EXPECT_EQ(sizeOf(std::get<ippwire::Collection>(sizes->Values[0].V)),
            (std::vector<int32_t>{21590, 27940}));
}

TEST(PrinterAttrsTest, EncodesAndDecodesWithOurCodec) {
  // One flag sets both colour and duplex, so the two runs cover the shortest and the longest form
  // of the list.
  for (bool color : {false, true}) {
    SCOPED_TRACE(color);
    ippwire::Message m;
    m.Version = {2, 0};
    m.Code = 0;
    m.RequestID = 7;
    m.Groups.push_back({ippwire::kPrinterAttributes, printerAttrs(view(color, color))});
    auto bytes = m.EncodeToString();
    ASSERT_TRUE(bytes) << bytes.error().Text();
    base::io::StringReader r(*bytes);
    auto back = ippwire::Decode(r);
    ASSERT_TRUE(back) << back.error().Text();
    // Compares the whole message, so a tag, a value or an order lost on the way through the codec
    // fails here, nested media collections included.
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace tarnwick::ippserver
