#include "internal/convert/jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/convert/convert.h"
#include "internal/convert/testdata.h"

namespace tarnwick::convert {
namespace {

using raster::Image;
using raster::PixelFormat;

class JPEGTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { testing::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(JPEGTest, DecodesToTheAskedFormat) {
  const std::string path = dir_ + "/1.in";
  testing::WriteFile(path, testing::MakeJPEG(64, 48, false));
  for (PixelFormat f : {PixelFormat::kRGB, PixelFormat::kGray}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto img = decodeJPEG(path, f);
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->width(), 64);
    EXPECT_EQ(img->height(), 48);
    EXPECT_EQ(img->format(), f);
    // The black mark at the top left, a light background elsewhere.
    EXPECT_LT(img->Row(8)[10 * Channels(f)], 40);
    EXPECT_GT(img->Row(40)[60 * Channels(f)], 150);
  }
}

TEST_F(JPEGTest, RefusesHugeImagesBeforeDecoding) {
  // 8000 x 6000 = 48,000,000 pixels: above the page limit.
  const std::string path = dir_ + "/1.in";
  testing::WriteFile(path, testing::MakeJPEG(8000, 6000, true));
  auto img = decodeJPEG(path, PixelFormat::kGray);
  ASSERT_FALSE(img);
  EXPECT_TRUE(base::Is(img.error(), ErrPageTooLarge));
  EXPECT_EQ(img.error().Text(), "render: page exceeds the 40 Mpx limit: JPEG is 8000x6000");
}

TEST_F(JPEGTest, BrokenFilesAreDecoderErrors) {
  struct Case {
    std::string name;
    std::string data;
  };
  std::string good = testing::MakeJPEG(32, 32, false);
  const Case cases[] = {
      {"text", "this is not a picture"},
      {"empty", ""},
      {"header only", good.substr(0, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    testing::WriteFile(path, c.data);
    auto img = decodeJPEG(path, PixelFormat::kRGB);
    ASSERT_FALSE(img);
    EXPECT_THAT(img.error().Text(), ::testing::StartsWith("convert: jpeg: "));
    EXPECT_TRUE(base::Is(img.error(), ErrUnsupportedFormat));
  }
  auto missing = decodeJPEG(dir_ + "/none", PixelFormat::kRGB);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(OnWhiteTest, ComposesPremultipliedOntoWhite) {
  Image img(3, 1, PixelFormat::kRGBA);
  const uint8_t px[] = {0,   0,  0,  0,     // transparent
                        100, 50, 0,  128,   // half-transparent, premultiplied
                        10,  20, 30, 255};  // opaque
  std::memcpy(img.data(), px, sizeof px);
  onWhite(img);
  EXPECT_THAT(std::vector<uint8_t>(img.data(), img.data() + 12),
              ::testing::ElementsAre(255, 255, 255, 255, 227, 177, 127, 255, 10, 20, 30, 255));

  Image gray(2, 1, PixelFormat::kGray);
  gray.data()[0] = 0;
  gray.data()[1] = 17;
  onWhite(gray);
  EXPECT_EQ(gray.data()[0], 0);
  EXPECT_EQ(gray.data()[1], 17);
}

TEST(JPEGWriterTest, OnePageColourOrGrey) {
  Image img(40, 30, PixelFormat::kRGB);
  for (size_t i = 0; i < img.stride() * 30; i += 3) {
    img.data()[i] = 200;
    img.data()[i + 1] = 30;
    img.data()[i + 2] = 30;
  }
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray ? "grey" : "colour");
    base::io::StringWriter out;
    jpegWriter w(out);
    raster::PageHeader h{.W = 40, .H = 30, .DPI = 300, .Gray = gray};
    ASSERT_TRUE(w.WritePage(h, img.View()));
    auto second = w.WritePage(h, img.View());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "convert: JPEG output takes one page");
    ASSERT_TRUE(w.Close());

    testing::DecodedJPEG d;
    ASSERT_TRUE(testing::DecodeJPEG(out.str(), d));
    EXPECT_EQ(d.width, 40);
    EXPECT_EQ(d.height, 30);
    EXPECT_EQ(d.components, gray ? 1 : 3);
    const uint8_t* p = &d.pixels[(15 * 40 + 20) * d.components];
    if (gray) {
      // BT.601 luma of (200, 30, 30).
      EXPECT_NEAR(p[0], 0.299 * 200 + 0.587 * 30 + 0.114 * 30, 3);
    } else {
      EXPECT_NEAR(p[0], 200, 4);
      EXPECT_NEAR(p[1], 30, 4);
    }
  }
}

}  // namespace
}  // namespace tarnwick::convert
