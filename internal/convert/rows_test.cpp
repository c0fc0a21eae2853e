#include "internal/convert/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tarnwick::convert {
namespace {

using raster::Image;
using raster::PixelFormat;

Image filled(int w, int h, PixelFormat f, uint8_t v) {
  Image img(w, h, f);
  std::memset(img.data(), v, img.stride() * static_cast<size_t>(h));
  return img;
}

TEST(FitBoxTest, Examples) {
  struct Case {
    int iw, ih, pw, ph;
    Box want;
  };
  const Case cases[] = {
      // A landscape photo on a portrait A4 sheet at 300 dpi: turned, scaled by
      // 2480 / 3000, centred vertically.
      {4000, 3000, 2480, 3508, {0, 100, 2480, 3307, true}},
      // A small square image is enlarged to the sheet's width.
      {100, 100, 2480, 3508, {0, 514, 2480, 2480, false}},
      // Same orientation: no turn, shrunk to the height.
      {1000, 2000, 2480, 3508, {363, 0, 1754, 3508, false}},
      // A square sheet never turns the image.
      {300, 100, 600, 600, {0, 200, 600, 200, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.iw << "x" << c.ih << " on " << c.pw << "x" << c.ph);
    Box b = fitBox(c.iw, c.ih, c.pw, c.ph);
    EXPECT_EQ(b.rotate, c.want.rotate);
    EXPECT_EQ(b.x0, c.want.x0);
    EXPECT_EQ(b.y0, c.want.y0);
    EXPECT_EQ(b.w, c.want.w);
    EXPECT_EQ(b.h, c.want.h);
  }
}

TEST(ScaleRowsTest, HalvingAveragesPixelPairs) {
  // Columns alternate 0 and 200, rows alternate too (+ 40): a 2:1 reduction
  // samples half way between each pair in both directions.
  Image src(8, 6, PixelFormat::kRGB);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      for (int c = 0; c < 3; ++c)
        src.Row(y)[x * 3 + c] = static_cast<uint8_t>((x % 2) * 200 + (y % 2) * 40 + c);
  auto rows = ScaleRows(src.View(), 4, 3);
  ASSERT_EQ(rows->W, 4);
  ASSERT_EQ(rows->H, 3);
  for (int y = 0; y < 3; ++y) {
    const uint8_t* r = rows->Row(y);
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(r[x * 3 + c], 120 + c) << x << "," << y;
  }
}

TEST(ScaleRowsTest, UniformStaysUniformBothWays) {
  for (auto [w, h] : {std::pair{37, 11}, std::pair{3, 200}, std::pair{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Image src = filled(17, 23, PixelFormat::kGray, 77);
    auto rows = ScaleRows(src.View(), w, h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* r = rows->Row(y);
      for (int x = 0; x < w; ++x) ASSERT_EQ(r[x], 77);
    }
  }
}

TEST(ScaleRowsTest, NonSquareShrinksOnlyOneAxis) {
  // A vertical stripe survives a change of height only.
  Image src = filled(10, 20, PixelFormat::kGray, 255);
  for (int y = 0; y < 20; ++y) src.Row(y)[4] = src.Row(y)[5] = 0;
  auto rows = ScaleRows(src.View(), 10, 10);
  for (int y = 0; y < 10; ++y) {
    const uint8_t* r = rows->Row(y);
    EXPECT_EQ(r[4], 0);
    EXPECT_EQ(r[5], 0);
    EXPECT_EQ(r[0], 255);
    EXPECT_EQ(r[9], 255);
  }
}

TEST(ResampleRowsTest, QuarterTurnPutsTopEdgeOnTheRight) {
  // A 6x4 landscape image whose top row is black, drawn onto a 4x6 page
  // (portrait) without scaling: the top row lands in the rightmost column.
  Image src = filled(6, 4, PixelFormat::kGray, 200);
  for (int x = 0; x < 6; ++x) src.Row(0)[x] = 0;
  src.Row(3)[0] = 100;  // bottom-left corner: lands top-left
  Box b = fitBox(6, 4, 4, 6);
  ASSERT_TRUE(b.rotate);
  ResampleRows rows(src.View(), 4, 6, b);
  for (int y = 0; y < 6; ++y) {
    const uint8_t* r = rows.Row(y);
    EXPECT_EQ(r[3], 0) << y;
    EXPECT_EQ(r[1], 200) << y;
  }
  EXPECT_EQ(rows.Row(0)[0], 100);
}

TEST(ResampleRowsTest, OutsideTheBoxIsWhite) {
  Image src = filled(10, 10, PixelFormat::kRGB, 0);
  ResampleRows rows(src.View(), 30, 50, fitBox(10, 10, 30, 50));
  // The square box is 30x30 at y 10..39.
  for (int y : {0, 9, 40, 49}) {
    const uint8_t* r = rows.Row(y);
    for (int i = 0; i < 90; ++i) ASSERT_EQ(r[i], 255) << y;
  }
  for (int y : {10, 25, 39}) {
    const uint8_t* r = rows.Row(y);
    for (int i = 0; i < 90; ++i) ASSERT_EQ(r[i], 0) << y;
  }
}

TEST(MirrorRowsTest, Flips) {
  Image src(3, 2, PixelFormat::kRGB);
  for (int i = 0; i < 18; ++i) src.data()[i] = static_cast<uint8_t>(i);
  struct Case {
    bool x, y;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {false, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {true, false, {6, 7, 8, 3, 4, 5, 0, 1, 2, 15, 16, 17, 12, 13, 14, 9, 10, 11}},
      {false, true, {9, 10, 11, 12, 13, 14, 15, 16, 17, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {true, true, {15, 16, 17, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x " << c.x << " y " << c.y);
    ViewRows in(src.View());
    MirrorRows m(in, c.x, c.y);
    Image got = materialise(m);
    EXPECT_THAT(std::vector<uint8_t>(got.data(), got.data() + 18),
                ::testing::ElementsAreArray(c.want));
  }
}

// The rows of an image in memory, with a count of the deepest row asked for.
class CountedRows final : public Rows {
 public:
  explicit CountedRows(const raster::ImageView& v) : Rows(v.width, v.height, v.format), v_(v) {}
  const uint8_t* Row(int y) override {
    deepest = std::max(deepest, y);
    return v_.Row(y);
  }
  int deepest = -1;

 private:
  raster::ImageView v_;
};

// A page drawn in colour bands whose pixels are grey was held whole to learn
// it (26 MB for an A4 sheet at 300 dpi); the look-ahead keeps at most its
// limit and then lets the page go as colour. A page that ends within the
// limit is still told grey, and one with colour is found at its first row
// of colour.
TEST(ColourLookaheadTest, HoldsNoMoreThanItsLimit) {
  struct Case {
    const char* name;
    int w, h;
    int colourRow;  // -1: none
    bool colourless;
    int deepest;  // the deepest row read ahead
  };
  const int a4Rows = static_cast<int>(kColourLookahead / (2480 * 3));
  const Case cases[] = {
      {"grey A4 sheet", 2480, 3508, -1, false, a4Rows - 1},
      {"grey sheet within the limit", 600, 800, -1, true, 799},
      {"colour from row 100", 2480, 3508, 100, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image page = filled(c.w, c.h, PixelFormat::kRGB, 0x80);
    if (c.colourRow >= 0) page.Row(c.colourRow)[7] = 0x20;
    CountedRows in(page.View());
    ColourLookahead ahead(in);
    EXPECT_EQ(ahead.colourless(), c.colourless);
    EXPECT_EQ(in.deepest, c.deepest);
    // Every row reads as the page's, from the copies or from the page.
    for (int y : {0, c.deepest, c.deepest + 1, c.h - 1}) {
      if (y >= c.h) continue;
      SCOPED_TRACE(y);
      EXPECT_EQ(std::memcmp(ahead.Row(y), page.Row(y), page.stride()), 0);
    }
  }
}

}  // namespace
}  // namespace tarnwick::convert
