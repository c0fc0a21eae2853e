// The pure steps of the IPP client: requests, addresses and what a printer's
// answer says it takes.
#include <gtest/gtest.h>

#include <string>

#include "internal/ippwire/ippwire.h"
#include "internal/printers/ipp_internal.h"

namespace tarnwick::printers {
namespace {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

// The tag defaults to keyword, the kind most of these attributes carry; document formats pass the
// MIME media type tag instead.
Attribute keywords(std::string name, std::vector<std::string> values,
                   uint8_t tag = ippwire::kKeyword) {
  return strAttr(std::move(name), tag, values);
}

// The attribute name is fixed to the one resolutions() looks up first, so a test gives just the
// values.
Attribute resolutionsAttr(std::vector<ippwire::Resolution> rs) {
  Attribute a{"pwg-raster-document-resolution-supported", {}};
  for (auto r : rs) a.Values.push_back(Value{ippwire::kResolution, r});
  return a;
}

// The operation group comes first, at index 0, and the given attributes go into the printer group
// at index 1. The functions under test search the printer group, and one test adds to Groups[0] to
// show that the other group is passed over.
Message answer(std::vector<Attribute> attrs) {
  Message m;
  m.Version = {2, 0};
  m.Groups.push_back({ippwire::kOperationAttributes, {}});
  m.Groups.push_back({ippwire::kPrinterAttributes, std::move(attrs)});
  return m;
}

TEST(ParseMedia, Table) {
  struct Case {
    std::string name;
    bool ok;
    double w, h;
  };
  // The refused names each fail at a different step: "a4" has no underscore, "_210x297mm" has
  // nothing before it, "cm" is no known unit, and "210297mm" has no "x". In "0x1p3x297mm" the
  // first "x" splits off "0" and leaves "1p3x297", whose letters the number reader refuses.
  const Case cases[] = {
      {"iso_a4_210x297mm", true, 210, 297},
      {"na_letter_8.5x11in", true, 215.9, 279.4},
      {"na_index-4x6_4x6in", true, 101.6, 152.4},
      {"oe_photo-l_3.5x5in", true, 88.9, 127},
      {"om_small-photo_100x150mm", true, 100, 150},
      {"x_1.125x2.0049mm", true, 1.13, 2},  // hundredths, halves away from zero
      {"custom_min_25.4x25.4mm", false, 0, 0},
      {"custom_max_330x1000mm", false, 0, 0},
      {"a4", false, 0, 0},
      {"_210x297mm", false, 0, 0},
      {"iso_a4_210x297cm", false, 0, 0},
      {"iso_a4_0x297mm", false, 0, 0},
      {"iso_a4_210x-297mm", false, 0, 0},
      {"iso_a4_210297mm", false, 0, 0},
      {"iso_a4_210xmm", false, 0, 0},
      {"iso_a4_infxinfmm", false, 0, 0},
      {"iso_a4_0x1p3x297mm", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMedia(c.name);
    // This stops the whole table at the first mismatch, so m is known to hold a value whenever the
    // lines after the continue read it.
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->Name, c.name);
    EXPECT_DOUBLE_EQ(m->WidthMM, c.w);
    EXPECT_DOUBLE_EQ(m->HeightMM, c.h);
  }
}

// One answer with all the attributes capsFrom reads except the URF list, mixed with duplicates and
// unusable media names, to show which of them survive.
TEST(Caps, FromAnAnswer) {
  Message m = answer({
      keywords("document-format-supported",
               {"application/pdf", "image/pwg-raster", "image/pwg-raster"},
               ippwire::kMimeMediaType),
      keywords("media-supported", {"iso_a4_210x297mm", "custom_min_10x10mm", "na_letter_8.5x11in",
                                   "roll_max_4x100in_x"}),
      keywords("media-default", {"na_letter_8.5x11in"}),
      keywords("print-color-mode-supported", {"monochrome", "color"}),
      keywords("sides-supported", {"one-sided", "two-sided-long-edge"}),
      resolutionsAttr({{600, 600, ippwire::kDotsPerInch},
                       {300, 300, ippwire::kDotsPerInch},
                       {600, 600, ippwire::kDotsPerInch}}),
      keywords("pwg-raster-document-sheet-back", {"flipped"}),
  });
  model::Caps c = capsFrom(m);
  // Formats keep the printer's order and its duplicates, unlike the resolutions below, which are
  // sorted and listed once.
  EXPECT_EQ(c.Formats,
            (std::vector<std::string>{"application/pdf", "image/pwg-raster", "image/pwg-raster"}));
  // Two of the four names drop out: "custom_min_10x10mm" by its prefix, and "roll_max_4x100in_x"
  // because the text after its last underscore is "x", which has no unit.
  ASSERT_EQ(c.Media.size(), 2u);
  EXPECT_EQ(c.Media[0].Name, "iso_a4_210x297mm");
  EXPECT_EQ(c.Media[1].Name, "na_letter_8.5x11in");
  EXPECT_EQ(c.DefaultMedia, "na_letter_8.5x11in");
  EXPECT_TRUE(c.Color);
  EXPECT_TRUE(c.Duplex);
  EXPECT_EQ(c.SheetBack, "flipped");
  // 600, 300, 600 comes out as 300, 600.
  EXPECT_EQ(c.Resolutions, (std::vector<int64_t>{300, 600}));
}

// "Color" differs from "color" in case, and a printer that turns only on the short edge does not
// count as duplex. The same answer lacks formats and sheet-back values, so it also checks what
// stays unset.
TEST(Caps, ColourAndDuplexNeedTheExactKeywords) {
  model::Caps c = capsFrom(answer({
      keywords("print-color-mode-supported", {"Color", "auto"}),
      keywords("sides-supported", {"one-sided", "two-sided-short-edge"}),
  }));
  EXPECT_FALSE(c.Color);
  EXPECT_FALSE(c.Duplex);
  // Null tells "the printer listed no formats" apart from a list.
  EXPECT_TRUE(c.Formats.IsNull());
  EXPECT_EQ(c.SheetBack, "");
}

TEST(Caps, ResolutionsOnlyForRasterPrinters) {
  // A printer that takes only JPEG and PDF gets 300, whatever it lists.
  model::Caps c = capsFrom(answer({
      keywords("document-format-supported", {"image/jpeg", "application/pdf"},
               ippwire::kMimeMediaType),
      resolutionsAttr({{600, 600, ippwire::kDotsPerInch}}),
      keywords("urf-supported", {"RS600"}),
  }));
  // Both the PWG attribute and the URF list say 600 here, so 300 can only come from the check on
  // the formats.
  EXPECT_EQ(c.Resolutions, (std::vector<int64_t>{300}));
}

// This calls resolutions() directly, without the format check of capsFrom, so the cases need no
// document-format-supported.
TEST(Caps, Resolutions) {
  struct Case {
    std::string name;
    std::vector<Attribute> attrs;
    std::vector<int64_t> want;
  };
  // "RS600-x-0--150" splits into "600", "x", "0", an empty piece and "150", of which 600 and 150
  // count; "RS+200" adds 200, and sorting gives 150, 200, 600. In the cross-feed case 0 and -5 are
  // dropped and 203 stays as it is, because its unit 9 is not dots per centimetre.
  const Case cases[] = {
      {"dots per centimetre",
       {resolutionsAttr(
           {{118, 118, ippwire::kDotsPerCentimetre}, {236, 236, ippwire::kDotsPerCentimetre}})},
       {300, 599}},
      {"listed twice",
       {resolutionsAttr({{600, 1, 3}, {300, 1, 3}, {600, 1, 3}, {300, 2, 3}})},
       {300, 600}},
      {"cross-feed 0 skipped, units other than 4 as they are",
       {resolutionsAttr({{0, 600, 3}, {-5, 600, 3}, {203, 203, 9}})},
       {203}},
      {"urf when pwg gives nothing",
       {resolutionsAttr({{0, 600, 3}}), keywords("urf-supported", {"V1.4", "RS300-600", "DM3"})},
       {300, 600}},
      {"urf RS in lower case does not count", {keywords("urf-supported", {"rs300-600"})}, {300}},
      {"urf pieces that are not positive integers",
       {keywords("urf-supported", {"RS600-x-0--150", "RS+200"})},
       {150, 200, 600}},
      {"nothing", {}, {300}},
      {"pwg wins over urf",
       {resolutionsAttr({{360, 360, 3}}), keywords("urf-supported", {"RS600"})},
       {360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolutions(answer(c.attrs)), c.want);
  }
}

TEST(Caps, SheetBack) {
  struct Case {
    std::vector<Attribute> attrs;
    std::string want;
  };
  // The PWG words are compared exactly, so "Normal" is unknown and gives "rotated", while URF
  // values are put in capitals first, so "dm1" counts. With "DM2" and "DM3" both listed the first
  // in the printer's order wins, and an unknown "DM5" gives no answer at all.
  const Case cases[] = {
      {{keywords("pwg-raster-document-sheet-back", {"normal"})}, "normal"},
      {{keywords("pwg-raster-document-sheet-back", {"manual-tumble"})}, "manual-tumble"},
      {{keywords("pwg-raster-document-sheet-back", {"Normal"})}, "rotated"},
      {{keywords("pwg-raster-document-sheet-back", {""})}, "rotated"},
      {{keywords("urf-supported", {"RS300", "dm1"})}, "normal"},
      {{keywords("urf-supported", {"DM2", "DM3"})}, "flipped"},
      {{keywords("urf-supported", {"DM4"})}, "manual-tumble"},
      {{keywords("urf-supported", {"DM5"})}, ""},
      {{keywords("pwg-raster-document-sheet-back", {"flipped"}),
        keywords("urf-supported", {"DM3"})},
       "flipped"},
      {{}, ""},
  };
  // The cases have no names, so the index tells a failing one apart.
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sheetBack(answer(cases[i].attrs)), cases[i].want);
  }
}

// One attribute holds three kinds of value: text with a language, plain text and an integer. Just
// the plain text is a std::string in the variant, so it is the one that comes back.
TEST(Caps, StringValuesSkipOtherKindsAndOtherGroups) {
  Message m = answer({
      Attribute{"printer-make-and-model",
                {Value{ippwire::kTextWithLanguage, ippwire::LangString{"en", "Lang"}},
                 Value{ippwire::kText, std::string("Plain")}, Value{ippwire::kInteger, 5}}},
  });
  // The same name in the operation group does not count.
  m.Groups[0].Attrs.push_back(keywords("media-default", {"iso_a4_210x297mm"}));
  EXPECT_EQ(stringValues(m, "printer-make-and-model"), (std::vector<std::string>{"Plain"}));
  EXPECT_TRUE(stringValues(m, "media-default").empty());
}

// The capitals in the scheme show that newRequest puts the URI into the message as given; turning
// it into an HTTP address is the work of httpURL.
TEST(Request, Operation) {
  auto m = newRequest(ippwire::kGetPrinterAttributes, "IPPS://h/ipp/print",
                      {keywords("requested-attributes", {"printer-name"})});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Version, (std::array<uint8_t, 2>{2, 0}));
  EXPECT_EQ(m->Code, ippwire::kGetPrinterAttributes);
  // An odd id cannot be 0, and the bound on the next line keeps it within a positive signed 32-bit
  // integer.
  EXPECT_EQ(m->RequestID % 2, 1u);
  EXPECT_LE(m->RequestID, 0x7fffffffu);
  ASSERT_EQ(m->Groups.size(), 1u);
  const auto& g = m->Groups[0];
  EXPECT_EQ(g.Tag, ippwire::kOperationAttributes);
  std::vector<std::pair<std::string, uint8_t>> names;
  // at(0) throws for an attribute without values, where operator[] would be undefined.
  for (const auto& a : g.Attrs) names.emplace_back(a.Name, a.Values.at(0).Tag);
  // IPP wants the charset first and the natural language second, so the order is compared along
  // with the tags. The caller's own attributes follow the four fixed ones.
  EXPECT_EQ(names,
            (std::vector<std::pair<std::string, uint8_t>>{{"attributes-charset", 0x47},
                                                          {"attributes-natural-language", 0x48},
                                                          {"printer-uri", 0x45},
                                                          {"requesting-user-name", 0x42},
                                                          {"requested-attributes", 0x44}}));
  EXPECT_EQ(std::get<std::string>(g.Attrs[2].Values[0].V), "IPPS://h/ipp/print");
  EXPECT_EQ(std::get<std::string>(g.Attrs[3].Values[0].V), "tarnwick");
  // Ids differ from request to request.
  auto again = newRequest(ippwire::kGetPrinterAttributes, "ipp://h", {});
  auto third = newRequest(ippwire::kGetPrinterAttributes, "ipp://h", {});
  // This fails only when all three ids are equal, so a single repeat between two neighbours is
  // tolerated.
  EXPECT_FALSE(m->RequestID == again->RequestID && again->RequestID == third->RequestID);
}

// The same Doc is sent twice, first with nothing but a path and one copy, then with each job field
// filled, to show when the job attributes group appears.
TEST(Request, PrintJobAttributes) {
  Doc doc;
  // The request is built from the fields alone; a path that leads nowhere does not make it fail.
  doc.Path = "/nonexistent";
  doc.Copies = 1;
  auto bare = printRequest("ipp://h/ipp/print", doc);
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->Groups.size(), 1u) << "no job attributes group for plain defaults";
  const Attribute* name = bare->Find(ippwire::kOperationAttributes, "job-name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->Values[0].Tag, ippwire::kName);
  // A Doc without a title gets this name, and one without a format is sent as
  // application/octet-stream.
  EXPECT_EQ(std::get<std::string>(name->Values[0].V), "Tarnwick job");
  const Attribute* format = bare->Find(ippwire::kOperationAttributes, "document-format");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->Values[0].Tag, ippwire::kMimeMediaType);
  EXPECT_EQ(std::get<std::string>(format->Values[0].V), "application/octet-stream");
  // Places 0 to 3 hold the four fixed attributes of newRequest, so the two of the print job start
  // at 4.
  EXPECT_EQ(bare->Groups[0].Attrs[4].Name, "job-name");
  EXPECT_EQ(bare->Groups[0].Attrs[5].Name, "document-format");

  // Three copies are worth an attribute, whereas the single copy above added none.
  doc.Copies = 3;
  doc.Format = "image/urf";
  doc.Media = "iso_a4_210x297mm";
  doc.Sides = "two-sided-long-edge";
  doc.ColorMode = "monochrome";
  auto full = printRequest("ipp://h/ipp/print", doc);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->Groups.size(), 2u);
  const auto& job = full->Groups[1];
  EXPECT_EQ(job.Tag, ippwire::kJobAttributes);
  ASSERT_EQ(job.Attrs.size(), 4u);
  EXPECT_EQ(job.Attrs[0].Name, "copies");
  // The whole Value is compared, so the integer tag is checked together with the number.
  EXPECT_EQ(job.Attrs[0].Values[0], (Value{ippwire::kInteger, int32_t{3}}));
  EXPECT_EQ(job.Attrs[1].Name, "media");
  EXPECT_EQ(job.Attrs[2].Name, "sides");
  EXPECT_EQ(job.Attrs[3].Name, "print-color-mode");
  for (const auto& a : {job.Attrs[1], job.Attrs[2], job.Attrs[3]})
    EXPECT_EQ(a.Values[0].Tag, ippwire::kKeyword);

  // One field alone makes the group.
  Doc one;
  one.Sides = "one-sided";
  auto sides = printRequest("ipp://h/ipp/print", one);
  ASSERT_EQ(sides->Groups.size(), 2u);
  // A single attribute also shows that the copies of an untouched Doc add nothing to the group.
  ASSERT_EQ(sides->Groups[1].Attrs.size(), 1u);
  EXPECT_EQ(sides->Groups[1].Attrs[0].Name, "sides");
}

// The limit is 255 bytes, not characters, and a cut must not leave half a UTF-8 character behind.
TEST(Request, JobNameCut) {
  // 254 ASCII bytes, then a two-byte character across offset 255.
  std::string title = std::string(254, 'a') + "\xc3\xa9" + std::string(44, 'b');
  // 254 + 2 + 44 bytes. The two-byte character fills offsets 254 and 255, so a cut at 255 would
  // split it, and the name ends before it, at 254 bytes.
  ASSERT_EQ(title.size(), 300u);
  EXPECT_EQ(jobName(title), std::string(254, 'a'));
  // Exactly 255 bytes fit whole; one more loses its last byte.
  EXPECT_EQ(jobName(std::string(255, 'x')), std::string(255, 'x'));
  EXPECT_EQ(jobName(std::string(256, 'x')), std::string(255, 'x'));
  EXPECT_EQ(jobName("Invoice 7"), "Invoice 7");
  EXPECT_EQ(jobName(""), "Tarnwick job");
  // A title of continuation bytes only is cut away whole.
  EXPECT_EQ(jobName(std::string(300, '\x80')), "Tarnwick job");
}

TEST(HTTPURL, Table) {
  struct Case {
    std::string uri, want;
  };
  // ipp becomes http and ipps becomes https, and port 631 is filled in for both when the URI names
  // none, also after a bracketed IPv6 address. A given port stays, even 443, and so do the escapes
  // and the query.
  const Case cases[] = {
      {"ipp://printer.lan/ipp/print", "http://printer.lan:631/ipp/print"},
      {"ipps://printer.lan/ipp/print", "https://printer.lan:631/ipp/print"},
      {"ipp://printer.lan:8631/ipp/print", "http://printer.lan:8631/ipp/print"},
      {"IPPS://printer.lan:443/ipp/print", "https://printer.lan:443/ipp/print"},
      {"ipp://[fd00::5]/ipp/print", "http://[fd00::5]:631/ipp/print"},
      {"ipp://10.0.0.5:631/printers/a%20b?x=1", "http://10.0.0.5:631/printers/a%20b?x=1"},
      {"ipp://10.0.0.5", "http://10.0.0.5:631"},
      // A host in capitals goes in lower case (the path as written); a zone
      // names an interface and stays.
      {"ipp://Localhost:8000/ipp/Print", "http://localhost:8000/ipp/Print"},
      {"ipps://Printer.LAN/ipp/print", "https://printer.lan:631/ipp/print"},
      {"ipp://[FE80::1%25Eth0]:631/ipp/print", "http://[fe80::1%25Eth0]:631/ipp/print"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = httpURL(c.uri);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A plain http URI is refused rather than passed through, although it would already be a usable
  // address.
  auto bad = httpURL("http://printer.lan/ipp/print");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "printers: \"http://printer.lan/ipp/print\" is not an ipp:// or ipps:// URI");
  auto unparsable = httpURL("ipp://printer.lan:x/ipp/print");
  ASSERT_FALSE(unparsable.has_value());
  // The port is checked while parsing, so the error quotes the URI as it was given, with its ipp
  // scheme.
  EXPECT_EQ(unparsable.error().Text(),
            "parse \"ipp://printer.lan:x/ipp/print\": invalid port \":x\" after host");
}

TEST(StatusNames, TheTwentyNineCodes) {
  int named = 0;
  // The counter is wider than the code: a uint16_t would wrap from 0xffff to 0 and the loop would
  // not end.
  for (uint32_t code = 0; code <= 0xffff; code++)
    if (!ippStatusName(static_cast<uint16_t>(code)).empty()) named++;
  EXPECT_EQ(named, 29);
  EXPECT_EQ(ippStatusName(0x0400), "client-error-bad-request");
  EXPECT_EQ(ippStatusName(0x040a), "client-error-document-format-not-supported");
  EXPECT_EQ(ippStatusName(0x0412), "client-error-document-access-error");
  EXPECT_EQ(ippStatusName(0x0500), "server-error-internal-error");
  EXPECT_EQ(ippStatusName(0x0509), "server-error-multiple-document-jobs-not-supported");
  // The codes just after the last named client error, 0x0412, and the last named server error,
  // 0x0509, have no name and give an empty string.
  EXPECT_EQ(ippStatusName(0x0413), "");
  EXPECT_EQ(ippStatusName(0x050a), "");
}

}  // namespace
}  // namespace tarnwick::printers
