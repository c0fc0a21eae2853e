#include "internal/raster/line_coding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/raster/page_header.h"
#include "internal/raster/test_util.h"

namespace tarnwick::raster {
namespace {

using testutil::TrickleReader;

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& line, int bpp) {
  std::vector<uint8_t> out(line.size() + line.size() / static_cast<size_t>(bpp) + 1);
  out.resize(encodeLine(line, bpp, out.data()));
  return out;
}

base::Result<std::vector<uint8_t>> decode(const std::vector<uint8_t>& codes, size_t len, int bpp,
                                          size_t chunk = 1 << 20) {
  std::string_view in(reinterpret_cast<const char*>(codes.data()), codes.size());
  TrickleReader tr(in, chunk);
  BufferedReader br(tr);
  std::vector<uint8_t> line(len, 0xAA);
  TW_RETURN_IF_ERROR(decodeLine(br, line, bpp));
  // The decoder stops exactly at the end of the line.
  auto rest = br.Peek(1);
  if (!rest.empty()) return base::Fail(base::NewError("decoder left bytes unread"));
  return line;
}

TEST(EncodeLine, Examples) {
  const uint8_t A = 'A', B = 'B';
  struct Case {
    const char* name;
    std::vector<uint8_t> line;
    std::vector<uint8_t> want;
  } cases[] = {
      {"one pixel", {A}, bytes({0x00, A})},
      {"two differ", {A, B}, bytes({0xFF, A, B})},
      {"run after single", {A, B, B}, bytes({0x00, A, 0x01, B})},
      {"128 equal", std::vector<uint8_t>(128, A), bytes({0x7F, A})},
      {"129 equal", std::vector<uint8_t>(129, A), bytes({0x7F, A, 0x00, A})},
      {"256 equal", std::vector<uint8_t>(256, A), bytes({0x7F, A, 0x7F, A})},
      {"257 equal", std::vector<uint8_t>(257, A), bytes({0x7F, A, 0x7F, A, 0x00, A})},
      {"literal then run", {1, 2, 3, 3}, bytes({0xFF, 1, 2, 0x01, 3})},
      {"run then literal", {3, 3, 1, 2}, bytes({0x01, 3, 0xFF, 1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.line, 1), c.want);
  }
}

TEST(EncodeLine, LiteralGroupsStopAt128) {
  std::vector<uint8_t> line(300);
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(i % 251);
  auto out = encode(line, 1);
  ASSERT_GE(out.size(), 300u + 3);
  EXPECT_EQ(out[0], 129);  // 128 literal pixels
  EXPECT_EQ(out[129], 129);
  EXPECT_EQ(out[258], 257 - 44);
  EXPECT_EQ(out.size(), 300u + 3);
  auto back = decode(out, line.size(), 1);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, line);
}

TEST(EncodeLine, RGBComparesWholePixels) {
  // Pixels that share their first byte are still different pixels.
  std::vector<uint8_t> line = {1, 2, 3, 1, 2, 4, 1, 2, 4};
  EXPECT_EQ(encode(line, 3), bytes({0x00, 1, 2, 3, 0x01, 1, 2, 4}));
  std::vector<uint8_t> same(3 * 200, 0);
  for (size_t i = 0; i < same.size(); i += 3) same[i] = 9;
  EXPECT_EQ(encode(same, 3), bytes({0x7F, 9, 0, 0, 71, 9, 0, 0}));
}

TEST(LineCoder, RoundTripsRandomLines) {
  std::mt19937 rng(7);
  for (int bpp : {1, 3}) {
    for (int iter = 0; iter < 400; ++iter) {
      SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " iteration " << iter);
      size_t n = 1 + rng() % 700;
      std::vector<uint8_t> line(n * static_cast<size_t>(bpp));
      size_t i = 0;
      while (i < n) {  // runs of every length around the 128 boundary, and noise
        size_t len = std::min<size_t>(n - i, rng() % 4 == 0 ? 120 + rng() % 20 : 1 + rng() % 4);
        uint8_t v = static_cast<uint8_t>(rng() % 3);
        bool noisy = rng() % 2;
        for (size_t k = 0; k < len; ++k, ++i)
          for (int c = 0; c < bpp; ++c)
            line[i * bpp + c] = noisy ? static_cast<uint8_t>(rng() % 3) : v;
      }
      auto codes = encode(line, bpp);
      EXPECT_LE(codes.size(), line.size() + n / 2 + 1);
      auto back = decode(codes, line.size(), bpp, 1 + rng() % 5);
      ASSERT_TRUE(back) << back.error().Text();
      ASSERT_EQ(*back, line);
    }
  }
}

// The codes of a line, pixel by pixel as the coding rule reads: the longest
// run (up to 128) at each pixel, or else a literal group (up to 128) that
// stops before a pixel equal to its right neighbour.
std::vector<uint8_t> plainCodes(const std::vector<uint8_t>& line, int bpp) {
  const size_t b = static_cast<size_t>(bpp), n = line.size() / b;
  auto same = [&](size_t x, size_t y) {
    return std::equal(line.begin() + x * b, line.begin() + (x + 1) * b, line.begin() + y * b);
  };
  std::vector<uint8_t> out;
  for (size_t p = 0; p < n;) {
    size_t r = 1;
    while (p + r < n && r < 128 && same(p + r, p)) ++r;
    if (r >= 2 || p == n - 1) {
      out.push_back(static_cast<uint8_t>(r - 1));
      out.insert(out.end(), line.begin() + p * b, line.begin() + (p + 1) * b);
      p += r;
      continue;
    }
    size_t k = 1;
    while (p + k < n && k < 128 && (p + k == n - 1 || !same(p + k, p + k + 1))) ++k;
    out.push_back(k == 1 ? 0 : static_cast<uint8_t>(257 - k));
    out.insert(out.end(), line.begin() + p * b, line.begin() + (p + k) * b);
    p += k;
  }
  return out;
}

TEST(EncodeLine, SameCodesAsThePlainRule) {
  // Runs that end at every offset within and across eight-byte words, lines
  // that end inside a word, pixels that differ in one byte only.
  std::mt19937 rng(11);
  for (int bpp : {1, 3}) {
    for (int iter = 0; iter < 2000; ++iter) {
      SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " iteration " << iter);
      const size_t n = 1 + rng() % 300;
      std::vector<uint8_t> line(n * static_cast<size_t>(bpp), 0xFF);
      for (size_t i = 0; i < n;) {
        const size_t len =
            std::min<size_t>(n - i, rng() % 3 == 0 ? 1 + rng() % 140 : 1 + rng() % 5);
        uint8_t px[3] = {static_cast<uint8_t>(rng() % 2 ? 0xFF : rng() % 4),
                         static_cast<uint8_t>(rng() % 2 ? 0xFF : rng() % 4),
                         static_cast<uint8_t>(rng() % 2 ? 0xFF : rng() % 4)};
        for (size_t k = 0; k < len; ++k, ++i)
          for (int c = 0; c < bpp; ++c) line[i * bpp + c] = px[c];
      }
      ASSERT_EQ(encode(line, bpp), plainCodes(line, bpp));
    }
    // Photo-like lines: long stretches of pixels unlike their neighbours,
    // now and then one equal to the next, at any offset in a word.
    for (int iter = 0; iter < 500; ++iter) {
      SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " photo line " << iter);
      const size_t n = 1 + rng() % 700;
      std::vector<uint8_t> line(n * static_cast<size_t>(bpp));
      for (auto& v : line) v = static_cast<uint8_t>(rng());
      for (size_t i = 1; i < n; ++i)
        if (rng() % 97 == 0) std::copy_n(line.begin() + (i - 1) * bpp, bpp, line.begin() + i * bpp);
      ASSERT_EQ(encode(line, bpp), plainCodes(line, bpp));
    }
  }
}

TEST(DecodeLine, WhiteRestOfLine) {
  auto line = decode(bytes({0x01, 7, 0x80}), 6, 1);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, bytes({7, 7, 0xFF, 0xFF, 0xFF, 0xFF}));
  auto rgb = decode(bytes({0x80}), 6, 3);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(*rgb, std::vector<uint8_t>(6, 0xFF));
}

TEST(DecodeLine, Faults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    size_t len;
    int bpp;
    const char* text;
    bool notRaster;
  } cases[] = {
      {"run past end",
       {0x7F, 1},
       2,
       1,
       "raster: not a PWG or URF raster stream: run past end of line",
       true},
      {"run one past end rgb",
       {0x01, 1, 2, 3},
       3,
       3,
       "raster: not a PWG or URF raster stream: run past end of line",
       true},
      {"literal past end",
       {0xFD, 1, 2, 3, 4},
       3,
       1,
       "raster: not a PWG or URF raster stream: literal past end of line",
       true},
      {"empty line data", {}, 4, 1, "unexpected EOF", false},
      {"cut inside run pixel", {0x03, 1, 2}, 12, 3, "unexpected EOF", false},
      {"cut inside literal", {0xFE, 1, 2}, 4, 1, "unexpected EOF", false},
      {"cut between codes", {0x00, 1}, 2, 1, "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.codes, c.len, c.bpp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(base::Is(r.error(), ErrNotRaster), c.notRaster);
    if (!c.notRaster) {
      EXPECT_EQ(r.error(), base::ErrUnexpectedEOF);
    }
  }
}

TEST(DecodeLine, ReadErrorsPassThrough) {
  const base::Error broken = base::NewError("read /spool/1.in: input/output error");
  struct Broken : base::io::Reader {
    base::Error err;
    int calls = 0;
    base::Result<size_t> Read(std::span<char> buf) override {
      if (calls++ == 0) {
        buf[0] = 0x05;  // a run of six, then the source fails
        return 1;
      }
      return base::Fail(err);
    }
  } src;
  src.err = broken;
  BufferedReader br(src);
  std::vector<uint8_t> line(6);
  auto st = decodeLine(br, line, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), broken);
}

// Records written for a page: one repeat byte and the codes of each record.
std::string writeRecords(const ImageView& img, int bpp) {
  base::io::StringWriter sw;
  BufferedWriter bw(sw);
  auto st = newLineEncoder(bw, bpp, img.width).writePage(img);
  EXPECT_TRUE(st);
  EXPECT_TRUE(bw.Flush());
  return sw.str();
}

TEST(LineEncoder, FoldsRepeatsUpTo256Lines) {
  struct Case {
    int rows;
    std::vector<int> repeats;
  } cases[] = {{1, {0}},         {2, {1}},          {256, {255}},        {257, {255, 0}},
               {300, {255, 43}}, {512, {255, 255}}, {513, {255, 255, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows");
    Image img(5, c.rows, PixelFormat::kGray);
    std::fill_n(img.data(), 5 * c.rows, uint8_t{0x42});
    std::string got = writeRecords(img.View(), 1);
    std::string want;
    for (int r : c.repeats) want += std::string{static_cast<char>(r), 0x04, 0x42};
    EXPECT_EQ(got, want);
  }
}

TEST(LineEncoder, DifferentLinesStartNewRecords) {
  Image img(2, 4, PixelFormat::kGray);
  const uint8_t px[] = {1, 1, 1, 1, 2, 3, 1, 1};
  std::copy(std::begin(px), std::end(px), img.data());
  EXPECT_EQ(writeRecords(img.View(), 1),
            std::string("\x01\x01\x01\x00\xFF\x02\x03\x00\x01\x01", 10));
}

TEST(LineEncoder, RowsInPlaceCodeAsRowsFilledOneByOne) {
  // A page in its own format is coded where its rows lie, in one pass or in
  // two bands on two threads; the padding past each row's pixels, which
  // differs from row to row here, must not count. The cases have runs of
  // equal rows longer than one record holds, runs that start or end anywhere
  // (across the middle, where the lower band would start), noise, blank
  // pages and short pages.
  struct Case {
    const char* name;
    int h;
    std::function<int(int)> kind;  // of row y: 0 blank, 1 a fixed pattern, 2 noise
  } cases[] = {
      {"blocks", 600, [](int y) { return (y / 7) % 3; }},
      {"long run across the middle", 900, [](int y) { return y >= 200 && y < 700 ? 0 : 2; }},
      {"run from the middle", 800, [](int y) { return y >= 400 ? 1 : 2; }},
      {"run from just past the middle", 801, [](int y) { return y >= 400 && y < 650 ? 0 : 2; }},
      {"all noise", 300, [](int) { return 2; }},
      {"blank", 700, [](int) { return 0; }},
      {"short page", 40, [](int y) { return y % 3 == 0 ? 2 : 0; }},
  };
  for (PixelFormat f : {PixelFormat::kGray, PixelFormat::kRGB}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (f == PixelFormat::kGray ? "gray " : "rgb ") << c.name);
      const int w = 37, h = c.h, bpp = Channels(f);
      const size_t stride = static_cast<size_t>(w * bpp + 5);
      std::vector<uint8_t> mem(stride * static_cast<size_t>(h));
      std::mt19937 rng(3);
      for (int y = 0; y < h; ++y) {
        uint8_t* row = mem.data() + stride * static_cast<size_t>(y);
        const int kind = c.kind(y);
        for (int x = 0; x < w * bpp; ++x)
          row[x] = kind == 0   ? 0xFF
                   : kind == 1 ? static_cast<uint8_t>(x % 5)
                               : static_cast<uint8_t>(rng() % 3);
        for (size_t x = static_cast<size_t>(w * bpp); x < stride; ++x)
          row[x] = static_cast<uint8_t>(rng());
      }
      ImageView img{mem.data(), w, h, stride, f};
      base::io::StringWriter sw;
      BufferedWriter bw(sw);
      ASSERT_TRUE(newLineEncoder(bw, bpp, w).writeRows(h, imageFill(img, bpp == 1)));
      ASSERT_TRUE(bw.Flush());
      EXPECT_EQ(writeRecords(img, bpp), sw.str());

      twoBands bands;
      bands.spareCore = true;
      bands.atLeast = 0;
      bands.worth = true;  // whatever its first rows look like
      base::io::StringWriter banded;
      BufferedWriter bbw(banded);
      ASSERT_TRUE(newLineEncoder(bbw, bpp, w, &bands).writePage(img));
      ASSERT_TRUE(bbw.Flush());
      EXPECT_EQ(banded.str(), sw.str()) << "in two bands";
      // Only a page whose rows past the middle are all alike has no band.
      EXPECT_EQ(bands.lower.size() == 0, std::string(c.name) == "blank");
    }
  }
}

// A photo is coded in one pass from its first page on: a second thread would
// save little on it and hold half a page of records in memory. A text page
// is split.
TEST(LineEncoder, FirstPageOfAPhotoIsCodedInOneBand) {
  std::mt19937 rng(5);
  const int w = 400, h = 900;
  Image photo(w, h, PixelFormat::kRGB);
  Image text(w, h, PixelFormat::kRGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = photo.Row(y);
    uint8_t* t = text.Row(y);
    for (int x = 0; x < w * 3; ++x) {
      p[x] = static_cast<uint8_t>(rng());
      // Lines of short black strokes on white, every other band of rows.
      t[x] = (y / 20) % 2 == 0 && (x / 3) % 11 < 3 ? 0 : 0xFF;
    }
  }
  struct Case {
    const char* name;
    const Image& img;
    bool split;
  } cases[] = {{"photo", photo, false}, {"text", text, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoBands bands;
    bands.spareCore = true;
    bands.atLeast = 0;
    base::io::StringWriter out;
    BufferedWriter bw(out);
    ASSERT_TRUE(newLineEncoder(bw, 3, w, &bands).writePage(c.img.View()));
    ASSERT_TRUE(bw.Flush());
    EXPECT_EQ(bands.lower.size() > 0, c.split);
    EXPECT_EQ(out.str(), writeRecords(c.img.View(), 3));
  }
}

TEST(LineEncoder, WriteErrorEndsThePage) {
  Image img = testutil::patternImage(300, 300, PixelFormat::kRGB, 3);
  testutil::FailingWriter fw(10);
  BufferedWriter bw(fw, 16);
  auto st = newLineEncoder(bw, 3, 300).writePage(img.View());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), testutil::FailingWriter::kErr);
  EXPECT_EQ(fw.calls(), 1);  // nothing more was tried after the failure
}

// A writer that throws, as a library writer under it may: the upper band's
// exception must leave the encoder only after the lower band's thread has
// been joined (a joinable thread destroyed ends the process).
TEST(LineEncoder, ExceptionInTheUpperBandJoinsTheLowerBand) {
  struct ThrowingWriter : base::io::Writer {
    base::Status Write(std::string_view) override { throw std::runtime_error("writer gave up"); }
  } tw;
  Image img = testutil::patternImage(64, 900, PixelFormat::kRGB, 3);
  twoBands bands;
  bands.spareCore = true;
  bands.atLeast = 0;
  bands.worth = true;
  BufferedWriter bw(tw, 16);
  EXPECT_THROW((void)newLineEncoder(bw, 3, 64, &bands).writePage(img.View()), std::runtime_error);
  EXPECT_GT(bands.lower.size(), 0u) << "the page was coded in two bands";
}

TEST(FillLine, ConvertsEveryFormatOntoWhite) {
  // One pixel per case, read through a view whose stride exceeds the row.
  struct Case {
    const char* name;
    PixelFormat format;
    std::vector<uint8_t> px;
    std::vector<uint8_t> gray;
    std::vector<uint8_t> rgb;
  } cases[] = {
      {"gray", PixelFormat::kGray, {77}, {77}, {77, 77, 77}},
      {"rgb red", PixelFormat::kRGB, {255, 0, 0}, {76}, {255, 0, 0}},
      {"rgb white", PixelFormat::kRGB, {255, 255, 255}, {255}, {255, 255, 255}},
      {"rgb mid",
       PixelFormat::kRGB,
       {10, 200, 30},
       {((19595 * 10 + 38470 * 200 + 7471 * 30 + 32768) >> 16)},
       {10, 200, 30}},
      {"rgba opaque", PixelFormat::kRGBA, {0, 0, 255, 255}, {29}, {0, 0, 255}},
      {"rgba transparent", PixelFormat::kRGBA, {0, 0, 0, 0}, {255}, {255, 255, 255}},
      {"rgba half red premultiplied",
       PixelFormat::kRGBA,
       {128, 0, 0, 128},
       {38 + 127},
       {255, 127, 127}},
      {"rgba not premultiplied clamps",
       PixelFormat::kRGBA,
       {200, 0, 0, 100},
       {255 - 100 + 60},
       {255, 155, 155}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(16, 0xEE);
    std::copy(c.px.begin(), c.px.end(), buf.begin() + 8);  // row 1 of a 2-row view
    ImageView v{buf.data(), 1, 2, 8, c.format};
    uint8_t g = 0;
    fillLine(&g, v, 1, true);
    EXPECT_EQ(g, c.gray[0]);
    uint8_t rgb[3] = {};
    fillLine(rgb, v, 1, false);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), c.rgb);
  }
}

}  // namespace
}  // namespace tarnwick::raster
