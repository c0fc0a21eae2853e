/*
 * Exercises JPEG input and output end to end: each decode test writes a file into a fresh
 * directory, calls decodeJPEG or pages on its path, and checks either pixels or the error's
 * identity and text. Inputs that an ordinary encoder call would not give are built here, one
 * marker by marker and one through libjpeg with chosen ink forms. Pixel checks on JPEG data allow
 * a margin because the coding is lossy, while onWhite is integer arithmetic and is compared
 * exactly.
 */
#include "internal/convert/jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

// After cstdio: it uses FILE.
#include <jpeglib.h>

#include "internal/convert/convert.h"
#include "internal/convert/pages.h"
#include "internal/convert/test_data.h"

namespace tarnwick::convert {
namespace {

using raster::Image;
using raster::PixelFormat;

// A progressive grey JPEG of w x h pixels written marker by marker: its
// frame, tables, then `scans` first DC scans, each without any data. It
// decodes to mid grey, one pass over the whole image per scan.
std::string manyScanJPEG(int w, int h, int scans) {
  // JPEG stores two-byte fields high byte first, so a side of 256 is written as 01 00.
  auto be16 = [](std::string& s, int v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
  };
  std::string s = "\xFF\xD8";
  s += "\xFF\xDB";  // quantisation table 0: all ones
  // A segment's length counts its own two bytes but not the marker: 2 + 1 for the table number +
  // 64 values = 67.
  be16(s, 67);
  s += '\0';
  s += std::string(64, '\x01');
  s += "\xFF\xC2";  // progressive frame, 8 bits, one component
  // 2 for the length, 1 for the precision, 2 + 2 for the sides, 1 for the component count and 3
  // for the one component make 11.
  be16(s, 11);
  s += '\x08';
  // The frame header holds the height before the width.
  be16(s, h);
  be16(s, w);
  // The explicit length keeps the last byte, a zero, which would otherwise end the literal.
  s += std::string("\x01\x01\x11\x00", 4);
  s += "\xFF\xC4";  // the usual luminance DC table as table 0
  // The number of codes of each length from 1 to 16 bits. They add up to 12, which must match both
  // the 12 in the segment length and the 12 symbols appended below.
  const uint8_t counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  be16(s, 2 + 1 + 16 + 12);
  s += '\0';
  s.append(reinterpret_cast<const char*>(counts), 16);
  for (int v = 0; v < 12; ++v) s += static_cast<char>(v);
  for (int i = 0; i < scans; ++i)  // DC first scan: Ss 0, Se 0, Ah 0, Al 0
    s += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);
  s += "\xFF\xD9";
  return s;
}

// A 4-colour JPEG of a white field with a red square (top left) and a black
// one (bottom right), written with libjpeg. Adobe's form stores the inks
// inverted and carries Adobe's marker (which says YCCK when transformed);
// the plain form stores the inks themselves without the marker.
enum class Inks { kAdobeCMYK, kAdobeYCCK, kPlainCMYK };
std::string cmykJPEG(int w, int h, Inks kind) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t ink[4] = {0, 0, 0, 0};                      // white
      if (x < w / 2 && y < h / 2) ink[1] = ink[2] = 255;  // red: magenta and yellow
      if (x >= w / 2 && y >= h / 2) ink[3] = 255;         // black
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // Adobe's form stores 255 - ink: red's inks 0, 255, 255, 0 become 255, 0, 0, 255, from which
      // cmyk_row gets r = 255 and g = b = 0.
      for (int c = 0; c < 4; ++c) p[c] = kind == Inks::kPlainCMYK ? ink[c] : 255 - ink[c];
    }
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, kind == Inks::kAdobeYCCK ? JCS_YCCK : JCS_CMYK);
  // This must follow jpeg_set_colorspace, which turns the marker on for CMYK and YCCK. The decoder
  // chooses between inverted and plain inks by this marker alone.
  if (kind == Inks::kPlainCMYK) c.write_Adobe_marker = FALSE;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &px[static_cast<size_t>(c.next_scanline) * w * 4];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The buffer and size are final only after jpeg_finish_compress. Destroying the compressor does
  // not free the buffer, so it is copied and then freed here.
  std::string data(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return data;
}

// Gives each test its own directory, removed afterwards, because the decoder takes a path and not
// bytes.
class JPEGTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { testing::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(JPEGTest, DecodesToTheAskedFormat) {
  const std::string path = dir_ + "/1.in";
  testing::WriteFile(path, testing::MakeJPEG(64, 48, false));
  // Channels(f) turns a column into a byte offset, so the same checks serve both formats: column
  // 10 is byte 30 in RGB and byte 10 in grey.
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
  // The dest callback refuses on the header's size, before it makes an image. This error does not
  // pass through jpegError, so its text starts with the renderer's message.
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
  // A missing file fails at the open, before the decoder runs, so its error keeps its own
  // identity.
  auto missing = decodeJPEG(dir_ + "/none", PixelFormat::kRGB);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST_F(JPEGTest, ProgressiveFileOfTooManyScansIsRefused) {
  const std::string few = dir_ + "/few.jpg", many = dir_ + "/many.jpg";
  // The limit itself is allowed: on_progress refuses only a scan number above max_scans, so 500
  // scans decode and 501 do not.
  testing::WriteFile(few, manyScanJPEG(256, 256, kMaxJPEGScans));
  testing::WriteFile(many, manyScanJPEG(256, 256, kMaxJPEGScans + 1));

  auto img = decodeJPEG(few, PixelFormat::kGray);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->width(), 256);
  // Scans without data leave every coefficient zero, which JPEG's level shift turns into 128.
  EXPECT_NEAR(img->Row(100)[100], 128, 2);

  auto refused = decodeJPEG(many, PixelFormat::kRGB);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrUnsupportedFormat)) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(),
            fmt::format("convert: jpeg: progressive JPEG has more than {} scans", kMaxJPEGScans));
}

TEST_F(JPEGTest, DecodeStopsWhenAskedBetweenScans) {
  const std::string path = dir_ + "/scans.jpg";
  testing::WriteFile(path, manyScanJPEG(256, 256, 400));
  int asked = 0;
  // A side of 256 pixels is 32 rows of blocks, and the question is asked about once for each, so
  // the fiftieth falls in the second of the 400 scans.
  auto img = decodeJPEG(path, PixelFormat::kGray, [&]() -> base::Status {
    if (++asked < 50) return base::Ok();
    return base::Fail(base::ErrCanceled);
  });
  ASSERT_FALSE(img);
  // Compared directly rather than with base::Is: the stop's error must come back unwrapped.
  EXPECT_EQ(img.error(), base::ErrCanceled);
  // Stopped in the middle: it was asked no further.
  EXPECT_EQ(asked, 50);
}

TEST_F(JPEGTest, PageProductionEndsADecodeOnCancelOrTimeLimit) {
  const std::string path = dir_ + "/scans.jpg";
  testing::WriteFile(path, manyScanJPEG(256, 256, 400));
  source s;
  s.path = path;
  s.format = "image/jpeg";
  s.dpi = 100;
  s.media = model::Media{"iso_a4_210x297mm", 210, 297};
  auto sink = [](Rows&, int) { return base::Ok(); };

  {
    SCOPED_TRACE("cancelled");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before pages starts, so the first question the decoder asks ends it.
    cancel();
    s.ctx = ctx;
    auto st = pages(s, false, sink);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
  }
  {
    SCOPED_TRACE("out of time");
    // A fresh context is needed: stop looks at the context before the deadline, and the cancelled
    // one would hide the time limit.
    s.ctx = base::Context::Background();
    // With no time allowed the deadline is the starting moment, and stop compares with >=, so even
    // an unmoved clock counts as late.
    s.jpegLimit = base::Duration::zero();
    auto st = pages(s, false, sink);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "convert: jpeg: decoding takes longer than 0s");
    EXPECT_TRUE(base::Is(st.error(), ErrUnsupportedFormat));
  }
}

TEST_F(JPEGTest, FourColourFilesDecodeToRGB) {
  struct Case {
    const char* name;
    Inks kind;
  } cases[] = {
      {"Adobe CMYK", Inks::kAdobeCMYK},
      {"Adobe YCCK", Inks::kAdobeYCCK},
      {"plain CMYK", Inks::kPlainCMYK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/cmyk.jpg";
    testing::WriteFile(path, cmykJPEG(64, 64, c.kind));
    auto img = decodeJPEG(path, PixelFormat::kRGB);
    ASSERT_TRUE(img) << img.error().Text();
    ASSERT_EQ(img->format(), PixelFormat::kRGB);
    // The three points are the middles of their squares, 16 pixels from the colour edge at 32,
    // where compression would blur the values.
    auto at = [&](int x, int y) { return img->Row(y) + x * 3; };
    const uint8_t* red = at(16, 16);
    const uint8_t* white = at(48, 16);
    const uint8_t* black = at(48, 48);
    EXPECT_GT(red[0], 230);
    EXPECT_LT(red[1], 25);
    EXPECT_LT(red[2], 25);
    for (int i = 0; i < 3; ++i) {
      EXPECT_GT(white[i], 230) << i;
      EXPECT_LT(black[i], 25) << i;
    }
    // Grey from four-colour files is computed in cmyk_row, not by libjpeg, so it needs a check of
    // its own. Pure red comes to 76.
    auto gray = decodeJPEG(path, PixelFormat::kGray);
    ASSERT_TRUE(gray) << gray.error().Text();
    EXPECT_NEAR(gray->Row(16)[16], 0.299 * 255, 8);  // red's luma
    EXPECT_GT(gray->Row(16)[48], 230);
  }
}

TEST(OnWhiteTest, ComposesPremultipliedOntoWhite) {
  Image img(3, 1, PixelFormat::kRGBA);
  const uint8_t px[] = {0,   0,  0,  0,     // transparent
                        100, 50, 0,  128,   // half-transparent, premultiplied
                        10,  20, 30, 255};  // opaque
  std::memcpy(img.data(), px, sizeof px);
  onWhite(img);
  // Each colour gains 255 - alpha: for alpha 128 that is 127, so 100, 50, 0 become 227, 177, 127.
  // Alpha ends at 255 throughout.
  EXPECT_THAT(std::vector<uint8_t>(img.data(), img.data() + 12),
              ::testing::ElementsAre(255, 255, 255, 255, 227, 177, 127, 255, 10, 20, 30, 255));

  // Images without alpha must pass through untouched.
  Image gray(2, 1, PixelFormat::kGray);
  gray.data()[0] = 0;
  gray.data()[1] = 17;
  onWhite(gray);
  EXPECT_EQ(gray.data()[0], 0);
  EXPECT_EQ(gray.data()[1], 17);
}

TEST(JPEGWriterTest, OnePageColourOrGrey) {
  Image img(40, 30, PixelFormat::kRGB);
  // Runs straight through all 30 rows in steps of three bytes, which relies on the stride being a
  // multiple of three.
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
    // The first call marks the writer as used, so a second page is refused before anything more is
    // written.
    auto second = w.WritePage(h, img.View());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "convert: JPEG output takes one page");
    ASSERT_TRUE(w.Close());

    testing::DecodedJPEG d;
    ASSERT_TRUE(testing::DecodeJPEG(out.str(), d));
    EXPECT_EQ(d.width, 40);
    EXPECT_EQ(d.height, 30);
    EXPECT_EQ(d.components, gray ? 1 : 3);
    // The pixel at column 20, row 15, the middle of the picture. The field is one flat colour, so
    // the encoder's halved colour resolution does not disturb it.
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
