// Interoperation with real peers: libcups' raster reader takes what our
// writers make, Ghostscript's raster reads right here, and qpdf and pdfinfo
// accept our image PDFs.
#include <cups/raster.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/raster/pdf_writer.h"
#include "internal/raster/pwg.h"
#include "internal/raster/reader.h"
#include "internal/raster/test_util.h"
#include "internal/raster/urf.h"
#include "internal/testutil/cups_raster.h"

namespace tarnwick::raster {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// The header goes to the writer and stays the yardstick afterwards: checkWithLibcups derives the
// expected fields from h and the expected pixels from img.
struct TestPage {
  PageHeader h;
  Image img;
};

// Pages that exercise the line coder: literal stretches and runs of every
// length, rows repeated past 256, both kinds, both sides and mirroring.
std::vector<TestPage> testPages() {
  std::vector<TestPage> v;
  v.push_back({{.W = 620, .H = 300, .DPI = 300, .Gray = true},
               testutil::patternImage(620, 300, PixelFormat::kGray, 11)});
  v.push_back({{.W = 333, .H = 201, .DPI = 600, .Duplex = true, .FlipY = true},
               testutil::patternImage(333, 201, PixelFormat::kRGB, 12)});
  // RGB, so 390 bytes of pixels a row. Duplex, Tumble and FlipX are set together on this page to
  // cover fields the others leave at their defaults.
  Image flat(130, 700, PixelFormat::kRGB);  // 700 identical rows: records of 256, 256, 188
  // The bytes cycle through 0, 40, 80, one per channel, so all pixels have one colour. A row
  // starts the cycle afresh because 390 is a multiple of 3; a width or format that broke this
  // would make neighbouring rows differ.
  for (size_t i = 0; i < flat.stride() * 700; ++i)
    flat.data()[i] = static_cast<uint8_t>(i % 3 * 40);
  v.push_back({{.W = 130, .H = 700, .DPI = 150, .Duplex = true, .Tumble = true, .FlipX = true},
               std::move(flat)});
  Image rgba = testutil::patternImage(129, 64, PixelFormat::kRGBA, 13);
  // Alpha is the fourth byte of each 4-byte pixel, so starting at 3 and stepping by 8 clears the
  // alpha of every second pixel in the buffer.
  for (size_t i = 3; i < rgba.stride() * 64; i += 8) rgba.data()[i] = 0;  // transparent columns
  // The same pixels lose their colour too, which leaves a transparent pixel as four zero bytes.
  for (size_t i = 3; i < rgba.stride() * 64; i += 8)
    rgba.data()[i - 3] = rgba.data()[i - 2] = rgba.data()[i - 1] = 0;
  // Gray is unset, so this RGBA image is written as three channels: the check expects 24 bits per
  // pixel and the bytes linesOf makes for colour output.
  v.push_back({{.W = 129, .H = 64, .DPI = 300}, std::move(rgba)});
  // A full A4 page at 300 dpi, about 8.7 million gray bytes, so the coders also meet a page of
  // realistic size.
  v.push_back({{.W = 2480, .H = 3508, .DPI = 300, .Gray = true},
               testutil::patternImage(2480, 3508, PixelFormat::kGray, 14)});
  return v;
}

// Returns the path so that a call can be passed straight to checkWithLibcups. With a non-void
// return type the ASSERT macros cannot be used here, hence EXPECT throughout. O_EXCL makes a
// second write to the same path fail instead of replacing the file.
std::string writeFile(const std::string& path, bool pwg, std::vector<TestPage>& pages,
                      bool announce) {
  auto f = base::io::File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_TRUE(f) << f.error().Text();
  // The page count is set through the concrete writer type, before ownership moves to the base
  // pointer. It has to precede the first page because a PWG page header carries the total.
  std::unique_ptr<PageWriter> w;
  if (pwg) {
    auto p = NewPWGWriter(*f);
    if (announce) p->SetPageCount(static_cast<int>(pages.size()));
    w = std::move(p);
  } else {
    auto u = NewURFWriter(*f);
    if (announce) u->SetPageCount(static_cast<int>(pages.size()));
    w = std::move(u);
  }
  for (auto& p : pages) {
    auto st = w->WritePage(p.h, p.img.View());
    EXPECT_TRUE(st) << st.error().Text();
  }
  // The writer is closed before the file, since closing it can still send bytes to a destination
  // that it does not own.
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(f->Close());
  return path;
}

// Reads a file with libcups and compares every page with what was written.
void checkWithLibcups(const std::string& path, bool pwg, std::vector<TestPage>& pages) {
  // Truncation shows only as a short read.
  std::vector<::tarnwick::testutil::CupsPage> read;
  // A failed ASSERT leaves only this function, which is enough here as the callers do nothing
  // afterwards.
  ASSERT_TRUE(::tarnwick::testutil::ReadCupsRaster(path, read))
      << "libcups cannot open " << path << " or a page is short";
  // Equal counts are needed before the loop, which indexes pages by the position in read.
  ASSERT_EQ(read.size(), pages.size());
  for (size_t n = 0; n < read.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "page " << n + 1);
    const cups_page_header2_t& h = read[n].h;
    const TestPage& p = pages[n];
    // libcups is lenient about these, so they are checked here.
    EXPECT_STREQ(h.MediaClass, "PwgRaster");
    EXPECT_EQ(h.cupsColorSpace, p.h.Gray ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB);
    EXPECT_EQ(h.cupsBitsPerColor, 8u);
    EXPECT_EQ(h.cupsBitsPerPixel, p.h.Gray ? 8u : 24u);
    EXPECT_EQ(h.cupsColorOrder, CUPS_ORDER_CHUNKED);
    EXPECT_EQ(h.cupsNumColors, p.h.Gray ? 1u : 3u);
    EXPECT_EQ(h.cupsWidth, unsigned(p.h.W));
    EXPECT_EQ(h.cupsHeight, unsigned(p.h.H));
    // bpp() counts bytes, not bits: the 333 pixel wide RGB page has 999 bytes per line.
    EXPECT_EQ(h.cupsBytesPerLine, unsigned(p.h.W * p.h.bpp()));
    EXPECT_EQ(h.HWResolution[0], unsigned(p.h.DPI));
    EXPECT_EQ(h.HWResolution[1], unsigned(p.h.DPI));
    EXPECT_EQ(bool(h.Duplex), p.h.Duplex);
    // Tumble has meaning only for two-sided pages, so a header with Tumble but no Duplex is
    // expected to come out as 0.
    EXPECT_EQ(bool(h.Tumble), p.h.Duplex && p.h.Tumble);
    if (pwg) {
      // Rounded to the nearest point: 620 pixels at 300 dpi are 148.8 points, stored as 149. The
      // URF branch below expects 148 for the same page.
      EXPECT_EQ(h.PageSize[0], unsigned(std::lround(p.h.W * 72.0 / p.h.DPI)));
      EXPECT_EQ(h.PageSize[1], unsigned(std::lround(p.h.H * 72.0 / p.h.DPI)));
      // Holds only when the file was written with announce set; otherwise the PWG field stays 0.
      EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount], pages.size());
      EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_CrossFeedTransform], p.h.FlipX ? 0xFFFFFFFFu : 1u);
      EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_FeedTransform], p.h.FlipY ? 0xFFFFFFFFu : 1u);
      EXPECT_EQ(h.NumCopies, 1u);
      // Only the last page has a known size, 595.2 x 841.92 points, and gets the A4 name; for the
      // others both sides are empty strings. The copy into std::string supplies the terminating
      // zero that a string_view does not promise.
      EXPECT_STREQ(h.cupsPageSizeName, std::string(pageSizeName(p.h.W, p.h.H, p.h.DPI)).c_str());
    } else {
      // libcups derives the URF page size itself (truncating) and does not
      // pass the file header's page count on; the count is checked below.
      EXPECT_EQ(h.PageSize[0], unsigned(p.h.W * 72 / p.h.DPI));
      EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_PrintQuality], 4u);
    }
    // Expected bytes are in the layout of the file, one or three per pixel as the header says,
    // whatever the format of the source image.
    std::string want = testutil::linesOf(p.img.View(), p.h.Gray);
    std::string got(reinterpret_cast<const char*>(read[n].pixels.data()), read[n].pixels.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch,
    // megabytes for the largest page.
    EXPECT_TRUE(got == want) << "pixels differ";
  }
  if (!pwg) {
    auto data = base::io::ReadFile(path);
    ASSERT_TRUE(data);
    // The count is a big-endian word in bytes 8 to 11, so at least 12 bytes must exist before it
    // is read.
    ASSERT_GE(data->size(), 12u);
    EXPECT_EQ(getBE32(reinterpret_cast<const uint8_t*>(data->data()) + 8), pages.size());
  }
}

TEST(Libcups, ReadsOurPWGRaster) {
  testutil::TempDir dir;
  // One vector serves both writing and checking, so expected values come from the very headers and
  // images that were written.
  auto pages = testPages();
  checkWithLibcups(writeFile(dir.Join("a.pwg"), true, pages, true), true, pages);
}

TEST(Libcups, ReadsOurURF) {
  testutil::TempDir dir;
  auto pages = testPages();
  // Not announced: the count is patched into the file at the end.
  checkWithLibcups(writeFile(dir.Join("a.urf"), false, pages, false), false, pages);
}

// Runs Ghostscript on a small PostScript job: page 1 has a red left half and
// a blue right half, page 2 a black band across the top half, both 1 x 0.5 in.
std::string ghostscript(const testutil::TempDir& dir, const std::string& device, int space) {
  const std::string ps = dir.Join("in.ps");
  // PostScript counts y upwards from the bottom edge, so the band from y = 18 to 36 is the top
  // half and lands in the first raster rows. At 100 dpi the 72 x 36 point page becomes 100 x 50
  // pixels.
  EXPECT_TRUE(base::io::WriteFile(ps,
                                  "%!PS\n<< /PageSize [72 36] >> setpagedevice\n"
                                  "1 0 0 setrgbcolor 0 0 36 36 rectfill\n"
                                  "0 0 1 setrgbcolor 36 0 36 36 rectfill\nshowpage\n"
                                  "0 setgray 0 18 72 18 rectfill\nshowpage\n"));
  // Device and colour space are both part of the name, for example pwgraster18, so the runs in one
  // directory do not overwrite each other's output.
  const std::string out = dir.Join(device + std::to_string(space));
  auto gs = testutil::RunProcess({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                                  "-sDEVICE=" + device, "-dcupsColorSpace=" + std::to_string(space),
                                  "-dcupsBitsPerColor=8", "-r100", "-sOutputFile=" + out, ps});
  EXPECT_EQ(gs.exitCode, 0) << gs.out;
  return out;
}

// Looks for the device as a whole word in the help text: it must follow a space and be followed by
// a space or a line end, so a longer name that contains it does not count. A gs that exits with an
// error has no devices.
bool gsHasDevice(const std::string& device) {
  auto gs = testutil::RunProcess({"gs", "-h"});
  if (gs.exitCode != 0) return false;
  const std::string& help = gs.out;
  return help.find(" " + device + " ") != std::string::npos ||
         help.find(" " + device + "\n") != std::string::npos;
}

TEST(Ghostscript, RasterReadsHere) {
  TW_REQUIRE_PROGRAM("gs");
  testutil::TempDir dir;
  // Counts the devices tried, so that a gs with neither of them fails at the end instead of
  // passing with nothing checked.
  int devices = 0;
  for (std::string device : {"pwgraster", "urf"}) {
    if (!gsHasDevice(device)) {
      if (device == "pwgraster" && testutil::InCI()) FAIL() << "gs lacks pwgraster";
      continue;  // the urf device is optional in Ghostscript builds
    }
    ++devices;
    // 18 asks for gray and 19 for sRGB, the values that readPWGHeader maps to Gray true and false.
    for (int space : {18, 19}) {
      SCOPED_TRACE(device + " space " + std::to_string(space));
      std::string path = ghostscript(dir, device, space);
      auto data = base::io::ReadFile(path);
      ASSERT_TRUE(data) << data.error().Text();
      base::io::StringReader r(*data);
      std::vector<std::pair<PageHeader, Image>> pages;
      auto st = ReadPages(r, [&](const PageHeader& h, Image& img) -> base::Status {
        // The callback gets the image by reference, so the pixels are copied to outlive the call.
        // The single memcpy relies on the copy having the same width, height and format, and so
        // the same stride.
        Image copy(img.width(), img.height(), img.format());
        std::memcpy(copy.data(), img.data(), img.stride() * img.height());
        pages.push_back({h, std::move(copy)});
        return base::Ok();
      });
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_EQ(pages.size(), 2u);
      for (auto& [h, img] : pages) {
        EXPECT_EQ(h.W, 100);
        EXPECT_EQ(h.H, 50);
        EXPECT_EQ(h.DPI, 100);
        EXPECT_EQ(h.Gray, space == 18);
      }
      // Gives one value for gray and three for colour; near() depends on this, as it indexes got
      // by the size of want.
      auto px = [&](int page, int x, int y) {
        const Image& img = pages[static_cast<size_t>(page)].second;
        const uint8_t* p = img.Row(y) + x * Channels(img.format());
        return space == 18 ? std::vector<int>{p[0]} : std::vector<int>{p[0], p[1], p[2]};
      };
      // Each channel may be off by up to 3, which leaves room for rounding in Ghostscript's colour
      // conversion.
      auto near = [](std::vector<int> got, std::vector<int> want) {
        for (size_t i = 0; i < want.size(); ++i)
          if (std::abs(got[i] - want[i]) > 3) return false;
        return true;
      };
      // Page 2: black top half, white bottom half.
      for (int x : {0, 50, 99}) {
        EXPECT_TRUE(
            near(px(1, x, 5), space == 18 ? std::vector<int>{0} : std::vector<int>{0, 0, 0}));
        EXPECT_TRUE(near(px(1, x, 45),
                         space == 18 ? std::vector<int>{255} : std::vector<int>{255, 255, 255}));
      }
      if (space == 19) {
        EXPECT_TRUE(near(px(0, 10, 25), {255, 0, 0}));
        EXPECT_TRUE(near(px(0, 90, 25), {0, 0, 255}));
      } else {
        // Red is lighter than blue in gray, and neither is white or black.
        int red = px(0, 10, 25)[0], blue = px(0, 90, 25)[0];
        EXPECT_GT(red, blue);
        EXPECT_GT(blue, 0);
        EXPECT_LT(red, 255);
      }
    }
  }
  EXPECT_GT(devices, 0) << "gs offers neither pwgraster nor urf";
}

TEST(ImagePDF, QpdfAndPdfinfoAccept) {
  TW_REQUIRE_PROGRAM("qpdf");
  TW_REQUIRE_PROGRAM("pdfinfo");
  testutil::TempDir dir;
  const std::string path = dir.Join("out.pdf");
  {
    auto f = base::io::File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
    PDFWriter w(*f);
    Image a4(2480, 3508, PixelFormat::kGray);
    ASSERT_TRUE(w.WritePage({.W = 2480, .H = 3508, .DPI = 300, .Gray = true}, a4.View()));
    // RGBA input under a colour header, 8.5 x 11 inches at 150 dpi; the small page after it pairs
    // an RGB image with a gray header. Together they cover images whose format differs from the
    // output.
    Image letter = testutil::patternImage(1275, 1650, PixelFormat::kRGBA, 3);
    ASSERT_TRUE(w.WritePage({.W = 1275, .H = 1650, .DPI = 150}, letter.View()));
    Image small = testutil::patternImage(100, 50, PixelFormat::kRGB, 4);
    ASSERT_TRUE(w.WritePage({.W = 100, .H = 50, .DPI = 72, .Gray = true}, small.View()));
    ASSERT_TRUE(w.Close());
    // Closed before the outer tools run, which open the file by its path.
    ASSERT_TRUE(f->Close());
  }
  auto check = testutil::RunProcess({"qpdf", "--check", path});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_THAT(check.out, HasSubstr("No syntax or stream encoding errors"));
  // With a page range pdfinfo prints a size line for each page; without one it would give a single
  // size.
  auto info = testutil::RunProcess({"pdfinfo", "-f", "1", "-l", "3", path});
  ASSERT_EQ(info.exitCode, 0) << info.out;
  const std::string& out = info.out;
  EXPECT_THAT(out, HasSubstr("Pages:           3"));
  // PDF sizes keep their fractions: 2480 * 72 / 300 = 595.2 and 3508 * 72 / 300 = 841.92, where
  // the PWG header rounds to 595 x 842.
  EXPECT_THAT(out, ContainsRegex("Page +1 size: +595.2 x 841.92 pts"));
  EXPECT_THAT(out, ContainsRegex("Page +2 size: +612 x 792 pts"));
  EXPECT_THAT(out, ContainsRegex("Page +3 size: +100 x 50 pts"));
  EXPECT_THAT(out, ContainsRegex("PDF version: +1.4"));

  // An empty file is still well formed.
  const std::string empty = dir.Join("empty.pdf");
  {
    auto f = base::io::File::Open(empty, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
    PDFWriter w(*f);
    ASSERT_TRUE(w.Close());
  }
  auto checkEmpty = testutil::RunProcess({"qpdf", "--check", empty});
  EXPECT_EQ(checkEmpty.exitCode, 0) << checkEmpty.out;
}

TEST(ImagePDF, ImagesDecodeElsewhere) {
  // poppler's image extractor parses the file and inflates each image.
  TW_REQUIRE_PROGRAM("pdfimages");
  testutil::TempDir dir;
  const std::string path = dir.Join("px.pdf");
  // One wide, short image and one tall, narrow one, so swapped dimensions or a wrong row length
  // would show.
  Image rgb = testutil::patternImage(300, 7, PixelFormat::kRGB, 21);
  Image gray = testutil::patternImage(5, 260, PixelFormat::kGray, 22);
  {
    auto f = base::io::File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
    PDFWriter w(*f);
    ASSERT_TRUE(w.WritePage({.W = 300, .H = 7, .DPI = 72}, rgb.View()));
    ASSERT_TRUE(w.WritePage({.W = 5, .H = 260, .DPI = 300, .Gray = true}, gray.View()));
    ASSERT_TRUE(w.Close());
    ASSERT_TRUE(f->Close());
  }
  // The output files are numbered from 000 in page order, so img-000 is the RGB page and img-001
  // the gray one.
  auto images = testutil::RunProcess({"pdfimages", path, dir.Join("img")});
  ASSERT_EQ(images.exitCode, 0) << images.out;
  auto ppm = base::io::ReadFile(dir.Join("img-000.ppm"));
  ASSERT_TRUE(ppm) << ppm.error().Text();
  // A binary PPM starts with its type, width and height, and maximum value; the raw RGB rows
  // follow directly, so the rest of the file can be compared as a whole.
  const std::string ppmHead = "P6\n300 7\n255\n";
  ASSERT_EQ(ppm->substr(0, ppmHead.size()), ppmHead);
  EXPECT_TRUE(ppm->substr(ppmHead.size()) == testutil::linesOf(rgb.View(), false));
  // The gray image comes out as PPM with each gray byte three times.
  auto gppm = base::io::ReadFile(dir.Join("img-001.ppm"));
  ASSERT_TRUE(gppm) << gppm.error().Text();
  const std::string grayHead = "P6\n5 260\n255\n";
  ASSERT_EQ(gppm->substr(0, grayHead.size()), grayHead);
  // Passing false makes linesOf expand the gray image to three bytes per pixel, 5 * 3 * 260 = 3900
  // bytes in all.
  EXPECT_TRUE(gppm->substr(grayHead.size()) == testutil::linesOf(gray.View(), false));
}

}  // namespace
}  // namespace tarnwick::raster
