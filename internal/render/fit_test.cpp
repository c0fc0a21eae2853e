/*
 * Checks the sheet arithmetic that comes before any drawing: whether a sheet is accepted, its size
 * in pixels, and where a page lands on it. The tests run tables of cases through Check, Size and
 * Place, tracing each case so that a failure names its row. No document is opened and nothing is
 * drawn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/render/placement.h"
#include "internal/render/render.h"

namespace tarnwick::render {
namespace {

// Pages stays unset, so Describe prints it as <nil> in the messages expected below.
Fit sheet(double w, double h, int dpi, bool gray = false) {
  Fit f;
  f.WidthMM = w;
  f.HeightMM = h;
  f.DPI = dpi;
  f.Gray = gray;
  return f;
}

TEST(FitTest, SizeRoundsHalvesAwayFromZero) {
  struct Case {
    double w, h;
    int dpi;
    int wantW, wantH;
  } cases[] = {
      {210, 297, 300, 2480, 3508},     // A4
      {210, 297, 72, 595, 842},        // 595.28 x 841.89
      {25.4, 25.4, 1, 1, 1},           // exactly one pixel
      {12.7, 12.7, 3, 2, 2},           // 1.5 rounds up
      {12.7, 12.7, 1, 1, 1},           // 0.5 rounds up
      {215.9, 279.4, 600, 5100, 6600}  // Letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.dpi);
    Fit f = sheet(c.w, c.h, c.dpi);
    // Check goes first because Size clamps a sheet that Check would refuse instead of reporting
    // it.
    EXPECT_TRUE(f.Check());
    auto [w, h] = f.Size();
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
  }
}

TEST(FitTest, CheckRefusesBadAndOversizedSheets) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Fit fit;
    // Left empty, as in the NaN case, the message is not compared; the refusal and its kind still
    // are.
    std::string text;
    bool tooLarge;
  } cases[] = {
      {sheet(210, 297, 0),
       "render: bad sheet {WidthMM:210 HeightMM:297 DPI:0 Gray:false Pages:<nil>}", false},
      {sheet(0, 297, 300, true),
       "render: bad sheet {WidthMM:0 HeightMM:297 DPI:300 Gray:true Pages:<nil>}", false},
      {sheet(210, -1, 300),
       "render: bad sheet {WidthMM:210 HeightMM:-1 DPI:300 Gray:false Pages:<nil>}", false},
      {sheet(nan, 297, 300), "", false},
      {sheet(600, 600, 300), "render: page exceeds the 40 Mpx limit: 7087x7087 px sheet", true},
      // One side beyond 65,535 pixels although the area is small.
      {sheet(5600, 10, 300), "render: page exceeds the 40 Mpx limit: 66142x118 px sheet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fit.Describe());
    auto st = c.fit.Check();
    // The error is read below, so an accepted sheet ends the test here.
    ASSERT_FALSE(st);
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    EXPECT_EQ(base::Is(st.error(), ErrPageTooLarge), c.tooLarge);
  }
  Fit withPages = sheet(210, 297, 0);
  withPages.Pages = [](int) { return true; };
  EXPECT_EQ(withPages.Check().error().Text(),
            "render: bad sheet {WidthMM:210 HeightMM:297 DPI:0 Gray:false Pages:<func>}");
}

TEST(FitTest, CheckAcceptsTheLargestSheets) {
  // 40,000,000 pixels exactly: 6324.55 px square is just inside.
  double side = std::sqrt(40'000'000.0) / 300 * 25.4;
  // The areas are about 39,992,000 and 40,008,000 pixels, far enough from the limit that
  // floating-point rounding cannot decide the result.
  EXPECT_TRUE((sheet(side * 0.9999, side * 0.9999, 300).Check()));
  EXPECT_FALSE((sheet(side * 1.0001, side * 1.0001, 300).Check()));
}

TEST(PlaceTest, FitsRotatesAndCentres) {
  struct Case {
    const char* name;
    int W, H;
    double u, v;
    int dpi;
    // In the order rotate, x0, y0, sx, sy. A4 on A4 is 3507 rows high, not 3508: the page is
    // 2480.32 pixels wide, so both sides shrink by 2480/2480.32, and 3507.87 becomes 3507.43.
    // Offsets are halved as integers, so an odd spare pixel falls to the right or below: (595 -
    // 300) / 2 is 147.
    Placement want;
  } cases[] = {
      {"A4 on A4", 2480, 3508, 595.276, 841.89, 300, {false, 0, 0, 2480, 3507}},
      {"landscape A4 on portrait A4", 2480, 3508, 842, 595, 300, {true, 0, 0, 2479, 3508}},
      {"portrait page on landscape sheet", 3508, 2480, 595, 842, 300, {true, 0, 0, 3508, 2479}},
      {"A6 keeps its size, centred",
       2480,
       3508,
       297.638,
       419.528,
       300,
       {false, 620, 880, 1240, 1748}},
      {"square page never rotated", 595, 842, 300, 300, 72, {false, 147, 271, 300, 300}},
      {"square sheet never rotated", 600, 600, 842, 595, 72, {false, 0, 88, 600, 424}},
      {"landscape strip rotated", 595, 842, 200, 100, 72, {true, 247, 321, 100, 200}},
      {"A3 shrunk onto A4", 595, 842, 842, 1191, 72, {false, 0, 0, 595, 842}},
      {"tiny page at least a pixel", 100, 100, 0.001, 0.001, 72, {false, 49, 49, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Place(c.W, c.H, c.u, c.v, c.dpi);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->rotate, c.want.rotate);
    EXPECT_EQ(p->x0, c.want.x0);
    EXPECT_EQ(p->y0, c.want.y0);
    EXPECT_EQ(p->sx, c.want.sx);
    EXPECT_EQ(p->sy, c.want.sy);
  }
}

// Zero, negative and NaN sides fail the test for being greater than 0; infinity passes that one
// and is caught by isfinite.
TEST(PlaceTest, PageWithoutSize) {
  EXPECT_FALSE(Place(100, 100, 0, 100, 72).has_value());
  EXPECT_FALSE(Place(100, 100, 100, -5, 72).has_value());
  EXPECT_FALSE(Place(100, 100, std::numeric_limits<double>::quiet_NaN(), 100, 72).has_value());
  EXPECT_FALSE(Place(100, 100, std::numeric_limits<double>::infinity(), 100, 72).has_value());
}

}  // namespace
}  // namespace tarnwick::render
