/*
 * Checks the PDF writer by reading its files back: the helpers write pages into a string, follow
 * startxref to the offset table, cut an image stream out by its object's offset and decompress it.
 * The tests then compare structure, sizes and pixels with expected values. Others cover a file
 * with no page, a page refused before writing, an output that fails midway and a process locale
 * with foreign number formats.
 */
#include "internal/raster/pdf_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <locale>
#include <map>
#include <string>

#include "internal/raster/test_util.h"

namespace tarnwick::raster {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pages are written in the order given, so page k (from 0) has its image at object 3+4k.
std::string writePDF(const std::vector<std::pair<PageHeader, ImageView>>& pages) {
  base::io::StringWriter sw;
  PDFWriter w(sw);
  for (const auto& [h, img] : pages) EXPECT_TRUE(w.WritePage(h, img));
  EXPECT_TRUE(w.Close());
  return sw.str();
}

// The object offsets of the cross-reference table, by object number.
struct Xref {
  std::vector<int64_t> offs;
  // The -1 defaults differ from any value a well-formed file can give.
  int64_t startxref = -1;
  int size = -1;
};

// Reads the table as a PDF reader would, from the end of the file: the last startxref gives the
// byte position of the table, whose first line gives the entry count. An offset that is wrong by
// one byte fails the comparison with "xref".
Xref parseXref(const std::string& pdf) {
  Xref x;
  size_t sx = pdf.rfind("startxref\n");
  EXPECT_NE(sx, std::string::npos);
  x.startxref = std::stoll(pdf.substr(sx + 10));
  size_t at = static_cast<size_t>(x.startxref);
  EXPECT_EQ(pdf.substr(at, 7), "xref\n0 ");
  int n = std::stoi(pdf.substr(at + 7));
  // Skipping the five bytes of "xref\n" makes the search stop at the end of the "0 n" line, so
  // this is where entry 0 starts.
  size_t line = pdf.find('\n', at + 5) + 1;
  EXPECT_EQ(pdf.substr(line, 20), "0000000000 65535 f \n");
  x.offs.push_back(0);
  for (int i = 1; i < n; ++i) {
    // Entries have a fixed width of 20 bytes: ten digits of offset, then the ten characters
    // compared on the next line.
    std::string e = pdf.substr(line + 20 * static_cast<size_t>(i), 20);
    EXPECT_EQ(e.substr(10), " 00000 n \n");
    x.offs.push_back(std::stoll(e.substr(0, 10)));
  }
  size_t sizeAt = pdf.find("/Size ", line);
  x.size = std::stoi(pdf.substr(sizeAt + 6));
  return x;
}

// Decompresses a whole zlib stream through a fixed buffer. Z_OK means there is more to do; a
// stream cut short ends the loop with Z_BUF_ERROR instead of Z_STREAM_END and fails the check.
std::string inflate(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    // avail_out counts the unused bytes, so a partly filled last buffer adds just what was
    // produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The image stream of object obj (between "stream\n" and "\nendstream").
std::string_view streamOf(const std::string& pdf, const Xref& x, int obj) {
  // Starting at the object's own offset keeps the search from finding an earlier page's stream.
  // The 7 is the length of "stream\n".
  size_t at = static_cast<size_t>(x.offs[static_cast<size_t>(obj)]);
  size_t s = pdf.find("stream\n", at) + 7;
  size_t e = pdf.find("\nendstream", s);
  return std::string_view(pdf).substr(s, e - s);
}

TEST(PDFWriter, FileLayout) {
  Image a = testutil::patternImage(40, 30, PixelFormat::kRGB, 1);
  Image b = testutil::patternImage(30, 40, PixelFormat::kGray, 2);
  std::string pdf = writePDF({{{.W = 40, .H = 30, .DPI = 72}, a.View()},
                              {{.W = 30, .H = 40, .DPI = 150, .Gray = true}, b.View()}});
  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_TRUE(pdf.ends_with("\n%%EOF\n"));
  Xref x = parseXref(pdf);
  // The free head, the catalog, the page tree and two pages of four objects make 11 entries.
  ASSERT_EQ(x.offs.size(), 11u);
  EXPECT_EQ(x.size, 11);
  // Every offset points at its object's first line.
  for (size_t i = 1; i < x.offs.size(); ++i)
    EXPECT_EQ(pdf.substr(static_cast<size_t>(x.offs[i]), std::to_string(i).size() + 7),
              std::to_string(i) + " 0 obj\n")
        << i;
  // Objects in file order: the pages' four each, then the tree and the catalog.
  for (size_t i = 3; i < 10; ++i) EXPECT_LT(x.offs[i], x.offs[i + 1]);
  // The tree and catalog have the lowest numbers but are written last, so the offsets do not rise
  // with the object numbers.
  EXPECT_LT(x.offs[10], x.offs[2]);
  EXPECT_LT(x.offs[2], x.offs[1]);
  EXPECT_THAT(pdf,
              HasSubstr("2 0 obj\n<< /Type /Pages /Count 2 /Kids [ 6 0 R 10 0 R ] >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("\ntrailer\n<< /Size 11 /Root 1 0 R >>\nstartxref\n"));
  EXPECT_THAT(pdf,
              HasSubstr("3 0 obj\n<< /Type /XObject /Subtype /Image /Width 40 /Height 30 "
                        "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length 4 "
                        "0 R >>\nstream\n"));
  EXPECT_THAT(pdf, HasSubstr("/Width 30 /Height 40 /ColorSpace /DeviceGray"));
  EXPECT_THAT(pdf, HasSubstr("6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 40.00 30.00] "
                             "/Resources << /XObject << /Im0 3 0 R >> >> /Contents 5 0 R "
                             ">>\nendobj\n"));
  // The length 34 counts the characters from "q" to "Q" and leaves out the newline before
  // endstream.
  EXPECT_THAT(pdf, HasSubstr("5 0 obj\n<< /Length 34 >>\nstream\nq 40.00 0 0 30.00 0 0 cm /Im0 "
                             "Do Q\nendstream\nendobj\n"));
  // At 150 dpi, 30 pixels are 30 * 72 / 150 = 14.40 points and 40 pixels are 19.20; the first
  // page, at 72 dpi, keeps its pixel counts.
  EXPECT_THAT(pdf, HasSubstr("q 14.40 0 0 19.20 0 0 cm /Im0 Do Q"));
  // The length objects hold the exact size of each compressed stream, and the
  // streams hold the pixels.
  for (auto [img, len, view, gray] :
       {std::tuple{3, 4, a.View(), false}, std::tuple{7, 8, b.View(), true}}) {
    // The stream's length is measured between its markers, independently of the number the writer
    // stored.
    std::string_view data = streamOf(pdf, x, img);
    std::string lenObj = pdf.substr(static_cast<size_t>(x.offs[static_cast<size_t>(len)]));
    EXPECT_THAT(lenObj, StartsWith(fmt::format("{} 0 obj\n{}\nendobj\n", len, data.size())));
    EXPECT_EQ(inflate(data), testutil::linesOf(view, gray));
  }
}

TEST(PDFWriter, A4GrayPage) {
  Image img(2480, 3508, PixelFormat::kGray);
  std::string pdf = writePDF({{{.W = 2480, .H = 3508, .DPI = 300, .Gray = true}, img.View()}});
  EXPECT_THAT(pdf, HasSubstr("/ColorSpace /DeviceGray"));
  EXPECT_THAT(pdf, HasSubstr("/MediaBox [0 0 595.20 841.92]"));
  EXPECT_THAT(pdf, HasSubstr("q 595.20 0 0 841.92 0 0 cm /Im0 Do Q"));
  Xref x = parseXref(pdf);
  // Three fixed entries plus the four objects of one page.
  EXPECT_EQ(x.offs.size(), 7u);
  EXPECT_THAT(pdf, HasSubstr("/Count 1 /Kids [ 6 0 R ]"));
}

TEST(PDFWriter, EmptyFile) {
  std::string pdf = writePDF({});
  EXPECT_THAT(pdf, HasSubstr("<< /Type /Pages /Count 0 /Kids [ ] >>"));
  Xref x = parseXref(pdf);
  // With no page, just the free head, catalog and tree remain.
  EXPECT_EQ(x.offs.size(), 3u);
  EXPECT_EQ(x.size, 3);
}

TEST(PDFWriter, TransparentPixelsAreWhite) {
  Image img(4, 1, PixelFormat::kRGBA);
  // The second pixel is premultiplied: white adds 255 - 100 = 155 to each channel, giving 255,
  // 155, 155 (FF 9B 9B). In gray, red 100 weighs 30, and 30 + 155 = 185 (B9). The opaque third
  // pixel keeps its colours and becomes 18 (12) in gray.
  const uint8_t px[] = {0, 0, 0, 0, 100, 0, 0, 100, 10, 20, 30, 255, 0, 0, 0, 0};
  std::copy(std::begin(px), std::end(px), img.data());
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray);
    std::string pdf = writePDF({{{.W = 4, .H = 1, .DPI = 72, .Gray = gray}, img.View()}});
    std::string got = inflate(streamOf(pdf, parseXref(pdf), 3));
    if (gray) {
      EXPECT_EQ(got, std::string("\xFF\xB9\x12\xFF", 4));
    } else {
      EXPECT_EQ(got, std::string("\xFF\xFF\xFF\xFF\x9B\x9B\x0A\x14\x1E\xFF\xFF\xFF", 12));
    }
  }
}

TEST(PDFWriter, MismatchedPageWritesNothing) {
  base::io::StringWriter sw;
  PDFWriter w(sw);
  Image img(10, 9, PixelFormat::kRGB);
  // The size check comes before any object number is reserved, so the refused page leaves no trace
  // and the file can still be closed as a valid empty one.
  auto st = w.WritePage({.W = 10, .H = 10, .DPI = 300}, img.View());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "raster: image is (10,9), header says 10x10");
  ASSERT_TRUE(w.Close());
  EXPECT_THAT(sw.str(), HasSubstr("/Count 0 /Kids [ ]"));
  EXPECT_EQ(parseXref(sw.str()).offs.size(), 3u);
}

TEST(PDFWriter, WriteErrorSticks) {
  Image img = testutil::patternImage(500, 400, PixelFormat::kRGB, 4);
  testutil::FailingWriter fw(100000);
  PDFWriter w(fw);
  auto first = w.WritePage({.W = 500, .H = 400, .DPI = 300}, img.View());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), testutil::FailingWriter::kErr);
  // The count is taken after the first failure; the second page and Close must return the same
  // error without raising it.
  int calls = fw.calls();
  auto second = w.WritePage({.W = 500, .H = 400, .DPI = 300}, img.View());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), testutil::FailingWriter::kErr);
  auto closed = w.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), testutil::FailingWriter::kErr);
  EXPECT_EQ(fw.calls(), calls);  // nothing more reached the output
}

// With this facet, locale-aware output would print 25000 as "25.000" and 0.48 as "0,48", and
// either would corrupt a PDF. The std::locale built with it takes ownership and deletes it.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(PDFWriter, NumbersIgnoreTheLocale) {
  // A process-wide locale with a decimal comma (C++ and, when installed, C)
  // must not change the file.
  std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  const char* prev = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string it returned.
  std::string savedC = prev ? prev : "C";
  (void)(std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"));
  // The sizes provoke both faults: 25,000 has a thousands group, and 2 rows at 300 dpi are 0.48
  // points, which needs a decimal point.
  Image img(25000, 2, PixelFormat::kGray);
  std::string pdf = writePDF({{{.W = 25000, .H = 2, .DPI = 300, .Gray = true}, img.View()}});
  // Both locales are restored before the checks, so the parsing below and later tests run under
  // the original settings.
  std::setlocale(LC_NUMERIC, savedC.c_str());
  std::locale::global(saved);
  EXPECT_THAT(pdf, HasSubstr("/Width 25000 /Height 2"));
  EXPECT_THAT(pdf, HasSubstr("/MediaBox [0 0 6000.00 0.48]"));
  Xref x = parseXref(pdf);
  EXPECT_EQ(x.offs.size(), 7u);
}

}  // namespace
}  // namespace tarnwick::raster
