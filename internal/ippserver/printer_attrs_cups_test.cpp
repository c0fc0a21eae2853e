// Our Get-Printer-Attributes answer read back by libcups, the reader that
// iOS's and CUPS's print dialogs are built on.
#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/ippserver/attrs.h"
#include "internal/ippserver/printer_attrs.h"
#include "internal/ippwire/ippwire.h"
#include "internal/testutil/cups_ipp.h"

namespace tarnwick::ippserver {
namespace {

using testutil::IppPtr;

// libcups reads the whole answer, to its last byte.
IppPtr cupsRead(const std::string& bytes) {
  size_t consumed = 0;
  IppPtr ipp = testutil::CupsRead(bytes, &consumed);
  // Bytes left over count as a failure like an unreadable message. The null result trips the
  // ASSERT_NE in the test, so no attribute is checked on an answer that libcups read only in part.
  if (consumed != bytes.size()) return nullptr;
  return ipp;
}

// The answer as Get-Printer-Attributes sends it: the operation group, then
// the printer group.
std::string answer(const printerView& v) {
  ippwire::Message m;
  m.Version = {2, 0};
  m.Code = ippwire::kSuccessfulOk;
  m.RequestID = 42;
  m.Groups.push_back({ippwire::kOperationAttributes,
                      {strA("attributes-charset", ippwire::kCharset, {"utf-8"}),
                       strA("attributes-natural-language", ippwire::kNaturalLanguage, {"en"})}});
  m.Groups.push_back({ippwire::kPrinterAttributes, printerAttrs(v)});
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so work only
  // in void functions. An encoding failure is recorded here and the caller then gets an empty
  // string.
  auto bytes = m.EncodeToString();
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return bytes ? *bytes : std::string();
}

// Searches with IPP_TAG_ZERO, which matches any value type, so an attribute of the wrong type is
// reported as a tag mismatch and not as missing. Returns null when the name is not there; the
// libcups getters accept null and give 0 or null, so the checks after it fail without a crash. The
// search also moves the message's current attribute, so it must not run inside an ippNextAttribute
// walk.
ipp_attribute_t* need(ipp_t* ipp, const char* name, ipp_tag_t tag) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  EXPECT_NE(a, nullptr) << name;
  if (a) {
    EXPECT_EQ(ippGetGroupTag(a), IPP_TAG_PRINTER) << name;
    EXPECT_EQ(ippGetValueTag(a), tag) << name;
  }
  return a;
}

// Gives an empty string for a null attribute or a value that is not text, since building a
// std::string from a null pointer is undefined.
std::string str(ipp_attribute_t* a, int i = 0) {
  const char* s = a ? ippGetString(a, i, nullptr) : nullptr;
  return s ? s : "";
}

// One printer and what libcups must find for it. def is the configured default medium, wantDefault
// the one the answer must name, and wantAttrs counts the printer group only.
struct Printer {
  std::string name;
  bool color, duplex;
  std::vector<model::Media> media;
  std::string def;
  size_t wantAttrs;
  std::string wantDefault;
};

TEST(PrinterAttrsCupsTest, RepresentativePrintersReadByLibcups) {
  // The cases take the default medium by three routes: no media at all gives the built-in sizes
  // with A4 as default, a configured name found in the list is used as it is, and the label
  // printer's "nothing" matches no size, so its only size is taken. Colour accounts for the 92nd
  // attribute.
  const Printer printers[] = {
      {"mono office laser", false, false, {}, "", 91, "iso_a4_210x297mm"},
      {"colour duplex inkjet",
       true,
       true,
       {{"na_letter_8.5x11in", 215.9, 279.4},
        {"na_legal_8.5x14in", 215.9, 355.6},
        {"iso_a4_210x297mm", 210, 297}},
       "na_letter_8.5x11in",
       92,
       "na_letter_8.5x11in"},
      {"label printer",
       false,
       false,
       {{"oe_4x6-label_4x6in", 101.6, 152.4}},
       "nothing",
       91,
       "oe_4x6-label_4x6in"},
  };
  // A failed ASSERT in this loop ends the whole test, so the printers after it are not checked;
  // the trace names the one that failed.
  for (const auto& p : printers) {
    SCOPED_TRACE(p.name);
    printerView v;
    v.Printer.Slug = "slug";
    v.Printer.Name = p.name;
    v.Printer.Caps.Color = p.color;
    v.Printer.Caps.Duplex = p.duplex;
    v.Printer.Caps.Media = p.media;
    v.Printer.Caps.DefaultMedia = p.def;
    v.PrinterURI = "ipps://127.0.0.1:8443/p/K/slug";
    v.InfoURL = "https://127.0.0.1:8443/p/K/slug";
    v.PrinterUUID = "urn:uuid:0f6e2d1c-4b3a-5a99-8e77-665544332211";
    v.PrinterState = p.color ? 4 : 3;
    v.QueuedJobs = p.color ? 2 : 0;
    // The 900 milliseconds are there to be dropped: the date and up-time checks below expect
    // 1717000000, where rounding would give 1717000001.
    v.RequestTime = base::FromUnix(1717000000) + std::chrono::milliseconds(900);
    v.StartTime = base::FromUnix(1716990000);

    IppPtr ipp = cupsRead(answer(v));
    ASSERT_NE(ipp, nullptr) << "libcups could not read the answer";
    EXPECT_EQ(ippGetRequestId(ipp.get()), 42);
    EXPECT_EQ(ippGetStatusCode(ipp.get()), IPP_STATUS_OK);
    size_t count = 0;
    // The walk passes through both groups, so the two operation attributes have to be left out by
    // their group tag. It runs to its end before the first need call, which would move its
    // position.
    for (ipp_attribute_t* a = ippFirstAttribute(ipp.get()); a; a = ippNextAttribute(ipp.get())) {
      if (ippGetGroupTag(a) == IPP_TAG_PRINTER) ++count;
    }
    EXPECT_EQ(count, p.wantAttrs);

    ipp_t* m = ipp.get();
    EXPECT_EQ(str(need(m, "printer-uri-supported", IPP_TAG_URI)), v.PrinterURI);
    EXPECT_EQ(str(need(m, "printer-name", IPP_TAG_NAME)), p.name);
    EXPECT_EQ(str(need(m, "printer-make-and-model", IPP_TAG_TEXT)), p.name);
    EXPECT_EQ(str(need(m, "printer-uuid", IPP_TAG_URI)), v.PrinterUUID);
    EXPECT_EQ(ippGetInteger(need(m, "printer-state", IPP_TAG_ENUM), 0), v.PrinterState);
    EXPECT_EQ(ippGetInteger(need(m, "queued-job-count", IPP_TAG_INTEGER), 0), v.QueuedJobs);
    EXPECT_EQ(ippGetBoolean(need(m, "color-supported", IPP_TAG_BOOLEAN), 0), p.color ? 1 : 0);
    EXPECT_EQ(ippGetBoolean(need(m, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN), 0), 1);

    ipp_attribute_t* ops = need(m, "operations-supported", IPP_TAG_ENUM);
    ASSERT_EQ(ippGetCount(ops), 11);
    EXPECT_TRUE(ippContainsInteger(ops, IPP_OP_GET_PRINTER_ATTRIBUTES));
    EXPECT_TRUE(ippContainsInteger(ops, IPP_OP_CREATE_JOB));
    ipp_attribute_t* formats = need(m, "document-format-supported", IPP_TAG_MIMETYPE);
    EXPECT_EQ(ippGetCount(formats), 5);
    EXPECT_TRUE(ippContainsString(formats, "image/pwg-raster"));
    EXPECT_TRUE(ippContainsString(formats, "image/urf"));

    ipp_attribute_t* modes = need(m, "print-color-mode-supported", IPP_TAG_KEYWORD);
    EXPECT_EQ(ippGetCount(modes), p.color ? 3 : 1);
    EXPECT_EQ(ippContainsString(modes, "color"), p.color ? 1 : 0);
    ipp_attribute_t* sidesA = need(m, "sides-supported", IPP_TAG_KEYWORD);
    EXPECT_EQ(ippGetCount(sidesA), p.duplex ? 3 : 1);
    ipp_attribute_t* urf = need(m, "urf-supported", IPP_TAG_KEYWORD);
    EXPECT_EQ(ippContainsString(urf, "DM1"), p.duplex ? 1 : 0);
    // Looked up directly and not through need, because for a printer without colour the right
    // result is that the attribute is absent.
    EXPECT_EQ(ippFindAttribute(m, "pages-per-minute-color", IPP_TAG_INTEGER) != nullptr, p.color);

    int upper = 0;
    // ippGetRange returns the lower bound and writes the upper one through the pointer;
    // ippGetResolution below does the same with the horizontal and vertical values.
    EXPECT_EQ(ippGetRange(need(m, "copies-supported", IPP_TAG_RANGE), 0, &upper), 1);
    EXPECT_EQ(upper, 99);
    ipp_res_t units;
    int yres = 0;
    EXPECT_EQ(ippGetResolution(need(m, "printer-resolution-default", IPP_TAG_RESOLUTION), 0, &yres,
                               &units),
              300);
    EXPECT_EQ(yres, 300);
    EXPECT_EQ(units, IPP_RES_PER_INCH);

    int len = 0;
    const void* supply = ippGetOctetString(need(m, "printer-supply", IPP_TAG_STRING), 0, &len);
    // Must stop here on a wrong length, because the next line reads six bytes from the pointer. An
    // octet string is raw data, so its length is given and no terminator is relied on.
    ASSERT_EQ(len, 92);
    EXPECT_EQ(std::string(static_cast<const char*>(supply), 6), "index=");
    ipp_attribute_t* geo = ippFindAttribute(m, "printer-geo-location", IPP_TAG_ZERO);
    ASSERT_NE(geo, nullptr);
    // The attribute is sent with the out-of-band tag "unknown" in place of a value, so the tag is
    // all there is to compare.
    EXPECT_EQ(ippGetValueTag(geo), IPP_TAG_UNKNOWN);

    const ipp_uchar_t* now = ippGetDate(need(m, "printer-current-time", IPP_TAG_DATE), 0);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(ippDateToTime(now), 1717000000);
    // libcups hands dates over as the 11 bytes of DateAndTime: byte 7 holds tenths of a second,
    // byte 8 the direction from UTC, and bytes 9 and 10 the offset in hours and minutes.
    EXPECT_EQ(now[7], 0);    // deci-seconds
    EXPECT_EQ(now[8], '+');  // UTC
    EXPECT_EQ(now[9], 0);
    EXPECT_EQ(now[10], 0);
    // The up-time is the request's Unix time, not the seconds since the start, which would be
    // 1717000000 - 1716990000 = 10000. The state change time comes from StartTime.
    EXPECT_EQ(ippGetInteger(need(m, "printer-up-time", IPP_TAG_INTEGER), 0), 1717000000);
    EXPECT_EQ(ippGetInteger(need(m, "printer-state-change-time", IPP_TAG_INTEGER), 0), 1716990000);

    // Media: names, default, and the database of collections with sizes.
    const std::vector<model::Media> list = mediaList(v.Printer.Caps);
    ipp_attribute_t* sup = need(m, "media-supported", IPP_TAG_KEYWORD);
    ASSERT_EQ(ippGetCount(sup), static_cast<int>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(str(sup, static_cast<int>(i)), list[i].Name);
    EXPECT_EQ(str(need(m, "media-default", IPP_TAG_KEYWORD)), p.wantDefault);
    ipp_attribute_t* db = need(m, "media-col-database", IPP_TAG_BEGIN_COLLECTION);
    // Each size has two entries, first with margins and then borderless, so size i sits at 2 * i
    // and 2 * i + 1. The inkjet's second size, Legal, is at 2 and 3 of six.
    ASSERT_EQ(ippGetCount(db), static_cast<int>(2 * list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      for (int border : {0, 1}) {
        ipp_t* col = ippGetCollection(db, static_cast<int>(2 * i) + border);
        ASSERT_NE(col, nullptr);
        ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
        ASSERT_NE(size, nullptr);
        ipp_t* sc = ippGetCollection(size, 0);
        // Dimensions and margins are in hundredths of a millimetre: 210 mm is 21000, and the
        // margin of 300 is 3 mm. The collections belong to the message and are not freed here.
        EXPECT_EQ(ippGetInteger(ippFindAttribute(sc, "x-dimension", IPP_TAG_INTEGER), 0),
                  hmm(list[i].WidthMM));
        EXPECT_EQ(ippGetInteger(ippFindAttribute(sc, "y-dimension", IPP_TAG_INTEGER), 0),
                  hmm(list[i].HeightMM));
        EXPECT_EQ(ippGetInteger(ippFindAttribute(col, "media-top-margin", IPP_TAG_INTEGER), 0),
                  border ? 0 : 300);
        EXPECT_EQ(str(ippFindAttribute(col, "media-type", IPP_TAG_KEYWORD)), "stationery");
      }
    }
    ipp_attribute_t* ready = need(m, "media-col-ready", IPP_TAG_BEGIN_COLLECTION);
    // Two whatever the number of sizes: the ready media are the default size alone, with and
    // without margins. The inkjet with three sizes still has 2, not 6.
    EXPECT_EQ(ippGetCount(ready), 2);
  }
}


}  // namespace
}  // namespace tarnwick::ippserver
