#include "internal/render/render.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/render/test_pdf.h"
#include "internal/testutil/testutil.h"

extern char** environ;

namespace tarnwick::render {
namespace {

using ::testing::HasSubstr;
using testing::MakePDF;
using ::testing::StartsWith;
using testing::TestPage;

// A copy of a rendered image, kept after the callback.
struct Shot {
  int width = 0;
  int height = 0;
  raster::PixelFormat format = raster::PixelFormat::kRGB;
  size_t stride = 0;
  std::vector<uint8_t> pixels;

  static Shot Of(const raster::ImageView& v) {
    Shot s{v.width, v.height, v.format, v.stride, {}};
    s.pixels.assign(v.data, v.data + v.stride * static_cast<size_t>(v.height));
    return s;
  }
  const uint8_t* At(int x, int y) const {
    return pixels.data() + static_cast<size_t>(y) * stride +
           static_cast<size_t>(x) * static_cast<size_t>(raster::Channels(format));
  }
  // Darkness of a pixel: 0 white .. 255 black.
  int Ink(int x, int y) const {
    const uint8_t* p = At(x, y);
    if (format == raster::PixelFormat::kGray) return 255 - p[0];
    return 255 - (p[0] + p[1] + p[2]) / 3;
  }
};

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

Fit sheet(double w, double h, int dpi, bool gray = false) {
  Fit f;
  f.WidthMM = w;
  f.HeightMM = h;
  f.DPI = dpi;
  f.Gray = gray;
  return f;
}

// Gone, or a zombie whose threads have all ended (one that nobody reaps).
bool processGone(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  size_t paren = s.rfind(')');
  if (paren == std::string::npos || s.compare(paren, 3, ") Z") != 0) return false;
  std::error_code ec;
  auto tasks = std::distance(std::filesystem::directory_iterator(proc + "/task", ec),
                             std::filesystem::directory_iterator());
  return ec || tasks <= 1;
}

bool waitGone(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs a peer tool to its end; its exit code.
int run(const std::vector<std::string>& args) {
  return testutil::RunProcess(args, "", std::chrono::minutes(10)).exitCode;
}

bool haveTool(const std::string& name) { return testutil::HaveProgram(name); }

#define REQUIRE_TOOL(name)                                         \
  do {                                                             \
    if (!haveTool(name)) {                                         \
      if (testutil::InCI()) FAIL() << name << " is not installed"; \
      GTEST_SKIP() << name << " is not installed";                 \
    }                                                              \
  } while (0)

// A page with its top-left quadrant (as the page is displayed unrotated) black.
TestPage quadrantPage(double w, double h, int rotate = 0) {
  return TestPage{w, h, rotate, fmt::format("0 g 0 {} {} {} re f", h / 2, w / 2, h / 2)};
}
TestPage blackPage(double w, double h) {
  return TestPage{w, h, 0, fmt::format("0 g 0 0 {} {} re f", w, h)};
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override {
    if (r_) (void)r_->Close();
    testing::RemoveTree(dir_);
  }

  Renderer& Start(Options opts = {}) {
    auto r = Renderer::New(base::Context::Background(), std::move(opts));
    if (!r) throw std::runtime_error(r.error().Text());
    r_ = *r;
    return *r_;
  }
  std::string Write(const std::string& name, const std::string& data) {
    return testing::WriteFile(dir_, name, data);
  }
  std::string PDF(const std::string& name, const std::vector<TestPage>& pages) {
    return Write(name, MakePDF(pages));
  }
  // Renders every page of path onto fit, keeping copies.
  std::vector<Shot> RenderAll(const std::string& path, const Fit& fit) {
    std::vector<Shot> shots;
    auto st = r_->PagesFit(bg(), path, fit, [&](int, const raster::ImageView& v) {
      shots.push_back(Shot::Of(v));
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
    return shots;
  }

  std::string dir_;
  std::shared_ptr<Renderer> r_;
};

TEST_F(RendererTest, PageCounts) {
  Renderer& r = Start();
  struct Case {
    const char* name;
    std::vector<TestPage> pages;
  } cases[] = {
      {"none", {}},
      {"one", {blackPage(595, 842)}},
      {"three of mixed sizes", {blackPage(595, 842), quadrantPage(842, 595), blackPage(200, 100)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = r.PageCount(bg(), PDF("count.pdf", c.pages));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, static_cast<int>(c.pages.size()));
  }
}

TEST_F(RendererTest, PageCountOfFilesWrittenByOtherTools) {
  REQUIRE_TOOL("qpdf");
  REQUIRE_TOOL("gs");
  Renderer& r = Start();
  // Ghostscript's pdfwrite from PostScript: three pages.
  std::string ps = Write("in.ps",
                         "%!PS\n<< /PageSize [595 842] >> setpagedevice\n"
                         "0 0 moveto 100 100 lineto stroke showpage\n"
                         "0 0 moveto 200 200 lineto stroke showpage\n"
                         "0 0 moveto 300 300 lineto stroke showpage\n");
  std::string gsOut = dir_ + "/gs.pdf";
  ASSERT_EQ(run({"gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                 "-sOutputFile=" + gsOut, ps}),
            0);
  // qpdf's linearized form with object streams and a cross-reference stream.
  std::string qpdfOut = dir_ + "/linear.pdf";
  ASSERT_EQ(run({"qpdf", "--linearize", "--object-streams=generate", gsOut, qpdfOut}), 0);
  for (const auto& path : {gsOut, qpdfOut}) {
    SCOPED_TRACE(path);
    auto n = r.PageCount(bg(), path);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 3);
  }
}

TEST_F(RendererTest, FittedPagesLandWhereExpected) {
  Start();
  Fit a4at72 = sheet(210, 297, 72);  // 595 x 842 pixels
  Fit a4at300 = sheet(210, 297, 300);
  struct Probe {
    int x, y;
    bool black;
  };
  struct Case {
    const char* name;
    TestPage page;
    Fit fit;
    std::vector<Probe> probes;
  } cases[] = {
      {"portrait page on portrait sheet",
       quadrantPage(595, 842),
       a4at72,
       {{100, 100, true}, {500, 100, false}, {100, 700, false}, {500, 700, false}}},
      // The page's top left turns a quarter clockwise to the sheet's top right.
      {"landscape page is turned clockwise",
       quadrantPage(842, 595),
       a4at72,
       {{500, 100, true}, {100, 100, false}, {500, 700, false}, {100, 700, false}}},
      // Shown landscape by its /Rotate 90, then turned once more.
      {"page with /Rotate 90",
       quadrantPage(595, 842, 90),
       a4at72,
       {{500, 700, true}, {100, 100, false}, {500, 100, false}, {100, 700, false}}},
      {"page with /Rotate 270",
       quadrantPage(595, 842, 270),
       a4at72,
       {{100, 100, true}, {500, 100, false}, {100, 700, false}, {500, 700, false}}},
      // 200 x 100 points turned into a 100 x 200 box at (247, 321).
      {"odd landscape strip, centred and not enlarged",
       blackPage(200, 100),
       a4at72,
       {{249, 323, true},
        {344, 518, true},
        {244, 400, false},
        {349, 400, false},
        {300, 318, false},
        {300, 523, false},
        {10, 10, false}}},
      // A6 at 300 dpi is 1240 x 1748 pixels at (620, 880).
      {"A6 on A4 keeps its size",
       blackPage(297.638, 419.528),
       a4at300,
       {{622, 882, true},
        {1857, 2625, true},
        {617, 1500, false},
        {1862, 1500, false},
        {1200, 877, false},
        {1200, 2631, false}}},
      // A3 is shrunk to the sheet.
      {"A3 shrinks onto A4",
       quadrantPage(842, 1191),
       a4at72,
       {{100, 100, true}, {290, 410, true}, {305, 100, false}, {100, 430, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shots = RenderAll(PDF("fit.pdf", {c.page}), c.fit);
    ASSERT_EQ(shots.size(), 1u);
    const Shot& s = shots[0];
    auto [w, h] = c.fit.Size();
    EXPECT_EQ(s.width, w);
    EXPECT_EQ(s.height, h);
    EXPECT_EQ(s.format, raster::PixelFormat::kRGB);
    EXPECT_GE(s.stride, static_cast<size_t>(w) * 3);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(::testing::Message() << "at " << p.x << "," << p.y);
      if (p.black)
        EXPECT_GT(s.Ink(p.x, p.y), 250);
      else
        EXPECT_EQ(s.Ink(p.x, p.y), 0);
    }
  }
}

// Text, a slanted fill and a 0.1 pt hairline above y = 460 pt, and an
// interpolated black-to-white image across (50..250, 400..450) pt.
TestPage linesTextAndImage() {
  TestPage p;
  p.resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  p.content =
      "BT /F1 10 Tf 50 780 Td (Solid edges on paper: the quick brown fox) Tj ET\n"
      "BT /F1 5 Tf 50 760 Td (and five point type under it, 0123456789) Tj ET\n"
      "0 g 50 700 m 250 720 l 150 620 l f\n"
      "0.1 w 0 G 50 560 m 545 520 l S\n"
      "q 200 0 0 50 50 400 cm BI /W 2 /H 1 /CS /G /BPC 8 /I true /F /AHx ID 00FF> EI Q\n";
  return p;
}

// Printers print a pixel or leave it: at print resolution text and line art
// come out solid (no grey edge pixels, which would break the raster's runs
// and print as a fringe of dots), hairlines stay whole, and an enlarged
// picture is drawn as its own pixels, as print drivers draw it. Below it,
// edges and pictures are smoothed as on a screen.
TEST_F(RendererTest, ShapesAndPicturesAreDrawnAsPrintersDrawThemAtPrintResolution) {
  Start();
  std::string path = PDF("mixed.pdf", {linesTextAndImage()});
  struct Case {
    int dpi;
    bool gray;
    bool solid;
  } cases[] = {{300, true, true}, {300, false, true}, {600, true, true}, {150, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dpi << " dpi" << (c.gray ? " gray" : " rgb"));
    auto shots = RenderAll(path, sheet(210, 297, c.dpi, c.gray));
    ASSERT_EQ(shots.size(), 1u);
    const Shot& s = shots[0];
    const double px = c.dpi / 72.0;  // pixels a point
    const size_t bytes = static_cast<size_t>(s.width) * (c.gray ? 1 : 3);
    // The shapes: everything above 460 pt.
    const int shapesEnd = static_cast<int>((842 - 460) * px);
    size_t edge = 0, ink = 0;
    for (int y = 0; y < shapesEnd; ++y) {
      const uint8_t* row = s.At(0, y);
      for (size_t i = 0; i < bytes; ++i) {
        if (row[i] != 0 && row[i] != 255) ++edge;
        if (row[i] < 128) ++ink;
      }
    }
    EXPECT_GT(ink, 1000u);
    if (c.solid)
      EXPECT_EQ(edge, 0u);
    else
      EXPECT_GT(edge, 1000u);

    if (c.solid) {
      // Every column of the hairline has a dark pixel where the line runs.
      int gaps = 0;
      for (int x = static_cast<int>(60 * px); x < static_cast<int>(535 * px); ++x) {
        const double yPt = 560 - 40 * (x / px - 50) / 495;
        const int y = static_cast<int>((842 - yPt) * px);
        bool hit = false;
        for (int dy = -3; dy <= 3 && !hit; ++dy) hit = s.Ink(x, y + dy) > 128;
        if (!hit) ++gaps;
      }
      EXPECT_EQ(gaps, 0);
    }

    // The picture of two pixels: two flat halves at print resolution, a
    // smooth ramp across its middle row below it.
    std::vector<bool> seen(256);
    const int imageRow = static_cast<int>((842 - 425) * px);
    for (int x = static_cast<int>(55 * px); x < static_cast<int>(245 * px); ++x)
      seen[static_cast<size_t>(s.Ink(x, imageRow))] = true;
    if (c.solid) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2);
    } else {
      EXPECT_GT(std::count(seen.begin(), seen.end(), true), 32);
    }
  }
}

// A picture enlarged a little keeps every one of its shades; a code of a few
// pixels enlarged many times (a QR code, a barcode) keeps its sharp blocks.
TEST_F(RendererTest, PicturesEnlargedALittleKeepTheirShadesAndCodesStaySharp) {
  Start();
  std::string ramp;  // 200 x 1 pixels, black to white
  for (int i = 0; i < 200; ++i) ramp += fmt::format("{:02X}", i * 255 / 199);
  TestPage p;
  // The ramp is 72 pt = 300 px wide at 300 dpi (1.5 times its size), the 4 x 4
  // checker 96 pt = 400 px (100 times).
  p.content = "q 72 0 0 72 50 700 cm BI /W 200 /H 1 /CS /G /BPC 8 /F /AHx ID " + ramp +
              "> EI Q\n"
              "q 96 0 0 96 50 500 cm BI /W 4 /H 4 /CS /G /BPC 1 /F /AHx ID "
              "A0 50 A0 50> EI Q\n";
  auto shots = RenderAll(PDF("pictures.pdf", {p}), sheet(210, 297, 300, true));
  ASSERT_EQ(shots.size(), 1u);
  const Shot& s = shots[0];
  const double px = 300 / 72.0;
  std::vector<bool> seen(256);
  const int rampRow = static_cast<int>((842 - 736) * px);
  for (int x = static_cast<int>(52 * px); x < static_cast<int>(120 * px); ++x)
    seen[static_cast<size_t>(s.Ink(x, rampRow))] = true;
  EXPECT_GT(std::count(seen.begin(), seen.end(), true), 150);

  size_t grey = 0, black = 0;
  for (int y = static_cast<int>((842 - 594) * px); y < static_cast<int>((842 - 502) * px); ++y)
    for (int x = static_cast<int>(52 * px); x < static_cast<int>(144 * px); ++x) {
      const int ink = s.Ink(x, y);
      if (ink != 0 && ink != 255) ++grey;
      if (ink == 255) ++black;
    }
  EXPECT_GT(black, 10000u);
  EXPECT_EQ(grey, 0u);
}

// Asked to, the renderer draws a page without colour in grey on an RGB
// sheet, a picture in RGB whose pixels are grey included, and a page with
// any colour (a little red, a picture with colour) in colour; the pixels are
// the same either way.
TEST_F(RendererTest, PagesWithoutColourAreDrawnGreyWhenAsked) {
  Start();
  std::string path =
      PDF("auto.pdf", {TestPage{595, 842, 0, "0 g 100 600 200 100 re f"},
                       TestPage{595, 842, 0, "0 g 100 600 200 100 re f 1 0 0 rg 100 100 4 4 re f"},
                       TestPage{595, 842, 0, "0.3 0.3 0.3 rg 100 600 200 100 re f"},
                       TestPage{595, 842, 0,
                                "q 100 0 0 100 100 400 cm BI /W 1 /H 1 /CS /RGB /BPC 8 /F /AHx "
                                "ID 808080> EI Q"},
                       TestPage{595, 842, 0,
                                "q 100 0 0 100 100 400 cm BI /W 2 /H 1 /CS /RGB /BPC 8 /F /AHx "
                                "ID 808080808081> EI Q"}});
  Fit fit = sheet(210, 297, 300);
  fit.AutoGray = true;
  auto shots = RenderAll(path, fit);
  ASSERT_EQ(shots.size(), 5u);
  const raster::PixelFormat want[] = {raster::PixelFormat::kGray, raster::PixelFormat::kRGB,
                                      raster::PixelFormat::kGray, raster::PixelFormat::kGray,
                                      raster::PixelFormat::kRGB};
  auto plain = RenderAll(path, sheet(210, 297, 300));
  ASSERT_EQ(plain.size(), 5u);
  for (size_t k = 0; k < 5; k++) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(shots[k].format, want[k]);
    // Inside the rectangle and outside it, as the page drawn in colour.
    const int cx = 200 * 300 / 72, cy = (842 - 650) * 300 / 72;
    EXPECT_EQ(shots[k].Ink(cx, cy), plain[k].Ink(cx, cy));
    EXPECT_EQ(shots[k].Ink(10, 10), plain[k].Ink(10, 10));
  }
}

TEST_F(RendererTest, ColourAndGray) {
  Start();
  std::string path = PDF("colour.pdf", {TestPage{595, 842, 0, "1 0 0 rg 0 421 595 421 re f"}});
  auto shots = RenderAll(path, sheet(210, 297, 72));
  ASSERT_EQ(shots.size(), 1u);
  const uint8_t* red = shots[0].At(300, 200);
  EXPECT_EQ(red[0], 255);
  EXPECT_EQ(red[1], 0);
  EXPECT_EQ(red[2], 0);
  const uint8_t* white = shots[0].At(300, 600);
  EXPECT_EQ(white[0], 255);
  EXPECT_EQ(white[1], 255);
  EXPECT_EQ(white[2], 255);

  auto gray = RenderAll(path, sheet(210, 297, 72, true));
  ASSERT_EQ(gray.size(), 1u);
  EXPECT_EQ(gray[0].format, raster::PixelFormat::kGray);
  EXPECT_EQ(gray[0].width, 595);
  EXPECT_GE(gray[0].stride, 595u);
  // Pure red is a mid gray; white stays white.
  EXPECT_GT(gray[0].At(300, 200)[0], 40);
  EXPECT_LT(gray[0].At(300, 200)[0], 200);
  EXPECT_EQ(gray[0].At(300, 600)[0], 255);
}

TEST_F(RendererTest, PageSelection) {
  Renderer& r = Start();
  std::string path =
      PDF("three.pdf", {blackPage(595, 842), blackPage(595, 842), blackPage(595, 842)});
  std::vector<int> seen;
  Fit fit = sheet(210, 297, 36);
  fit.Pages = [](int i) { return i != 1; };
  auto st = r.PagesFit(bg(), path, fit, [&](int i, const raster::ImageView&) {
    seen.push_back(i);
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));
}

TEST_F(RendererTest, PageTreeThatClaimsMorePagesThanItHolds) {
  Renderer& r = Start();
  const int pid = r.EnginePid();
  std::string path = Write("overcounted.pdf", testing::MakeOverCountedPDF(2147483647));
  auto n = r.PageCount(bg(), path);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);

  // Every page the file holds is rendered, and a selection is asked about
  // those pages only, not about two billion claimed ones.
  int asked = 0;
  std::vector<int> seen;
  Fit fit = sheet(210, 297, 36);
  fit.Pages = [&](int) {
    ++asked;
    return true;
  };
  auto st = r.PagesFit(bg(), path, fit, [&](int i, const raster::ImageView&) {
    seen.push_back(i);
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, std::vector<int>{0});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r.EnginePid(), pid);
}

TEST_F(RendererTest, PageThatCannotBeFoundIsABadDocument) {
  Renderer& r = Start();
  const int pid = r.EnginePid();
  std::string path = Write("missing-page.pdf", testing::MakeMissingPagePDF());
  auto n = r.PageCount(bg(), path);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(*n, 2);

  std::vector<int> seen;
  auto st = r.PagesFit(bg(), path, sheet(210, 297, 36), [&](int i, const raster::ImageView&) {
    seen.push_back(i);
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrBadPDF)) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with("render: page 2: corrupt or password-protected PDF"))
      << st.error().Text();
  EXPECT_EQ(seen, std::vector<int>{0});

  auto one = r.PageFit(base::Context::Background(), path, sheet(210, 297, 36), 1,
                       [](const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(one);
  EXPECT_TRUE(base::Is(one.error(), ErrBadPDF)) << one.error().Text();
  // The engine is sound: it is not replaced for a fault of the document.
  EXPECT_EQ(r.EnginePid(), pid);
}

TEST_F(RendererTest, PageFitByIndex) {
  Renderer& r = Start();
  std::string path =
      PDF("three.pdf", {quadrantPage(595, 842), blackPage(842, 595), blackPage(595, 842)});
  struct Case {
    int index;
    int calls;
  } cases[] = {{0, 1}, {2, 1}, {3, 0}, {5, 0}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    int calls = 0;
    auto n = r.PageFit(base::Context::Background(), path, sheet(210, 297, 72), c.index,
                       [&](const raster::ImageView& v) {
                         ++calls;
                         EXPECT_EQ(v.width, 595);
                         EXPECT_EQ(v.height, 842);
                         return base::Ok();
                       });
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(calls, c.calls);
  }

  Fit selecting = sheet(210, 297, 72);
  selecting.Pages = [](int) { return true; };
  auto refused = r.PageFit(base::Context::Background(), path, selecting, 0,
                           [](const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "render: PageFit takes no page selection (Fit.Pages); pick pages by index");
}

long cpuTicks(int pid);

base::Status statusOf(const base::Result<int>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

// While the engine draws a slow page for one caller, every other caller's
// wait for the renderer ends when its own context does, with that
// context's error, and nothing is drawn for it.
TEST_F(RendererTest, EveryWaitForTheRendererEndsWithItsContext) {
  Options opts;
  opts.callTimeout = std::chrono::seconds(3);
  Renderer& r = Start(opts);
  const int pid = r.EnginePid();
  std::string slow = Write("slow.pdf", testing::MakeSlowPDF(8));
  std::string path = PDF("one.pdf", {blackPage(595, 842)});
  std::thread holder([&] {
    (void)r.PageFit(bg(), slow, sheet(210, 297, 150), 0,
                    [](const raster::ImageView&) { return base::Ok(); });
  });
  // The slow page is being drawn once the engine spends CPU time on it.
  const long before = cpuTicks(pid);
  for (int i = 0; i < 200 && cpuTicks(pid) < before + 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<int> called{0};
  auto page = [&](int, const raster::ImageView&) {
    ++called;
    return base::Ok();
  };
  struct Case {
    const char* name;
    std::function<base::Status(const base::Context&)> op;
  };
  const Case cases[] = {
      {"PageCount", [&](const base::Context& c) { return statusOf(r.PageCount(c, path)); }},
      {"PagesFit",
       [&](const base::Context& c) { return r.PagesFit(c, path, sheet(210, 297, 36), page); }},
      {"Pages", [&](const base::Context& c) { return r.Pages(c, path, 36, false, page); }},
      {"PageFit",
       [&](const base::Context& c) {
         return statusOf(r.PageFit(c, path, sheet(210, 297, 36), 0, [&](const raster::ImageView&) {
           ++called;
           return base::Ok();
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(cancel ? "cancelled" : "past its deadline");
      auto [ctx, end] =
          cancel ? base::WithCancel(bg()) : base::WithTimeout(bg(), std::chrono::milliseconds(100));
      std::thread canceller;
      if (cancel)
        canceller = std::thread([end = end] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          end();
        });
      const auto t0 = std::chrono::steady_clock::now();
      base::Status st = c.op(ctx);
      const auto took = std::chrono::steady_clock::now() - t0;
      if (canceller.joinable()) canceller.join();
      end();
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrWaited)) << st.error().Text();
      EXPECT_TRUE(base::Is(st.error(), cancel ? base::ErrCanceled : base::ErrDeadlineExceeded))
          << st.error().Text();
      EXPECT_EQ(st.error().Text(), std::string("render: wait for the renderer: context ") +
                                       (cancel ? "canceled" : "deadline exceeded"));
      EXPECT_LT(took, std::chrono::seconds(2));
    }
  }
  holder.join();
  EXPECT_EQ(called, 0);
  // The renderer serves the next caller (on a fresh engine: the slow page
  // ran out of time).
  auto n = r.PageCount(bg(), path);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
}

// A callback that waits (a printer that does not read) holds no one else
// up: another caller's operations run to their end meanwhile, on a
// document of their own, and the waiting one then goes on with its pages.
TEST_F(RendererTest, ACallbackThatWaitsHoldsNoOneElseUp) {
  Renderer& r = Start();
  const int pid = r.EnginePid();
  std::string mine =
      PDF("mine.pdf", {quadrantPage(595, 842), blackPage(595, 842), quadrantPage(595, 842)});
  std::string theirs = PDF("theirs.pdf", {blackPage(595, 842), quadrantPage(842, 595)});
  std::vector<Shot> shots;
  std::atomic<bool> othersDone{false}, othersEnded{false};
  std::vector<Shot> theirShots;
  base::Status theirStatus = base::Ok();
  // Their operations end with this context once this callback has waited
  // long enough: a renderer that holds them up fails the test, never hangs it.
  auto ending = base::WithCancel(bg());
  const base::Context& their = ending.first;
  auto st = r.PagesFit(
      bg(), mine, sheet(210, 297, 36), [&](int i, const raster::ImageView& v) -> base::Status {
        shots.push_back(Shot::Of(v));
        if (i != 0) return base::Ok();
        std::thread other([&] {
          auto n = r.PageCount(their, theirs);
          if (!n || *n != 2)
            theirStatus = base::Fail(n ? base::NewError("bad page count") : n.error());
          auto f =
              r.PagesFit(their, theirs, sheet(210, 297, 36), [&](int, const raster::ImageView& w) {
                theirShots.push_back(Shot::Of(w));
                return base::Ok();
              });
          if (!f && theirStatus) theirStatus = f;
          auto one = r.PageFit(their, theirs, sheet(210, 297, 36), 1,
                               [&](const raster::ImageView&) { return base::Ok(); });
          if (!one && theirStatus) theirStatus = base::Fail(one.error());
          othersDone = !their.Done();
          othersEnded = true;
        });
        // This callback waits for them, as a send waits on a printer.
        auto waitFor = [&](std::chrono::seconds limit) {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!othersEnded && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return othersEnded.load();
        };
        if (!waitFor(std::chrono::seconds(30))) {
          ending.second();
          if (!waitFor(std::chrono::seconds(30))) {
            // Blocked past their context's end: nothing can end them now.
            ADD_FAILURE()
                << "another caller's operations did not end within a minute of a callback "
                   "that waits, nor when their context ended";
            std::fflush(stdout);
            std::_Exit(1);
          }
        }
        other.join();
        if (!othersDone)
          return base::Fail(base::NewError(
              "another caller's operations did not end within 30 s of a callback that waits"));
        return base::Ok();
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(othersDone);
  EXPECT_TRUE(theirStatus) << theirStatus.error().Text();
  ASSERT_EQ(shots.size(), 3u);
  // Each page of each document is its own.
  EXPECT_EQ(shots[0].Ink(50, 50), 255);
  EXPECT_EQ(shots[0].Ink(shots[0].width - 50, shots[0].height - 50), 0);
  EXPECT_EQ(shots[1].Ink(shots[1].width - 50, shots[1].height - 50), 255);
  EXPECT_EQ(shots[2].Ink(shots[2].width - 50, shots[2].height - 50), 0);
  ASSERT_EQ(theirShots.size(), 2u);
  EXPECT_EQ(theirShots[0].Ink(theirShots[0].width - 50, theirShots[0].height - 50), 255);
  EXPECT_EQ(theirShots[1].Ink(theirShots[1].width - 50, 50), 255);
  EXPECT_EQ(r.EnginePid(), pid);
}

// An engine that another caller's document wore out is replaced between
// this document's pages: the document is loaded again into the fresh
// engine and its pages go on.
TEST_F(RendererTest, ADocumentPartWayGoesOnInAnEngineRestartedMeanwhile) {
  Options opts;
  opts.callTimeout = std::chrono::seconds(1);
  Renderer& r = Start(opts);
  const int pid = r.EnginePid();
  std::string slow = Write("slow.pdf", testing::MakeSlowPDF(8));
  std::string mine = PDF("mine.pdf", {quadrantPage(595, 842), blackPage(595, 842),
                                      quadrantPage(595, 842), blackPage(595, 842)});
  std::vector<int> inks;
  base::Status theirs = base::Ok();
  auto st = r.PagesFit(bg(), mine, sheet(210, 297, 36), [&](int i, const raster::ImageView& v) {
    Shot shot = Shot::Of(v);
    inks.push_back(shot.Ink(shot.width - 50, shot.height - 50));
    if (i == 0) {
      std::thread other([&] {
        auto n = r.PageFit(bg(), slow, sheet(210, 297, 150), 0,
                           [](const raster::ImageView&) { return base::Ok(); });
        theirs = n ? base::Ok() : base::Fail(n.error());
      });
      other.join();
    }
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(theirs);
  EXPECT_THAT(theirs.error().Text(), HasSubstr("gave no answer within 1s"));
  EXPECT_EQ(inks, (std::vector<int>{0, 255, 0, 255}));
  EXPECT_NE(r.EnginePid(), pid);
}

TEST_F(RendererTest, PasswordProtectedPDF) {
  REQUIRE_TOOL("qpdf");
  Renderer& r = Start();
  int pid = r.EnginePid();
  std::string plain = PDF("plain.pdf", {quadrantPage(595, 842)});
  std::string locked = dir_ + "/locked.pdf";
  ASSERT_EQ(run({"qpdf", "--encrypt", "u", "o", "256", "--", plain, locked}), 0);

  auto n = r.PageCount(bg(), locked);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrBadPDF));
  EXPECT_EQ(n.error().Text(),
            "render: open " + locked + ": corrupt or password-protected PDF: 4: invalid password");
  auto st = r.PagesFit(bg(), locked, sheet(210, 297, 72),
                       [](int, const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrBadPDF));
  // A document that does not load leaves the engine as it was.
  EXPECT_EQ(r.EnginePid(), pid);

  // Encrypted with an empty user password: it opens like a plain file.
  std::string ownerOnly = dir_ + "/owner-only.pdf";
  ASSERT_EQ(run({"qpdf", "--encrypt", "", "o", "256", "--", plain, ownerOnly}), 0);
  auto shots = RenderAll(ownerOnly, sheet(210, 297, 72));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_GT(shots[0].Ink(100, 100), 250);
  EXPECT_EQ(shots[0].Ink(500, 700), 0);
  EXPECT_EQ(r.EnginePid(), pid);
}

TEST_F(RendererTest, DocumentsThatAreNotPDFs) {
  Renderer& r = Start();
  int pid = r.EnginePid();
  std::string good = MakePDF({blackPage(595, 842), blackPage(595, 842)});
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty file", ""},
      {"text", "hello, this is not a PDF at all\n"},
      {"JPEG bytes", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(200, 'x')},
      {"header only", "%PDF-1.7\n"},
      {"truncated after the header", good.substr(0, 40)},
      {"truncated before the page tree", good.substr(0, good.find("2 0 obj"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("bad.pdf", c.data);
    auto n = r.PageCount(bg(), path);
    ASSERT_FALSE(n) << "counted " << *n;
    EXPECT_TRUE(base::Is(n.error(), ErrBadPDF)) << n.error().Text();
    EXPECT_EQ(n.error().Text(),
              "render: open " + path + ": corrupt or password-protected PDF: 3: incorrect format");
  }
  EXPECT_EQ(r.EnginePid(), pid);

  auto missing = r.PageCount(bg(), dir_ + "/missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Text();
  EXPECT_FALSE(base::Is(missing.error(), ErrBadPDF));
  EXPECT_EQ(r.EnginePid(), pid);
}

TEST_F(RendererTest, DamagedButRepairableFileStillRenders) {
  Renderer& r = Start();
  std::string pdf = MakePDF({quadrantPage(595, 842), quadrantPage(595, 842)});
  // Wrong cross-reference offset: the file has to be rebuilt from its objects.
  size_t at = pdf.rfind("startxref\n");
  std::string damaged = pdf.substr(0, at) + "startxref\n12345\n%%EOF\n";
  std::string path = Write("damaged.pdf", damaged);
  auto n = r.PageCount(bg(), path);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  auto shots = RenderAll(path, sheet(210, 297, 72));
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_GT(shots[1].Ink(100, 100), 250);
}

TEST_F(RendererTest, OversizedSheetIsRefusedBeforeAnyWork) {
  Renderer& r = Start();
  int pid = r.EnginePid();
  std::string path = PDF("one.pdf", {blackPage(595, 842)});
  Fit huge = sheet(600, 600, 300);
  bool called = false;
  auto st = r.PagesFit(bg(), path, huge, [&](int, const raster::ImageView&) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrPageTooLarge));
  EXPECT_EQ(st.error().Text(), "render: page exceeds the 40 Mpx limit: 7087x7087 px sheet");
  auto n = r.PageFit(base::Context::Background(), path, huge, 0, [&](const raster::ImageView&) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrPageTooLarge));
  EXPECT_FALSE(called);
  EXPECT_EQ(r.EnginePid(), pid);

  // Not even a closed renderer is asked: the sheet is refused first.
  ASSERT_TRUE(r.Close());
  auto closed =
      r.PagesFit(bg(), path, huge, [](int, const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrPageTooLarge));
}

TEST_F(RendererTest, WholePages) {
  Renderer& r = Start();
  std::string path = PDF("two.pdf", {quadrantPage(595, 842), quadrantPage(842, 595)});
  std::vector<Shot> shots;
  auto st = r.Pages(bg(), path, 150, false, [&](int, const raster::ImageView& v) {
    shots.push_back(Shot::Of(v));
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].width, 1240);   // 595 / 72 * 150 = 1239.6
  EXPECT_EQ(shots[0].height, 1754);  // 842 / 72 * 150 = 1754.2
  EXPECT_EQ(shots[1].width, 1754);   // not turned
  EXPECT_EQ(shots[1].height, 1240);
  EXPECT_GT(shots[1].Ink(100, 100), 250);
  EXPECT_EQ(shots[1].Ink(1700, 100), 0);

  int pid = r.EnginePid();
  std::string big = PDF("big.pdf", {blackPage(2000, 2000)});
  auto tooLarge =
      r.Pages(bg(), big, 300, true, [](int, const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(base::Is(tooLarge.error(), ErrPageTooLarge));
  EXPECT_EQ(tooLarge.error().Text(),
            "render: page exceeds the 40 Mpx limit: page 1 is 8333x8333 px at 300 dpi");
  EXPECT_EQ(r.EnginePid(), pid);

  auto badDPI =
      r.Pages(bg(), path, 0, false, [](int, const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(badDPI);
  EXPECT_EQ(badDPI.error().Text(), "render: bad dpi 0");
}

TEST_F(RendererTest, CallbackErrorsPassThroughAndLeaveTheEngineAlone) {
  Renderer& r = Start();
  int pid = r.EnginePid();
  std::string path =
      PDF("three.pdf", {blackPage(595, 842), blackPage(595, 842), blackPage(595, 842)});
  base::Error mine = base::NewError("sink: disk full");
  std::vector<int> seen;
  auto st = r.PagesFit(bg(), path, sheet(210, 297, 36), [&](int i, const raster::ImageView&) {
    seen.push_back(i);
    return i == 1 ? base::Fail(mine) : base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), mine);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(r.EnginePid(), pid);

  auto thrown = r.PagesFit(bg(), path, sheet(210, 297, 36), [&](int i, const raster::ImageView&) {
    if (i == 1) throw std::runtime_error("boom");
    return base::Ok();
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text(), "render: page 2: callback failed: boom");
  EXPECT_EQ(r.EnginePid(), pid);
  EXPECT_TRUE(r.PageCount(bg(), path));
  EXPECT_EQ(r.EnginePid(), pid);
}

// CPU time of a process so far, in clock ticks.
long cpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t paren = s.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(s.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && in >> field; ++i) {
    if (i == 12) utime = std::stol(field);
    if (i == 13) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(RendererTest, EngineDrawsTheNextPageWhileTheCallbackHoldsThisOne) {
  Renderer& r = Start();
  const int pid = r.EnginePid();
  std::string heavy;
  for (int i = 0; i < 300000; ++i) heavy += fmt::format("{} {} 2 2 re f\n", i % 590, i % 830);
  std::string path =
      PDF("two.pdf", {quadrantPage(595, 842), TestPage{595, 842, 0, heavy}, blackPage(595, 842)});
  bool busy = false;
  std::vector<Shot> shots;
  auto st = r.PagesFit(bg(), path, sheet(210, 297, 100), [&](int i, const raster::ImageView& v) {
    shots.push_back(Shot::Of(v));
    if (i == 0) {
      // An engine that waited for this callback to return would spend no
      // CPU time now.
      const long before = cpuTicks(pid);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!busy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy = cpuTicks(pid) >= before + 5;
      }
    }
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(busy);
  // Each page came out of the sheet it was drawn on.
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0].Ink(50, 50), 255);
  EXPECT_EQ(shots[0].Ink(shots[0].width - 50, shots[0].height - 50), 0);
  EXPECT_EQ(shots[2].Ink(50, 50), 255);
  EXPECT_EQ(shots[2].Ink(shots[2].width - 50, shots[2].height - 50), 255);
  EXPECT_EQ(r.EnginePid(), pid);
}

TEST_F(RendererTest, CallbackErrorComesBeforeAFaultOfTheNextPage) {
  // The second page cannot be found, which the renderer learns while the
  // first is with the callback; the callback's error is what counts.
  Renderer& r = Start();
  const int pid = r.EnginePid();
  std::string path = Write("missing-page.pdf", testing::MakeMissingPagePDF());
  base::Error mine = base::NewError("sink: disk full");
  std::vector<int> seen;
  auto st = r.PagesFit(bg(), path, sheet(210, 297, 36), [&](int i, const raster::ImageView&) {
    seen.push_back(i);
    return base::Fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), mine);
  EXPECT_EQ(seen, std::vector<int>{0});
  EXPECT_EQ(r.EnginePid(), pid);
}

// The mappings of the renderer's sheets in process pid (0: this one).
TEST_F(RendererTest, TrimKeepsTheEngineAndWaitsForNoOperation) {
  Renderer& r = Start();
  const int pid = r.EnginePid();
  std::string path = PDF("two.pdf", {quadrantPage(595, 842), quadrantPage(842, 595)});
  auto before = RenderAll(path, sheet(210, 297, 72));
  r.Trim();
  auto after = RenderAll(path, sheet(210, 297, 72));
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(before[0].pixels, after[0].pixels);
  EXPECT_EQ(before[1].pixels, after[1].pixels);
  EXPECT_EQ(r.EnginePid(), pid);

  // While an operation holds the renderer, Trim returns at once.
  std::atomic<bool> inside{false}, release{false};
  std::thread op([&] {
    auto st = r.PagesFit(bg(), path, sheet(210, 297, 72), [&](int, const raster::ImageView&) {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.Trim();
  release = true;
  op.join();
  EXPECT_EQ(r.EnginePid(), pid);

  ASSERT_TRUE(r.Close());
  r.Trim();  // closed: nothing to do
}

// Killed, or stopped as a service stop stops every process of the service
// (SIGTERM), the engine ends at once in the middle of a page; only that call
// fails.
TEST_F(RendererTest, EngineKilledMidRenderFailsThatCallOnly) {
  Renderer& r = Start();
  std::string slow = Write("slow.pdf", testing::MakeSlowPDF(8));
  for (auto [sig, name] : {std::pair{SIGKILL, "SIGKILL"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    auto shots = RenderAll(PDF("one.pdf", {quadrantPage(595, 842)}), sheet(210, 297, 72));
    int pid = r.EnginePid();
    ASSERT_GT(pid, 0);
    std::thread killer([pid, sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(pid, sig);
    });
    auto st = r.PagesFit(bg(), slow, sheet(210, 297, 150),
                         [](int, const raster::ImageView&) { return base::Ok(); });
    killer.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              std::string("render: pdfium failed: render engine exited: killed by ") + name);
    EXPECT_TRUE(processGone(pid));

    // The next operation runs on a fresh engine.
    shots = RenderAll(PDF("one.pdf", {quadrantPage(595, 842)}), sheet(210, 297, 72));
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_GT(shots[0].Ink(100, 100), 250);
    EXPECT_NE(r.EnginePid(), pid);
    EXPECT_GT(r.EnginePid(), 0);
  }
}

TEST_F(RendererTest, HungEngineIsKilledAfterTheTimeLimit) {
  Options opts;
  opts.callTimeout = std::chrono::seconds(1);
  Renderer& r = Start(opts);
  int pid = r.EnginePid();
  std::string slow = Write("slow.pdf", testing::MakeSlowPDF(8));
  auto n = r.PageFit(base::Context::Background(), slow, sheet(210, 297, 150), 0,
                     [](const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "render: pdfium failed: render engine gave no answer within 1s");
  EXPECT_TRUE(processGone(pid));

  auto count = r.PageCount(bg(), slow);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 1);
  EXPECT_NE(r.EnginePid(), pid);
}

TEST_F(RendererTest, EngineThatDiedWhileIdleIsReplacedSilently) {
  Renderer& r = Start();
  int pid = r.EnginePid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Let it die before the next operation looks.
  waitGone(pid, std::chrono::seconds(5));
  auto n = r.PageCount(bg(), PDF("one.pdf", {blackPage(595, 842)}));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_NE(r.EnginePid(), pid);
}

// A server killed mid-page takes its engine with it, also when the engine
// was started on a thread that has ended and another process still holds
// the server's end of its socket.
TEST_F(RendererTest, EngineEndsWhenTheServerDiesMidPage) {
  std::string slow = Write("slow.pdf", testing::MakeSlowPDF(8));
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "the socket held by another process" : "the socket closed with the server");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = "/proc/self/exe";
    std::string mode = "__orphan-parent";
    std::string holdArg = "hold";
    char* argv[] = {self.data(), mode.data(), slow.data(), hold ? holdArg.data() : nullptr,
                    nullptr};
    pid_t server = 0;
    ASSERT_EQ(posix_spawn(&server, self.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    int engine = 0, holder = 0;
    std::istringstream(line) >> engine >> holder;

    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the page
    // Drawing still: the end of the thread that started it did not end it.
    EXPECT_FALSE(engine <= 0 || processGone(engine));
    ::kill(server, SIGKILL);
    int status = 0;
    waitpid(server, &status, 0);
    ASSERT_GT(engine, 0);
    bool gone = waitGone(engine, std::chrono::seconds(10));
    if (!gone) ::kill(engine, SIGKILL);
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      waitGone(holder, std::chrono::seconds(5));
    }
    EXPECT_TRUE(gone) << "the engine outlived its server";
    if (hold) {
      EXPECT_GT(holder, 0);
    }
  }
}

TEST_F(RendererTest, ClosedRenderer) {
  Renderer& r = Start();
  int pid = r.EnginePid();
  std::string path = PDF("one.pdf", {blackPage(595, 842)});
  ASSERT_TRUE(r.Close());
  EXPECT_EQ(r.EnginePid(), 0);
  EXPECT_TRUE(processGone(pid));
  const std::string closed = "render: renderer is closed";
  auto n = r.PageCount(bg(), path);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), closed);
  auto pf = r.PageFit(base::Context::Background(), path, sheet(210, 297, 72), 0,
                      [](const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(pf);
  EXPECT_EQ(pf.error().Text(), closed);
  auto st = r.PagesFit(bg(), path, sheet(210, 297, 72),
                       [](int, const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), closed);
  auto pages =
      r.Pages(bg(), path, 72, false, [](int, const raster::ImageView&) { return base::Ok(); });
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Text(), closed);
  EXPECT_TRUE(r.Close());
}

// Close does not wait for a callback (the renderer is not held there); the
// operation part way through its document hands on the page the engine had
// drawn already and then fails.
TEST_F(RendererTest, CloseEndsAnOperationPartWay) {
  Renderer& r = Start();
  std::string path =
      PDF("three.pdf", {blackPage(595, 842), blackPage(595, 842), blackPage(595, 842)});
  std::vector<int> seen;
  base::Status closed = base::Fail(base::NewError("not closed"));
  auto st = r.PagesFit(bg(), path, sheet(210, 297, 36), [&](int i, const raster::ImageView&) {
    seen.push_back(i);
    if (i == 0) closed = r.Close();
    return base::Ok();
  });
  EXPECT_TRUE(closed) << closed.error().Text();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "render: renderer is closed");
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(r.EnginePid(), 0);
}

// Many callers at once, more than the engine keeps documents open: each
// gets the pages of its own document, whose place in the engine another
// may have taken between its pages.
TEST_F(RendererTest, ManyCallersTakeTurnsAndEachGetsItsOwnPages) {
  Renderer& r = Start();
  const int pid = r.EnginePid();
  constexpr int kCallers = 8;
  std::vector<std::string> paths;
  for (int t = 0; t < kCallers; ++t) {
    // Caller t's document: t + 2 pages, black where i + t is odd.
    std::vector<TestPage> pages;
    for (int i = 0; i < t + 2; ++i)
      pages.push_back((i + t) % 2 ? blackPage(595, 842) : quadrantPage(595, 842));
    paths.push_back(PDF(fmt::format("doc{}.pdf", t), pages));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        int seen = 0;
        auto st =
            r.PagesFit(bg(), paths[t], sheet(210, 297, 36), [&](int i, const raster::ImageView& v) {
              ++seen;
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              Shot shot = Shot::Of(v);
              const int want = (i + t) % 2 ? 0 : 255;
              if (shot.Ink(shot.width - 10, shot.height - 10) != 255 - want) ++failures;
              return base::Ok();
            });
        if (!st || seen != t + 2) ++failures;
        auto n = r.PageCount(bg(), paths[(t + k) % kCallers]);
        if (!n || *n != (t + k) % kCallers + 2) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(r.EnginePid(), pid);
}

TEST_F(RendererTest, StartFailures) {
  auto missing =
      Renderer::New(base::Context::Background(), Options{.executable = dir_ + "/no-such-engine"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("render: start pdfium: "));

  // A program that is not an engine exits without saying hello.
  auto notEngine = Renderer::New(base::Context::Background(), Options{.executable = "/bin/true"});
  ASSERT_FALSE(notEngine);
  EXPECT_EQ(notEngine.error().Text(), "render: start pdfium: render engine exited: exit status 0");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto canceled = Renderer::New(ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));
  EXPECT_EQ(canceled.error().Text(), "render: start pdfium: context canceled");
}

TEST_F(RendererTest, EngineKeepsNothingOfTheServer) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  Options opts;
  opts.memoryLimit = 768ull << 20;
  Renderer& r = Start(opts);
  int pid = r.EnginePid();
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(e.path().filename().string()));
  ::close(stray);
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));

#if !defined(__SANITIZE_ADDRESS__)
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max address space", 0) != 0) continue;
    found = true;
    std::istringstream fields(line.substr(std::string("Max address space").size()));
    std::string soft;
    fields >> soft;
    EXPECT_EQ(soft, std::to_string(768ull << 20));
  }
  EXPECT_TRUE(found);
#endif
}

TEST_F(RendererTest, RunawayAllocationInTheEngineStaysThere) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the engine's memory limit is not applied under AddressSanitizer";
#endif
  Options opts;
  opts.memoryLimit = 320ull << 20;
  Renderer& r = Start(opts);
  // An embedded font that inflates to 512 MiB, beyond the engine's limit.
  std::string bomb = Write("bomb.pdf", testing::MakeFontBombPDF(512ull << 20));
  auto st = r.PagesFit(bg(), bomb, sheet(210, 297, 72),
                       [](int, const raster::ImageView&) { return base::Ok(); });
  // MuPDF gives up on the font and draws with a substitute, or the page
  // fails; either way the renderer serves the next document.
  if (!st) {
    EXPECT_THAT(st.error().Text(), StartsWith("render: ")) << st.error().Text();
  }
  auto shots = RenderAll(PDF("one.pdf", {quadrantPage(595, 842)}), sheet(210, 297, 72));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_GT(shots[0].Ink(100, 100), 250);
  if (st) {
    // The same engine ran both documents: its peak stayed under the limit.
    std::ifstream status("/proc/" + std::to_string(r.EnginePid()) + "/status");
    std::string line;
    uint64_t peakKiB = 0;
    while (std::getline(status, line))
      if (line.rfind("VmPeak:", 0) == 0) peakKiB = std::stoull(line.substr(7));
    EXPECT_GT(peakKiB, 0u);
    EXPECT_LE(peakKiB << 10, opts.memoryLimit);
  }
}

}  // namespace
}  // namespace tarnwick::render
