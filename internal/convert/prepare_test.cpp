// Prepare on real documents (made by Ghostscript, libturbojpeg or by hand),
// its output checked with independent readers: libcups for PWG raster and
// URF, qpdf and pdfinfo for PDF, libturbojpeg for JPEG.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "internal/convert/convert.h"
#include "internal/convert/pages.h"
#include "internal/convert/test_data.h"
#include "internal/raster/page_header.h"

namespace tarnwick::convert {
namespace {

using testing::CupsPage;
using testing::DarkCentre;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Point;

// A4 in PostScript points, 72 to the inch: 210 / 25.4 * 72 is 595.28 and 297 / 25.4 * 72 is
// 841.89. At 300 dpi the same sheet is 2480.3 by 3507.9 pixels, which is where the 2480 x 3508
// expected throughout these tests comes from.
constexpr double kA4W = 595.28, kA4H = 841.89;

// Pixels of a length in millimetres at dpi.
double px(double mm, int dpi) { return mm / 25.4 * dpi; }

// The centre of page k's mark (see MarkedPS) on an unscaled page, in pixels.
Point markOf(int k, int dpi) { return {px(17.5 + 25 * (k - 1), dpi), px(27.5, dpi)}; }

// A printer with both A4 and letter paper, A4 by default, and duplex on, so a duplex job stays
// two-sided unless a test clears the flag. SheetBack is not set here; tests of mirrored back sides
// set it themselves. The order of formats has no effect on the target, since Prepare asks for PWG
// raster, URF, JPEG and PDF in its own order.
model::Caps makeCaps(std::vector<std::string> formats, std::vector<int64_t> res = {300},
                     bool color = true) {
  model::Caps c;
  c.Formats = std::move(formats);
  c.Media = {{"iso_a4_210x297mm", 210, 297}, {"na_letter_8.5x11in", 215.9, 279.4}};
  c.DefaultMedia = "iso_a4_210x297mm";
  c.Color = color;
  c.Duplex = true;
  c.Resolutions = std::move(res);
  return c;
}

// Reports whether a test may go on. In CI a missing tool is also recorded as a failure, because a
// skip alone would let the conversion tests stop running unnoticed; elsewhere the test is merely
// skipped.
bool needTool(const std::string& name) {
  if (testing::HaveProgram(name)) return true;
  if (testutil::InCI()) {
    ADD_FAILURE() << name << " is not installed; the conversion tests need it";
  }
  return false;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would carry on. The do-while makes it a single
// statement that takes a semicolon.
#define NEED_TOOL(name)                   \
  do {                                    \
    if (!needTool(name)) {                \
      GTEST_SKIP() << name << " missing"; \
    }                                     \
  } while (0)

// The renderer is started once and shared by the whole suite, while each test gets a fresh
// directory. Tests may therefore list that directory and know that whatever is in it came from
// their own inputs and conversions.
class PrepareTest : public ::testing::Test {
 protected:
  // A failed assertion here leaves renderer_ null, which SetUp then turns into a failure of each
  // test before its body can dereference the pointer.
  static void SetUpTestSuite() {
    auto r = render::Renderer::New(base::Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    renderer_ = std::move(*r);
  }
  static void TearDownTestSuite() {
    // Teardown of the suite runs even when its setup failed, so there may be no renderer to close.
    // Close comes before reset so that its result can still be checked.
    if (renderer_) {
      EXPECT_TRUE(renderer_->Close());
    }
    renderer_.reset();
  }
  void SetUp() override {
    ASSERT_NE(renderer_, nullptr);
    dir_ = testing::MakeTempDir();
  }
  void TearDown() override { testing::RemoveTree(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A PDF of marked pages (see MarkedPS), made by Ghostscript.
  std::string markedPDF(const std::string& name, int pages, double w = kA4W, double h = kA4H) {
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void. The path comes back
    // even if the PDF could not be made, and the test then fails again where it uses the file.
    std::string p = path(name);
    EXPECT_TRUE(testing::PSToPDF(testing::MarkedPS(pages, w, h), p));
    return p;
  }

  // Runs Prepare with a context that never ends and the shared renderer, and leaves the result
  // unchecked so that refusals can be examined as well. A test of cancellation has to call Prepare
  // itself.
  base::Result<Output> prepare(const std::string& in, std::string_view hint,
                               const model::Caps& caps, const Options& opts = {}) {
    return Prepare(base::Context::Background(), *renderer_, in, hint, caps, opts);
  }

  // Prepare that must convert: the output is a new file beside the input.
  Output convertOK(const std::string& in, std::string_view hint, const model::Caps& caps,
                   const Options& opts = {}) {
    // Besides success this checks how the output is created: its name is the input's name, a dot
    // and more (7.in gives 7.in.*), and its mode is 0600, since a print job may be private. On
    // failure an empty Output is returned instead of dereferencing the error, so the caller's
    // later checks fail too.
    auto out = prepare(in, hint, caps, opts);
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return {};
    EXPECT_NE(out->Path, in);
    EXPECT_TRUE(out->Path.starts_with(in + "."));
    struct stat st;
    EXPECT_EQ(stat(out->Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return *out;
  }

  // A file that cannot be read gives a test failure but still returns whatever pages were
  // collected. Callers must therefore assert the number of pages before they index into the
  // result.
  std::vector<CupsPage> readRaster(const std::string& p) {
    std::vector<CupsPage> pages;
    EXPECT_TRUE(testing::ReadCupsRaster(p, pages)) << p;
    return pages;
  }

  static std::shared_ptr<render::Renderer> renderer_;
  std::string dir_;
};

std::shared_ptr<render::Renderer> PrepareTest::renderer_;

void expectNear(Point got, Point want, double tolerance) {
  EXPECT_NEAR(got.x, want.x, tolerance);
  EXPECT_NEAR(got.y, want.y, tolerance);
}

// A document the printer takes as it is must come back under its own path, byte for byte, with no
// file created. PDF and JPEG need only be listed by the printer; raster must also match it in
// resolution and colour, and in its sides when the job is duplex.
TEST_F(PrepareTest, NativeDocumentsPassUnchanged) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("1.in", 2);
  const std::string jpeg = path("2.in");
  testing::WriteFile(jpeg, testing::MakeJPEG(300, 200, false));
  const std::string pwg = path("3.in");
  ASSERT_TRUE(testing::PSToRaster(testing::MarkedPS(1, kA4W, kA4H), pwg, false, 300, 300, false));
  const std::string urf = path("4.in");
  ASSERT_TRUE(testing::PSToRaster(testing::MarkedPS(1, kA4W, kA4H), urf, true, 300, 300, true));

  struct Case {
    std::string name;
    std::string in;
    std::string hint;
    model::Caps caps;
    Options opts;
    std::string format;
  };
  // A page selection normally forces conversion, but a JPEG has one page, so asking for page 1
  // changes nothing and it still passes. The PWG case matches the second of two resolutions, 300
  // in {600, 300}, so the whole list has to be searched. The last case passes because a printer
  // without colour makes the job grey, as the document already is.
  const Case cases[] = {
      {"pdf",
       pdf,
       "application/pdf",
       makeCaps({"application/pdf", "image/pwg-raster"}),
       {},
       "application/pdf"},
      {"pdf by its bytes",
       pdf,
       "application/octet-stream",
       makeCaps({"application/pdf"}),
       {},
       "application/pdf"},
      {"jpeg", jpeg, "image/jpeg", makeCaps({"image/jpeg"}), {}, "image/jpeg"},
      {"jpeg page 1",
       jpeg,
       "image/jpeg",
       makeCaps({"image/jpeg"}),
       {.PageRanges = "1"},
       "image/jpeg"},
      {"pwg at the printer's resolution",
       pwg,
       "image/pwg-raster",
       makeCaps({"image/pwg-raster"}, {600, 300}),
       {},
       "image/pwg-raster"},
      {"grey urf for a grey printer",
       urf,
       "",
       makeCaps({"image/urf"}, {300}, false),
       {},
       "image/urf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testing::ReadFile(c.in);
    auto out = prepare(c.in, c.hint, c.caps, c.opts);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->Path, c.in);
    EXPECT_EQ(out->Format, c.format);
    EXPECT_EQ(testing::ReadFile(c.in), before);
  }
  // The directory still holds just the four inputs, so no output was created even for a moment and
  // forgotten.
  EXPECT_THAT(testing::ListDir(dir_), ElementsAre("1.in", "2.in", "3.in", "4.in"));
}

TEST_F(PrepareTest, ZPLIsNotForConversion) {
  // Label data goes to its printer from the queue without conversion; here
  // it is only an unknown document, left as it is.
  const std::string zpl = path("1.in");
  const std::string label = "^XA^FO50,50^ADN,36,20^FDTarnwick^FS^XZ\n";
  testing::WriteFile(zpl, label);
  // The printer lists zpl, yet the document is refused: the input format is settled before the
  // printer's list is looked at, so a listed format that the converter does not know never reaches
  // the pass-through check.
  model::Caps caps = makeCaps({"zpl", "image/pwg-raster"});
  auto out = prepare(zpl, "zpl", caps);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrUnsupportedFormat));
  EXPECT_EQ(out.error().Text(), "convert: unsupported document format: \"zpl\"");
  EXPECT_EQ(testing::ReadFile(zpl), label);
  EXPECT_THAT(testing::ListDir(dir_), ElementsAre("1.in"));
}

TEST_F(PrepareTest, PDFToRasterFormats) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("7.in", 3);
  struct Case {
    std::string name;
    std::string format;
    bool printerColor;
    Options opts;
    bool gray;
  };
  // The colour PWG and colour URF cases differ although the page is the same. Prepare lets pages
  // be turned grey one by one only for PWG raster on a job that is not already grey; URF pages of
  // a colour job stay at 24 bits even when they hold nothing but black.
  const Case cases[] = {
      // Black marks only: every page goes as grey.
      {"pwg colour printer", "image/pwg-raster", true, {}, true},
      {"pwg grey job", "image/pwg-raster", true, {.Gray = true}, true},
      {"pwg grey printer", "image/pwg-raster", false, {}, true},
      {"urf colour", "image/urf", true, {}, false},
      {"urf grey", "image/urf", false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The printer also takes PDF, so this covers the order of preference too: PWG raster or URF is
    // chosen before PDF whenever a conversion is needed.
    model::Caps caps = makeCaps({c.format, "application/pdf"}, {300}, c.printerColor);
    caps.Duplex = false;
    Options opts = c.opts;
    opts.PageRanges = "1-3";  // makes a PDF printer's document go through conversion
    Output out = convertOK(pdf, "application/pdf", caps, opts);
    EXPECT_EQ(out.Format, c.format);
    EXPECT_TRUE(out.Path.ends_with(c.format == "image/urf" ? ".out.urf" : ".out.pwg")) << out.Path;
    auto pages = readRaster(out.Path);
    ASSERT_EQ(pages.size(), 3u);
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE(k);
      const auto& h = pages[static_cast<size_t>(k - 1)].h;
      // 210 mm is 210 / 25.4 * 300 = 2480.3 pixels and 297 mm is 3507.9, each rounded to the
      // nearest whole pixel.
      EXPECT_EQ(h.cupsWidth, 2480u);
      EXPECT_EQ(h.cupsHeight, 3508u);
      EXPECT_EQ(h.HWResolution[0], 300u);
      EXPECT_EQ(h.HWResolution[1], 300u);
      EXPECT_EQ(h.cupsBitsPerColor, 8u);
      EXPECT_EQ(h.cupsBitsPerPixel, c.gray ? 8u : 24u);
      EXPECT_EQ(h.cupsColorSpace, c.gray ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB);
      EXPECT_FALSE(h.Duplex);
      // These fields exist only in the PWG page header. URF has no place for a media name or a
      // page count per page, so there is nothing to compare for it.
      if (c.format == "image/pwg-raster") {
        EXPECT_STREQ(h.MediaClass, "PwgRaster");
        EXPECT_STREQ(h.cupsPageSizeName, "iso_a4_210x297mm");
        EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount], 3u);
      }
      // Marks of successive pages lie 25 mm apart, 295 pixels at 300 dpi, so a tolerance of 3
      // tells the pages apart as well as checking the placement. Page 1's mark is expected at
      // about (207, 325) and page 2's at about (502, 325).
      expectNear(DarkCentre(pages[static_cast<size_t>(k - 1)]), markOf(k, 300), 3);
    }
    EXPECT_EQ(unlink(out.Path.c_str()), 0);
  }
}

// Each page of PWG raster for a colour printer goes in colour only when it
// has some: a black page is grey (a third of the bytes, and no colour page
// at the printer), a page with a little red keeps its colour.
TEST_F(PrepareTest, OnlyPagesWithColourGoInColour) {
  const std::string in = path("mixed.pdf");
  // The second page has a red square of 4 by 4 points, about 17 pixels a side at 300 dpi, so
  // colour has to be found even where it covers a tiny part of the sheet. The third page is a grey
  // that is neither black nor white and must not count as colour.
  testing::WriteFile(in, testing::HandPDF({{kA4W, kA4H, "0 0 0 rg 100 600 200 100 re f"},
                                           {kA4W, kA4H,
                                            "0 0 0 rg 100 600 200 100 re f "
                                            "1 0 0 rg 100 100 4 4 re f"},
                                           {kA4W, kA4H, "0.3 g 100 600 200 100 re f"}}));
  for (const char* format : {"image/pwg-raster", "image/urf"}) {
    SCOPED_TRACE(format);
    Output out = convertOK(in, "application/pdf", makeCaps({format}, {300}, true));
    auto pages = readRaster(out.Path);
    ASSERT_EQ(pages.size(), 3u);
    const bool pwg = format == std::string("image/pwg-raster");
    // Bits per pixel for the three pages: 8, 24, 8 in PWG raster and 24, 24, 24 in URF, where the
    // choice is not made page by page.
    const unsigned want[] = {pwg ? 8u : 24u, 24u, pwg ? 8u : 24u};
    for (size_t k = 0; k < 3; k++) {
      SCOPED_TRACE(k + 1);
      EXPECT_EQ(pages[k].h.cupsBitsPerPixel, want[k]);
      EXPECT_EQ(pages[k].h.cupsColorSpace, want[k] == 8u ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB);
      // The black bar spans x 100 to 300 and y 600 to 700 in points, so its centre is (200, 650).
      // PDF measures y from the bottom and raster from the top: 841.89 - 650 = 191.89 points down,
      // which gives about (833, 800) in pixels. Dropping the colour planes must not move it.
      expectNear(DarkCentre(pages[k]), {200.0 * 300 / 72, (kA4H - 650) * 300 / 72}, 3);
    }
    EXPECT_EQ(unlink(out.Path.c_str()), 0);
  }
}

TEST_F(PrepareTest, BackSidesAreMirroredAsThePrinterNeeds) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("1.in", 3);
  const std::string pdf4 = markedPDF("2.in", 4);
  const int W = 2480, H = 3508;
  struct Case {
    std::string back;
    bool tumble;
    bool flipX, flipY;
  };
  // What the printer reports about its back sides combines with the binding edge. Flipped mirrors
  // the feed direction for the long edge and the cross direction for the short edge; rotated turns
  // the back by 180 degrees for the long edge only, manual-tumble for the short edge only. Normal,
  // and an empty value, leave the back as it is.
  const Case cases[] = {
      {"flipped", false, false, true},        {"flipped", true, true, false},
      {"rotated", false, true, true},         {"rotated", true, false, false},
      {"manual-tumble", false, false, false}, {"manual-tumble", true, true, true},
      {"normal", false, false, false},        {"", true, false, false},
  };
  for (const auto& c : cases) {
    for (bool urf : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.back << (c.tumble ? " short edge" : " long edge")
                                        << (urf ? " urf" : " pwg"));
      model::Caps caps = makeCaps({urf ? "image/urf" : "image/pwg-raster"});
      caps.SheetBack = c.back;
      Output out = convertOK(pdf, "application/pdf", caps, {.Duplex = true, .Tumble = c.tumble});
      auto pages = readRaster(out.Path);
      ASSERT_EQ(pages.size(), 3u);
      for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const auto& h = pages[static_cast<size_t>(k - 1)].h;
        // Sides alternate in the order of writing, so of three pages just the second is a back.
        // Page 3 starts a new sheet and must be unmirrored again, which would catch a flip that
        // stays on once it is set.
        const bool back = k == 2;
        EXPECT_TRUE(h.Duplex);
        EXPECT_EQ(bool(h.Tumble), c.tumble);
        // PWG raster states the transform in its header, with -1 (0xFFFFFFFF in an unsigned field)
        // for a mirrored direction and 1 otherwise. URF has no such fields, so there the position
        // of the mark is the only evidence.
        if (!urf) {
          EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_CrossFeedTransform],
                    back && c.flipX ? 0xFFFFFFFFu : 1u);
          EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_FeedTransform],
                    back && c.flipY ? 0xFFFFFFFFu : 1u);
        }
        Point want = markOf(k, 300);
        // Pixels are numbered from 0, so mirroring takes x to W - 1 - x. Page 2's mark at about
        // (502, 325) goes to x = 1977 when the cross direction is mirrored and to y = 3182 when
        // the feed direction is. The pixels must really be mirrored, not just declared so in the
        // header.
        if (back && c.flipX) want.x = W - 1 - want.x;
        if (back && c.flipY) want.y = H - 1 - want.y;
        expectNear(DarkCentre(pages[static_cast<size_t>(k - 1)]), want, 3);
      }
      EXPECT_EQ(unlink(out.Path.c_str()), 0);
    }
  }

  // With pages 2-3 of four, the second page written (the document's third) is
  // the back side.
  model::Caps caps = makeCaps({"image/pwg-raster"});
  caps.SheetBack = "flipped";
  Output out = convertOK(pdf4, "application/pdf", caps, {.Duplex = true, .PageRanges = "2-3"});
  auto pages = readRaster(out.Path);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].h.cupsInteger[CUPS_RASTER_PWG_FeedTransform], 1u);
  EXPECT_EQ(pages[1].h.cupsInteger[CUPS_RASTER_PWG_FeedTransform], 0xFFFFFFFFu);
  expectNear(DarkCentre(pages[0]), markOf(2, 300), 3);
  Point third = markOf(3, 300);
  expectNear(DarkCentre(pages[1]), {third.x, H - 1 - third.y}, 3);

  // A printer without duplex prints one-sided, whatever the job asks.
  caps.Duplex = false;
  out = convertOK(pdf, "application/pdf", caps, {.Duplex = true});
  pages = readRaster(out.Path);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[1].h.Duplex);
  // SheetBack is still "flipped" here and Prepare works out the flips from it whether or not the
  // job ends up duplex. It is therefore the page production that has to ignore them for a
  // one-sided job, and this check holds it to that.
  EXPECT_EQ(pages[1].h.cupsInteger[CUPS_RASTER_PWG_FeedTransform], 1u);
}

TEST_F(PrepareTest, PageRangesPickPages) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("1.in", 6);
  // The printer takes PDF, but sending the file as it is would print six pages. A selection must
  // therefore rule out the pass-through, and the pages are drawn again.
  Output out = convertOK(pdf, "application/pdf", makeCaps({"image/pwg-raster", "application/pdf"}),
                         {.PageRanges = "2-3,5"});
  auto pages = readRaster(out.Path);
  ASSERT_EQ(pages.size(), 3u);
  const int want[] = {2, 3, 5};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The total in each header is the number of pages selected, 3, not the 6 in the document, so
    // the selection has to be counted before the first header is written.
    EXPECT_EQ(pages[i].h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount], 3u);
    expectNear(DarkCentre(pages[i]), markOf(want[i], 300), 3);
  }
}

TEST_F(PrepareTest, LandscapePageTurnsOntoPortraitSheet) {
  // A landscape A4 page with a mark at its top left: turned a quarter
  // clockwise, the mark lands at the top right of the portrait sheet.
  const std::string pdf = path("1.in");
  testing::WriteFile(pdf, testing::HandPDF({{842, 595, "0 g 28 524 43 43 re f"}}));
  Output out =
      convertOK(pdf, "application/pdf", makeCaps({"image/pwg-raster"}), {.PageRanges = "1"});
  auto pages = readRaster(out.Path);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].h.cupsWidth, 2480u);
  EXPECT_EQ(pages[0].h.cupsHeight, 3508u);
  EXPECT_STREQ(pages[0].h.cupsPageSizeName, "iso_a4_210x297mm");
  // The mark's centre, 49.5 pt from the page's left and top edges, at 300 dpi.
  const double d = 49.5 / 72 * 300;
  // The square spans 28 to 71 points across and 524 to 567 up a page 595 high, so its centre is
  // 49.5 from both edges, or 206 pixels. A clockwise turn puts it at about (2274, 206); a
  // counterclockwise one would put it at the bottom left instead.
  expectNear(DarkCentre(pages[0]), {2480 - d, d}, 4);
}

TEST_F(PrepareTest, LetterDocumentOnA4OnlyPrinter) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("1.in", 1, 612, 792);
  model::Caps caps = makeCaps({"image/pwg-raster"});
  caps.Media = {{"iso_a4_210x297mm", 210, 297}};
  // The job asks for letter, which the printer does not have: A4 it is, and
  // the letter page shrinks to A4's width, centred.
  Output out = convertOK(pdf, "application/pdf", caps, {.Media = "na_letter_8.5x11in"});
  auto pages = readRaster(out.Path);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].h.cupsWidth, 2480u);
  EXPECT_EQ(pages[0].h.cupsHeight, 3508u);
  EXPECT_STREQ(pages[0].h.cupsPageSizeName, "iso_a4_210x297mm");
  // Letter is 2550 x 3300 pixels at 300 dpi. Fitting its width to 2480 gives a scale of 0.9725,
  // which makes the page 3209 high and leaves (3508 - 3209) / 2 = 149.5 above it. The mark at
  // (207, 325) is then expected at about (201, 465).
  const double s = 2480.0 / 2550.0;
  const double y0 = (3508 - std::round(3300 * s)) / 2;
  Point mark = markOf(1, 300);
  expectNear(DarkCentre(pages[0]), {mark.x * s, y0 + mark.y * s}, 4);

  // With letter paper in the printer, the page keeps its size.
  caps.Media.push_back({"na_letter_8.5x11in", 215.9, 279.4});
  // Same document and same job as before; only the printer's paper has changed. The sheet size and
  // its name must both follow the media that was picked, not the printer's default.
  out = convertOK(pdf, "application/pdf", caps, {.Media = "na_letter_8.5x11in"});
  pages = readRaster(out.Path);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].h.cupsWidth, 2550u);
  EXPECT_EQ(pages[0].h.cupsHeight, 3300u);
  EXPECT_STREQ(pages[0].h.cupsPageSizeName, "na_letter_8.5x11in");
}

TEST_F(PrepareTest, RasterIsRescaledToThePrintersResolution) {
  NEED_TOOL("gs");
  const std::string ps = testing::MarkedPS(2, kA4W, kA4H);
  struct Case {
    std::string name;
    bool urfIn;
    int xdpi, ydpi;
    std::string outFormat;
  };
  // None of these may pass through. The square ones have a resolution the printer lacks or a
  // format it does not list, and the last two are refused by the check that both directions have
  // the same resolution, even though one of them is already 300.
  const Case cases[] = {
      {"pwg 600 to pwg 300", false, 600, 600, "image/pwg-raster"},
      {"urf 600 to pwg 300", true, 600, 600, "image/pwg-raster"},
      {"pwg 600 to urf 300", false, 600, 600, "image/urf"},
      {"pwg 150 to pwg 300", false, 150, 150, "image/pwg-raster"},
      // The two resolutions of a PWG page may differ: each side is rescaled
      // by its own.
      {"pwg 600x300 to pwg 300", false, 600, 300, "image/pwg-raster"},
      {"pwg 300x600 to pwg 300", false, 300, 600, "image/pwg-raster"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = path(std::to_string(++n) + ".in");
    ASSERT_TRUE(testing::PSToRaster(ps, in, c.urfIn, c.xdpi, c.ydpi, false));
    // The expected sizes are taken from the source pages as read back, not from A4, because the
    // input's maker decides how to round them. A width of 4961 at 600 dpi, for instance, should
    // become 2481 here, as lround takes 2480.5 away from zero.
    auto src = readRaster(in);
    ASSERT_EQ(src.size(), 2u);
    Output out = convertOK(in, "", makeCaps({c.outFormat}, {300}));
    EXPECT_EQ(out.Format, c.outFormat);
    auto pages = readRaster(out.Path);
    ASSERT_EQ(pages.size(), 2u);
    // The count is four big-endian bytes that follow the eight-byte UNIRAST signature. The
    // expected string is given its length of 4 because its leading zero bytes would otherwise end
    // it at once.
    if (c.outFormat == "image/urf") {
      // The count is learnt only at the end and patched into the file header.
      EXPECT_EQ(testing::ReadFile(out.Path).substr(8, 4), std::string("\0\0\0\2", 4));
    }
    for (size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k + 1);
      const auto& h = pages[k].h;
      auto scaled = [](unsigned v, int from) { return unsigned(std::lround(v * 300.0 / from)); };
      EXPECT_EQ(h.cupsWidth, scaled(src[k].h.cupsWidth, c.xdpi));
      EXPECT_EQ(h.cupsHeight, scaled(src[k].h.cupsHeight, c.ydpi));
      EXPECT_EQ(h.HWResolution[0], 300u);
      EXPECT_EQ(h.HWResolution[1], 300u);
      expectNear(DarkCentre(pages[k]), markOf(static_cast<int>(k) + 1, 300), 3);
    }
  }
}

TEST_F(PrepareTest, ImagePDFForPDFPrinters) {
  NEED_TOOL("gs");
  NEED_TOOL("qpdf");
  NEED_TOOL("pdfinfo");
  const std::string pdf = markedPDF("1.in", 3);
  const std::string jpeg = path("2.in");
  testing::WriteFile(jpeg, testing::MakeJPEG(640, 480, false));
  struct Case {
    std::string name;
    std::string in;
    Options opts;
    int pages;
  };
  // The PDF cases need a selection, or a printer that takes PDF would get the document unchanged.
  // The JPEG needs none, because this printer does not list JPEG.
  const Case cases[] = {
      {"pdf pages 1 and 3", pdf, {.PageRanges = "1,3"}, 2},
      {"pdf page 2 in grey", pdf, {.Gray = true, .PageRanges = "2"}, 1},
      {"jpeg", jpeg, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = convertOK(c.in, "", makeCaps({"application/pdf"}), c.opts);
    EXPECT_EQ(out.Format, "application/pdf");
    EXPECT_TRUE(out.Path.ends_with(".out.pdf"));
    EXPECT_EQ(testing::Run({"qpdf", "--check", out.Path}), 0);
    std::string info;
    ASSERT_EQ(testing::Run({"pdfinfo", out.Path}, &info), 0);
    // The newline after the number keeps a count of 1 from matching 10 or more.
    EXPECT_THAT(info, ::testing::ContainsRegex("Pages: +" + std::to_string(c.pages) + "\n"));
    // The page size follows from whole pixels, not from A4 itself: 2480 / 300 * 72 = 595.2 and
    // 3508 / 300 * 72 = 841.92 points. An exact 595.28 x 841.89 would leave the image a little off
    // the edge of the page.
    EXPECT_THAT(info, ::testing::ContainsRegex("Page size: +595.2 x 841.92 pts"));
  }
}

TEST_F(PrepareTest, JPEGPrinters) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("1.in", 3);
  // One page for a printer of JPEG and PDF: a JPEG of the sheet.
  for (bool color : {true, false}) {
    SCOPED_TRACE(color ? "colour" : "grey");
    // JPEG comes before PDF in the order of preference, but only for a single page, so the
    // selected pages are counted first. Here page 2 alone counts as one and JPEG wins.
    Output out =
        convertOK(pdf, "application/pdf", makeCaps({"image/jpeg", "application/pdf"}, {300}, color),
                  {.PageRanges = "2"});
    EXPECT_EQ(out.Format, "image/jpeg");
    EXPECT_TRUE(out.Path.ends_with(".out.jpg"));
    testing::DecodedJPEG d;
    ASSERT_TRUE(testing::DecodeJPEG(testing::ReadFile(out.Path), d));
    EXPECT_EQ(d.width, 2480);
    EXPECT_EQ(d.height, 3508);
    // The colour printer gets three components even though the page is black, since the choice of
    // grey for pages without colour is made for PWG raster only.
    EXPECT_EQ(d.components, color ? 3 : 1);
    Point c = DarkCentre(d.pixels.data(), d.width, d.height, d.components,
                         static_cast<size_t>(d.width * d.components));
    expectNear(c, markOf(2, 300), 3);
  }
  // Three pages: PDF instead, or refused by a JPEG-only printer.
  Output out = convertOK(pdf, "application/pdf", makeCaps({"image/jpeg", "application/pdf"}),
                         {.PageRanges = "1-3"});
  EXPECT_EQ(out.Format, "application/pdf");
  // Without a selection all three pages count. With neither raster nor PDF to fall back on, the
  // refusal carries the number of pages, so that the user can see why a shorter job would have
  // worked.
  auto refused = prepare(pdf, "application/pdf", makeCaps({"image/jpeg"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoTargetFormat));
  EXPECT_EQ(refused.error().Text(),
            "convert: printer accepts no format the document can be converted to: 3 pages for a "
            "JPEG-only printer");
}

TEST_F(PrepareTest, JPEGInputIsPlacedOnTheSheet) {
  struct Case {
    std::string name;
    int w, h;
    Point mark;  // where the image's mark lands on the A4 sheet at 300 dpi
  };
  // The mark covers x in [w/16, 3w/16) and y in [h/16, 3h/16) of the image.
  const double s = 2480.0 / 3000;
  const Case cases[] = {
      // Turned a quarter clockwise: image (x, y) lands at (h-1-y, x) before
      // scaling; centred vertically.
      {"landscape 4000x3000", 4000, 3000, {(3000 - 1 - 374.5) * s, 499.5 * s + 100}},
      // Enlarged to the sheet's width, centred vertically.
      {"small 100x100", 100, 100, {12 * 24.8, 514 + 12 * 24.8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = path(c.name + ".in");
    testing::WriteFile(in, testing::MakeJPEG(c.w, c.h, false));
    Output out = convertOK(in, "image/jpeg", makeCaps({"image/pwg-raster"}));
    auto pages = readRaster(out.Path);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].h.cupsWidth, 2480u);
    EXPECT_EQ(pages[0].h.cupsHeight, 3508u);
    expectNear(DarkCentre(pages[0]), c.mark, 6);
  }
}

// A document made as it is sent is the very document a conversion into a
// file gives, every time it is made, and leaves no file behind; what the
// file conversion would refuse before writing anything is refused before
// anything is made.
TEST_F(PrepareTest, AStreamedConversionMakesTheFilesDocumentEachTime) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("marked", 3);
  for (const char* format : {"image/pwg-raster", "image/urf"}) {
    SCOPED_TRACE(format);
    const model::Caps caps = makeCaps({format});
    Output file = convertOK(pdf, "application/pdf", caps);
    const std::string want = testing::ReadFile(file.Path);
    ::unlink(file.Path.c_str());
    Options opts;
    opts.Stream = true;
    auto streamed = prepare(pdf, "application/pdf", caps, opts);
    ASSERT_TRUE(streamed) << streamed.error().Text();
    // The path is the input's own, because the pages are drawn from it each time Produce is
    // called. It has to stay in place until the last call; Format, on the other hand, already
    // names what Produce will write.
    EXPECT_EQ(streamed->Path, pdf);
    EXPECT_EQ(streamed->Format, file.Format);
    ASSERT_TRUE(streamed->Produce);
    EXPECT_THAT(testing::ListDir(dir_), ElementsAre("marked"));
    // The second round shows that a run leaves nothing behind for the next: Produce works on a
    // copy of the plan and starts from the first page. This is what lets a job be sent again after
    // a broken connection.
    for (int round = 0; round < 2; round++) {
      base::io::StringWriter out;
      ASSERT_TRUE(streamed->Produce(base::Context::Background(), out));
      // Compared inside EXPECT_TRUE so that a difference does not print two whole raster documents
      // into the log.
      EXPECT_TRUE(out.str() == want) << "round " << round;
    }
  }
  Options opts;
  opts.Stream = true;
  const std::string bad = path("bad");
  testing::WriteFile(bad, "just some words, not a document\n");
  // The hint alone makes this a PDF, so the fault shows only when the document is loaded. Prepare
  // counts the pages before it returns a stream, which brings the error here and not out of
  // Produce, when part of a job could already be at the printer.
  auto refused = prepare(bad, "application/pdf", makeCaps({"image/pwg-raster"}), opts);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrBadPDF)) << refused.error().Text();
  opts.PageRanges = "7-9";
  auto none = prepare(pdf, "application/pdf", makeCaps({"image/pwg-raster"}), opts);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoPageSelected)) << none.error().Text();
}

TEST_F(PrepareTest, BadInputIsRefusedAndLeavesNothing) {
  NEED_TOOL("gs");
  const std::string text = "just some words, not a document\n";
  const std::string twoPages = markedPDF("pdf2", 2);
  std::string truncated = path("pwg-cut");
  ASSERT_TRUE(
      testing::PSToRaster(testing::MarkedPS(1, kA4W, kA4H), truncated, false, 300, 300, false));
  std::string cut = testing::ReadFile(truncated);
  // What is left is the 4-byte sync word, the 1796-byte page header and 40 bytes of pixel data.
  // The header can be read in full, so the error has to come from decoding the page.
  testing::WriteFile(truncated, cut.substr(0, 4 + 1796 + 40));
  const std::string huge = path("jpeg-huge");
  testing::WriteFile(huge, testing::MakeJPEG(10000, 7000, true));  // 70 Mpx
  const std::string jpeg = path("jpeg-small");
  testing::WriteFile(jpeg, testing::MakeJPEG(100, 80, false));

  model::Caps pwg = makeCaps({"image/pwg-raster"});
  model::Caps urfOnly = makeCaps({"image/urf"});
  model::Caps hugeSheet = pwg;
  // At 300 dpi, the only resolution this printer lists, 600 mm is 7087 pixels, so the sheet has
  // about 50 million of them. The small JPEG shows that the sheet's size is checked, not just the
  // document's.
  hugeSheet.Media = {{"custom_600x600mm", 600, 600}};
  hugeSheet.DefaultMedia = "custom_600x600mm";
  struct Case {
    std::string name;
    std::string data;  // written to the input unless from is set
    std::string from;  // an input made above
    std::string hint;
    model::Caps caps;
    Options opts;
    base::Error want;
  };
  // The cases fail at different stages: settling the format, parsing the ranges, reading the first
  // header, picking a target, checking the size, and drawing pages after the output file exists.
  // The last stage is the one where cleaning up matters. The cut PWG document goes to a URF
  // printer so that its pixels have to be read.
  const Case cases[] = {
      {"text said to be PDF", text, "", "application/pdf", pwg, {}, ErrBadPDF},
      {"text said to be JPEG", text, "", "image/jpeg", pwg, {}, ErrUnsupportedFormat},
      {"text said to be PWG", text, "", "image/pwg-raster", pwg, {}, raster::ErrNotRaster},
      {"text said to be URF", text, "", "image/urf", urfOnly, {}, raster::ErrNotRaster},
      {"text of no format", text, "", "application/octet-stream", pwg, {}, ErrUnsupportedFormat},
      {"empty file", "", "", "", pwg, {}, ErrUnsupportedFormat},
      {"empty file said to be PDF", "", "", "application/pdf", pwg, {}, ErrBadPDF},
      {"empty file said to be PWG", "", "", "image/pwg-raster", urfOnly, {}, raster::ErrNotRaster},
      {"pdf without pages",
       testing::HandPDF({}),
       "",
       "application/pdf",
       pwg,
       {},
       ErrNoPageSelected},
      {"pwg without pages", "RaS2", "", "image/pwg-raster", urfOnly, {}, raster::ErrNotRaster},
      {"pwg without pages, pwg printer", "RaS2", "", "", pwg, {}, raster::ErrNotRaster},
      {"urf without pages",
       std::string("UNIRAST\0\0\0\0\0", 12),
       "",
       "",
       pwg,
       {},
       raster::ErrNotRaster},
      {"pwg cut short", "", truncated, "", urfOnly, {}, raster::ErrNotRaster},
      {"jpeg of 70 Mpx", "", huge, "image/jpeg", pwg, {}, ErrPageTooLarge},
      {"pages beyond the document", "", twoPages, "", pwg, {.PageRanges = "9"}, ErrNoPageSelected},
      {"pages beyond a jpeg",
       "",
       jpeg,
       "",
       makeCaps({"image/jpeg"}),
       {.PageRanges = "2-4"},
       ErrNoPageSelected},
      {"malformed pages", "", twoPages, "", pwg, {.PageRanges = "1,,2"}, ErrBadPageRanges},
      {"printer of labels only", "", twoPages, "", makeCaps({"zpl"}), {}, ErrNoTargetFormat},
      {"sheet too large at every resolution", "", jpeg, "", hugeSheet, {}, ErrPageTooLarge},
      {"document gone", "", path("none"), "application/pdf", pwg, {}, base::ErrNotExist},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = c.from;
    if (in.empty()) {
      in = path(std::to_string(++n) + ".in");
      testing::WriteFile(in, c.data);
    }
    // Listed after the input is written and before the conversion, so any difference afterwards is
    // a file that Prepare made and did not remove.
    const auto before = testing::ListDir(dir_);
    auto out = prepare(in, c.hint, c.caps, c.opts);
    ASSERT_FALSE(out) << "got " << out->Path;
    EXPECT_TRUE(base::Is(out.error(), c.want)) << out.error().Text();
    EXPECT_EQ(testing::ListDir(dir_), before) << "an output file was left behind";
  }
}

TEST_F(PrepareTest, PageTreeThatClaimsTwoBillionPages) {
  // One page whose tree says 2,147,483,647 (the same length as the original
  // text, so the file's offsets hold).
  std::string pdf = testing::HandPDF({{kA4W, kA4H, "0 g 100 100 200 200 re f"}});
  const std::string said = "/Type /Pages /Count 1";
  const size_t at = pdf.find(said);
  ASSERT_NE(at, std::string::npos);
  // Both texts are 21 characters long: the type entry is dropped to make room for the ten digits,
  // and four spaces fill the rest. A different length would shift the objects after it and break
  // the offsets in the cross-reference table. The number is the largest 32-bit signed integer, so
  // adding one to it would overflow.
  pdf.replace(at, said.size(), "/Count 2147483647    ");
  const std::string in = path("overcounted.pdf");
  testing::WriteFile(in, pdf);
  const model::Caps pwg = makeCaps({"image/pwg-raster"});

  // Neither a loop nor an allocation may be sized by the claimed count. The conversion has to find
  // that there is one real page and finish normally.
  Output out = convertOK(in, "application/pdf", pwg);
  EXPECT_EQ(readRaster(out.Path).size(), 1u);

  struct Case {
    const char* ranges;
    // The ranges are held against the pages that exist. Page 2 lies within the claimed count but
    // cannot be found, so it selects nothing, and 1-2147483647 comes down to page 1 without
    // walking through the rest.
    size_t pages;  // 0: none selected
  } cases[] = {{"1", 1}, {"1-2147483647", 1}, {"2", 0}, {"5-2147483647", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ranges);
    auto got = prepare(in, "application/pdf", pwg, {.PageRanges = c.ranges});
    if (c.pages == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrNoPageSelected) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(readRaster(got->Path).size(), c.pages);
  }
}

TEST_F(PrepareTest, TruncatedRasterNamesBothCauses) {
  NEED_TOOL("gs");
  const std::string in = path("1.in");
  ASSERT_TRUE(testing::PSToRaster(testing::MarkedPS(1, kA4W, kA4H), in, false, 300, 300, false));
  std::string data = testing::ReadFile(in);
  // Only the last 10 bytes are missing, so the header and nearly the whole page decode before the
  // data runs out. The error must match both the general cause and the early end of file, and it
  // names the page.
  testing::WriteFile(in, data.substr(0, data.size() - 10));
  auto out = prepare(in, "", makeCaps({"image/urf"}));
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), raster::ErrNotRaster));
  EXPECT_TRUE(base::Is(out.error(), base::ErrUnexpectedEOF));
  EXPECT_EQ(out.error().Text(), "raster: not a PWG or URF raster stream: page 1: unexpected EOF");

  // A sync word with nothing after it ends at a point where a page could have started, so it is
  // reported as a document without pages and not as an unexpected end.
  testing::WriteFile(in, "RaS2");
  out = prepare(in, "", makeCaps({"image/urf"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "raster: not a PWG or URF raster stream: no pages");
}

TEST_F(PrepareTest, EndedContextStopsBeforeAnything) {
  const std::string in = path("1.in");
  testing::WriteFile(in, testing::MakeJPEG(50, 50, false));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Calls Prepare directly because the fixture's helper supplies its own context. The context is
  // checked first, before the input is even opened, so nothing is written.
  auto out = Prepare(ctx, *renderer_, in, "image/jpeg", makeCaps({"image/pwg-raster"}), {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
  EXPECT_THAT(testing::ListDir(dir_), ElementsAre("1.in"));
}

TEST_F(PrepareTest, ConcurrentConversionsOfOneInput) {
  const std::string in = path("1.in");
  testing::WriteFile(in, testing::MakeJPEG(200, 300, false));
  // Sized before the threads start, so the vector never reallocates and each thread writes its own
  // element without a lock. A conversion that fails leaves its element empty, which the loop below
  // catches.
  std::vector<std::string> outs(4);
  {
    // The inner block ends the life of the jthreads, which join as they are destroyed. Without it
    // the paths would be read while conversions were still writing them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
      threads.emplace_back([&, i] {
        auto out = prepare(in, "image/jpeg", makeCaps({"image/pwg-raster"}));
        if (out) outs[i] = out->Path;
      });
    }
  }
  // std::unique compares neighbours only, so the paths have to be sorted for it to find two
  // conversions that were given the same output name.
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(std::unique(outs.begin(), outs.end()), outs.end());
  for (const auto& o : outs) {
    ASSERT_FALSE(o.empty());
    auto pages = readRaster(o);
    EXPECT_EQ(pages.size(), 1u);
  }
}

// Page production itself, where Prepare's planning would not go.
TEST_F(PrepareTest, PageProductionStopsAtTheFirstFailure) {
  NEED_TOOL("gs");
  const std::string pdf = markedPDF("1.in", 3);
  // A plan filled in by hand, so that convert gets combinations Prepare would refuse or never
  // choose. It is reused below for one output after another, with only the context changed. The
  // low resolution keeps the pages small.
  source s;
  s.r = renderer_.get();
  s.path = pdf;
  s.format = "application/pdf";
  s.dpi = 100;
  s.lower = {100};
  s.media = {"iso_a4_210x297mm", 210, 297};

  // A writer that refuses a second page.
  base::io::StringWriter jpeg;
  // Prepare picks JPEG only after counting a single page, so only a direct call brings three pages
  // to this writer.
  auto st = convert(s, jpeg, "image/jpeg", false, false, false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "convert: JPEG output takes one page");

  // An output that fails: its error comes back as it is.
  int writes = 0;
  base::io::FuncWriter full([&](std::string_view) -> base::Status {
    ++writes;
    return base::Fail(base::ErrNoSpace);
  });
  st = convert(s, full, "image/pwg-raster", false, false, false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrNoSpace)) << st.error().Text();
  // One call in all: after the first failed write nothing more is offered to the output, neither
  // the rest of the page nor a trailer.
  EXPECT_EQ(writes, 1);

  // A job cancelled while its first page is written stops before the next.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s.ctx = ctx;
  std::string got;
  // Cancels on its first call and on later ones too, and still reports success, so the only thing
  // that can stop the conversion is its own look at the context. The capture gives the lambda its
  // own copy of cancel, which is a structured binding.
  base::io::FuncWriter cancelling([&, cancel = cancel](std::string_view b) -> base::Status {
    got.append(b);
    cancel();
    return base::Ok();
  });
  st = convert(s, cancelling, "image/pwg-raster", false, false, false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
  const std::string out = path("cancelled.pwg");
  testing::WriteFile(out, got);
  // One readable page means that the page in progress was finished before the context was looked
  // at again, so the output ends at a page boundary and not inside a page.
  EXPECT_EQ(readRaster(out).size(), 1u);
}

TEST_F(PrepareTest, RasterPageCount) {
  NEED_TOOL("gs");
  const std::string in = path("1.in");
  ASSERT_TRUE(testing::PSToRaster(testing::MarkedPS(4, kA4W, kA4H), in, true, 100, 100, true));
  // No renderer is set: the pages of a raster document are counted from the file alone.
  source s;
  s.path = in;
  s.format = "image/urf";
  auto n = pageCount(s);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4);
  // The spans are set directly, without parsing a range string. Of the document's four pages 2 and
  // 3 are counted, and 9, which does not exist, adds nothing, so the answer is 2 and not the 3
  // that the spans add up to.
  s.sel = std::vector<span>{{2, 3}, {9, 9}};
  n = pageCount(s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace tarnwick::convert
