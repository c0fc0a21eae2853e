/*
 * Pins down the PWG stream byte by byte: header fields, sync word, page flushing, refused pages
 * and write errors, then what the header reader accepts. Most header tests write a single page to
 * memory through writtenHeader and look at the 1796 bytes behind the sync word. Offsets are
 * spelled as numbers instead of taken from the encoder, because a wrong offset shared by encoder
 * and reader would survive a round trip. The last test compares row-wise and whole-image output
 * for the PWG, URF and PDF writers.
 */
#include "internal/raster/pwg.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/raster/pdf_writer.h"
#include "internal/raster/reader.h"
#include "internal/raster/urf.h"
#include "internal/raster/test_util.h"

namespace tarnwick::raster {
namespace {

using namespace std::string_literals;

// Reads a big-endian word without a bounds check; off + 4 must not exceed the size of s.
uint32_t be32(const std::string& s, size_t off) {
  return getBE32(reinterpret_cast<const uint8_t*>(s.data()) + off);
}

// The header of the first page of a written stream.
std::string writtenHeader(const PageHeader& h, int total = 0) {
  base::io::StringWriter sw;
  PWGWriter w(sw);
  // A total of 0 leaves SetPageCount uncalled, so the header shows the writer's default.
  if (total) w.SetPageCount(total);
  // Size and format follow the header, so WritePage has no mismatch to refuse; the pixel values do
  // not matter here.
  Image img(h.W, h.H, h.Gray ? PixelFormat::kGray : PixelFormat::kRGB);
  EXPECT_TRUE(w.WritePage(h, img.View()));
  EXPECT_TRUE(w.Close());
  EXPECT_EQ(sw.str().substr(0, 4), "RaS2");
  // Skips the 4-byte sync word; the coded lines after the header are cut off.
  return sw.str().substr(4, kPWGHeaderSize);
}

std::string nameAt(const std::string& hd) {
  return std::string(hd.c_str() + 1732);  // up to the first zero byte
}

TEST(PWGWriter, HeaderFields) {
  // pageW and pageH are in whole points. A5 at 600 dpi, for example, is 3496 * 72 / 600 = 419.52
  // wide and so 420, and the last case has exact halves, 12.5 and 37.5, that go up to 13 and 38.
  // An empty sizeName means that no known size matches, as for A4 turned sideways.
  struct Case {
    const char* name;
    PageHeader h;
    uint32_t pageW, pageH;
    std::string sizeName;
  } cases[] = {
      {"A4 gray", {.W = 2480, .H = 3508, .DPI = 300, .Gray = true}, 595, 842, "iso_a4_210x297mm"},
      {"A4 landscape", {.W = 3508, .H = 2480, .DPI = 300, .Gray = true}, 842, 595, ""},
      {"letter", {.W = 2550, .H = 3300, .DPI = 300}, 612, 792, "na_letter_8.5x11in"},
      {"legal", {.W = 1275, .H = 2100, .DPI = 150}, 612, 1008, "na_legal_8.5x14in"},
      {"A5 at 600", {.W = 3496, .H = 4961, .DPI = 600}, 420, 595, "iso_a5_148x210mm"},
      {"4x6", {.W = 1200, .H = 1800, .DPI = 300}, 288, 432, "na_index-4x6_4x6in"},
      {"A3", {.W = 3508, .H = 4961, .DPI = 300}, 842, 1191, "iso_a3_297x420mm"},
      {"A6", {.W = 1240, .H = 1748, .DPI = 300}, 298, 420, "iso_a6_105x148mm"},
      {"odd size", {.W = 1000, .H = 1000, .DPI = 300}, 240, 240, ""},
      {"round half away", {.W = 25, .H = 75, .DPI = 144}, 13, 38, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hd = writtenHeader(c.h);
    ASSERT_EQ(hd.size(), kPWGHeaderSize);
    // Ten bytes, so the zero after the nine letters is checked too; the s suffix keeps that zero,
    // which a plain C string would lose.
    EXPECT_EQ(hd.substr(0, 10), "PwgRaster\0"s);
    EXPECT_EQ(be32(hd, 276), uint32_t(c.h.DPI));
    EXPECT_EQ(be32(hd, 280), uint32_t(c.h.DPI));
    EXPECT_EQ(be32(hd, 340), 1u);
    EXPECT_EQ(be32(hd, 352), c.pageW);
    EXPECT_EQ(be32(hd, 356), c.pageH);
    EXPECT_EQ(be32(hd, 372), uint32_t(c.h.W));
    EXPECT_EQ(be32(hd, 376), uint32_t(c.h.H));
    EXPECT_EQ(be32(hd, 384), 8u);
    EXPECT_EQ(be32(hd, 388), c.h.Gray ? 8u : 24u);
    EXPECT_EQ(be32(hd, 392), uint32_t(c.h.W * (c.h.Gray ? 1 : 3)));
    EXPECT_EQ(be32(hd, 400), c.h.Gray ? 18u : 19u);
    EXPECT_EQ(be32(hd, 420), c.h.Gray ? 1u : 3u);
    EXPECT_EQ(be32(hd, 456), 1u);
    EXPECT_EQ(be32(hd, 460), 1u);
    EXPECT_EQ(nameAt(hd), c.sizeName);
    // The name field is the last 64 bytes of the header, so whatever the name does not fill must
    // be zero up to the end.
    EXPECT_EQ(hd.substr(1732 + c.sizeName.size()), std::string(64 - c.sizeName.size(), '\0'));
    // Every byte outside the written fields is zero.
    const std::pair<size_t, size_t> zeros[] = {{9, 272},   {284, 340}, {344, 352},
                                               {360, 368}, {380, 384}, {396, 400},
                                               {404, 420}, {424, 452}, {464, 1732}};
    // Each pair is a half-open range, from included and to excluded. The range 396 to 400 is the
    // colour order, whose right value is 0. A newly written field has to be cut out of these
    // ranges.
    for (auto [from, to] : zeros)
      EXPECT_EQ(hd.substr(from, to - from), std::string(to - from, '\0')) << from << "-" << to;
  }
}

TEST(PWGWriter, DuplexTumbleAndFlips) {
  // The four numbers are the raw words expected in the header. Tumble without Duplex must give 0,
  // and a flip must give 0xFFFFFFFF in its own direction only.
  struct Case {
    PageHeader h;
    uint32_t duplex, tumble, crossFeed, feed;
  } cases[] = {
      {{.W = 8, .H = 8, .DPI = 300}, 0, 0, 1, 1},
      {{.W = 8, .H = 8, .DPI = 300, .Duplex = true}, 1, 0, 1, 1},
      {{.W = 8, .H = 8, .DPI = 300, .Duplex = true, .Tumble = true}, 1, 1, 1, 1},
      {{.W = 8, .H = 8, .DPI = 300, .Tumble = true}, 0, 0, 1, 1},
      {{.W = 8, .H = 8, .DPI = 300, .FlipX = true}, 0, 0, 0xFFFFFFFF, 1},
      {{.W = 8, .H = 8, .DPI = 300, .FlipY = true}, 0, 0, 1, 0xFFFFFFFF},
      {{.W = 8, .H = 8, .DPI = 300, .Duplex = true, .FlipX = true, .FlipY = true},
       1,
       0,
       0xFFFFFFFF,
       0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatHeader(c.h));
    std::string hd = writtenHeader(c.h);
    EXPECT_EQ(be32(hd, 272), c.duplex);
    EXPECT_EQ(be32(hd, 368), c.tumble);
    EXPECT_EQ(be32(hd, 456), c.crossFeed);
    EXPECT_EQ(be32(hd, 460), c.feed);
    // Read back: tumble without duplex is not written, so it reads as false.
    base::io::StringReader sr(hd);
    // hd has no sync word, which suits readPWGHeader, as it starts directly at the page header.
    BufferedReader br2(sr);
    auto back = readPWGHeader(br2);
    ASSERT_TRUE(back) << back.error().Text();
    PageHeader want = c.h;
    want.Tumble = c.h.Duplex && c.h.Tumble;
    EXPECT_EQ(*back, want);
  }
}

TEST(PWGWriter, TotalPageCount) {
  // Without an announced count the field is 0; with 7 announced it is 7 even though only one page
  // follows, so the number is not checked against the pages written.
  EXPECT_EQ(be32(writtenHeader({.W = 4, .H = 4, .DPI = 300}), 452), 0u);
  EXPECT_EQ(be32(writtenHeader({.W = 4, .H = 4, .DPI = 300}, 7), 452), 7u);
}

TEST(PWGWriter, EmptyStreamIsTheSyncWord) {
  base::io::StringWriter sw;
  PWGWriter w(sw);
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(sw.str(), "RaS2");
  // A second Close must not repeat the sync word; started_ in the writer prevents it.
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(sw.str(), "RaS2");
}

TEST(PWGWriter, EachPageReachesTheDestination) {
  base::io::StringWriter sw;
  PWGWriter w(sw);
  Image img = testutil::patternImage(50, 50, PixelFormat::kRGB, 1);
  ASSERT_TRUE(w.WritePage({.W = 50, .H = 50, .DPI = 300}, img.View()));
  // Measured before Close, so the bytes can only be here if WritePage flushed them itself.
  size_t one = sw.str().size();
  EXPECT_GT(one, 4 + kPWGHeaderSize);
  ASSERT_TRUE(w.WritePage({.W = 50, .H = 50, .DPI = 300}, img.View()));
  // The same page twice gives equal bytes except for the sync word, which only the first includes:
  // one = 4 + page, so both together are 4 + 2 * page = 2 * one - 4.
  EXPECT_EQ(sw.str().size(), 2 * one - 4);
  EXPECT_EQ(sw.str().substr(0, 4), "RaS2");
  // Searches from offset 4, past the real sync word, to show that the second page did not bring
  // another one.
  EXPECT_EQ(sw.str().find("RaS2", 4), std::string::npos);
}

TEST(PWGWriter, RefusesPagesThatDoNotMatch) {
  // In the first case only the image height differs from the header. In the others the image
  // agrees with the header, so the header's own values must cause the refusal.
  struct Case {
    PageHeader h;
    int imgW, imgH;
    std::string text;
  } cases[] = {
      {{.W = 100, .H = 100, .DPI = 300}, 100, 99, "raster: image is (100,99), header says 100x100"},
      {{.W = 0, .H = 10, .DPI = 300, .Gray = true},
       0,
       10,
       "raster: bad page header {W:0 H:10 DPI:300 Gray:true Duplex:false Tumble:false FlipX:false "
       "FlipY:false}"},
      {{.W = 10, .H = 10, .DPI = 0},
       10,
       10,
       "raster: bad page header {W:10 H:10 DPI:0 Gray:false Duplex:false Tumble:false FlipX:false "
       "FlipY:false}"},
      {{.W = 65536, .H = 1, .DPI = 300},
       65536,
       1,
       "raster: bad page header {W:65536 H:1 DPI:300 Gray:false Duplex:false Tumble:false "
       "FlipX:false FlipY:false}"},
      {{.W = 5000, .H = 8001, .DPI = 300},
       5000,
       8001,
       "raster: bad page header {W:5000 H:8001 DPI:300 Gray:false Duplex:false Tumble:false "
       "FlipX:false FlipY:false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::io::StringWriter sw;
    PWGWriter w(sw);
    // A null data pointer is enough because the page must be refused before any pixel is touched.
    ImageView v{nullptr, c.imgW, c.imgH, 0, PixelFormat::kRGB};  // never read
    auto st = w.WritePage(c.h, v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    // Not even the sync word may be sent for a refused page, so the output stays empty.
    EXPECT_EQ(sw.str(), "");
  }
  // No upper bound on the resolution when writing.
  base::io::StringWriter sw;
  PWGWriter w(sw);
  Image img(2, 2, PixelFormat::kGray);
  EXPECT_TRUE(w.WritePage({.W = 2, .H = 2, .DPI = 20000, .Gray = true}, img.View()));
}

TEST(PWGWriter, WriteErrorsAreReturned) {
  Image img = testutil::patternImage(400, 400, PixelFormat::kRGB, 2);
  // The budgets put the failure at different places: 0 and 3 fall within the 4-byte sync word,
  // 2000 lies just past the 1800 bytes of sync word and header, and 70000 further into the pixel
  // data. The patterned image has to code to more than 70000 bytes for the last one to fail.
  for (size_t budget : {size_t{0}, size_t{3}, size_t{2000}, size_t{70000}}) {
    SCOPED_TRACE(budget);
    testutil::FailingWriter fw(budget);
    PWGWriter w(fw);
    base::Status st = w.WritePage({.W = 400, .H = 400, .DPI = 300}, img.View());
    // Tried only if the page went through, so the test accepts the error from either call.
    if (st) st = w.Close();
    ASSERT_FALSE(st);
    // The destination's own error has to come back unchanged, not wrapped in a raster error.
    EXPECT_EQ(st.error(), testutil::FailingWriter::kErr);
  }
}

TEST(ReadPWGHeader, ColourAndLayout) {
  // Pages are 10 pixels wide, so the right line length is 10 bytes for gray and 30 for RGB. The
  // colour cases use a line length that fits their bit depth, leaving the colour as the only
  // reason to refuse them; the last three have a good colour and a bad layout.
  struct Case {
    const char* name;
    uint32_t bits, bitsPerPixel, space, bytesPerLine, order;
    std::string err;  // empty: reads
    bool gray;
  } cases[] = {
      {"sgray", 8, 8, 18, 10, 0, "", true},
      {"space 0 gray", 8, 8, 0, 10, 0, "", true},
      {"rgb", 8, 24, 1, 30, 0, "", false},
      {"srgb", 8, 24, 19, 30, 0, "", false},
      {"adobe rgb", 8, 24, 20, 30, 0, "", false},
      {"16 bits per pixel", 8, 16, 18, 20, 0, ": unsupported PWG colour (bits 8/16, space 18)",
       false},
      {"space 6 at 24", 8, 24, 6, 30, 0, ": unsupported PWG colour (bits 8/24, space 6)", false},
      {"gray space at 24", 8, 24, 18, 30, 0, ": unsupported PWG colour (bits 8/24, space 18)",
       false},
      {"rgb space at 8", 8, 8, 19, 10, 0, ": unsupported PWG colour (bits 8/8, space 19)", false},
      {"1 bit", 1, 1, 18, 2, 0, ": unsupported PWG colour (bits 1/1, space 18)", false},
      {"16 bits per colour", 16, 48, 19, 60, 0, ": unsupported PWG colour (bits 16/48, space 19)",
       false},
      {"bytes per line W+1", 8, 8, 18, 11, 0, ": unsupported PWG line layout", false},
      {"rgb bytes per line W", 8, 24, 19, 10, 0, ": unsupported PWG line layout", false},
      {"banded", 8, 24, 19, 30, 1, ": unsupported PWG line layout", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hd(kPWGHeaderSize, '\0');
    // Starts from a valid RGB header and overwrites single words, so everything a case does not
    // name stays acceptable.
    encodePWGHeader({.W = 10, .H = 5, .DPI = 300}, 0, reinterpret_cast<uint8_t*>(hd.data()));
    auto set = [&hd](size_t off, uint32_t v) {
      putBE32(reinterpret_cast<uint8_t*>(hd.data()) + off, v);
    };
    set(384, c.bits);
    set(388, c.bitsPerPixel);
    set(400, c.space);
    set(392, c.bytesPerLine);
    set(396, c.order);
    set(280, 150);  // the feed resolution is not read
    base::io::StringReader sr(hd);
    BufferedReader br(sr);
    auto h = readPWGHeader(br);
    if (c.err.empty()) {
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(h->Gray, c.gray);
      // DPI comes from the word at 276 and stays 300; the 150 at 280 ends up in FeedDPI.
      EXPECT_EQ(h->DPI, 300);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), ErrNotRaster.Text() + c.err);
      // Checks the kind of error as well as its text, since callers can test for ErrNotRaster
      // through the added detail.
      EXPECT_TRUE(base::Is(h.error(), ErrNotRaster));
    }
  }
}

TEST(ReadPWGHeader, CleanEndIsPlainEOF) {
  base::io::StringReader sr("");
  BufferedReader br(sr);
  auto h = readPWGHeader(br);
  ASSERT_FALSE(h);
  // Must equal ErrEOF itself: an input that ends exactly between pages is a normal end, not a
  // damaged header.
  EXPECT_EQ(h.error(), base::ErrEOF);
}

}  // namespace
}  // namespace tarnwick::raster

namespace tarnwick::raster {
namespace {

// A page that states 600 dpi across and 300 along keeps both, so conversion
// can rescale by each.
TEST(PWGReader, KeepsBothResolutions) {
  base::io::StringWriter out;
  auto w = NewPWGWriter(out);
  Image img(6, 3, PixelFormat::kGray);
  // The writer puts DPI into both resolution words, so a file with two different values has to be
  // made by patching its bytes.
  PageHeader h{.W = 6, .H = 3, .DPI = 600, .Gray = true};
  ASSERT_TRUE(w->WritePage(h, img.View()));
  ASSERT_TRUE(w->Close());
  std::string bytes = out.Take();
  // HWResolution feed is the second word of the pair at offset 4 + 276.
  bytes[4 + 280 + 2] = static_cast<char>(300 >> 8);
  // 300 is 0x012C, so the two low bytes become 0x01 and 0x2C. The two high bytes are already zero,
  // because 600 is 0x0258 and fits in 16 bits as well.
  bytes[4 + 280 + 3] = static_cast<char>(300 & 0xFF);
  base::io::StringReader r(bytes);
  // Unlike readPWGHeader, this takes the stream from its sync word on, so the bytes are passed
  // whole.
  auto first = FirstHeader(r);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->DPI, 600);
  EXPECT_EQ(first->feedDPI(), 300);
}

// Rows handed one at a time give the same bytes as the whole image.
TEST(PageWriters, RowsEqualWholePage) {
  Image img(40, 30, PixelFormat::kRGB);
  // y / 4 makes rows equal in groups of four, so the coders meet repeated rows as well as changing
  // ones; 30 rows end with a group of only two.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width() * 3; ++x) img.Row(y)[x] = static_cast<uint8_t>((x * 7 + y / 4) & 0xFF);
  // Hands out pointers into img without copying, so the image must outlive the source.
  struct Rows : RowSource {
    const Image& img;
    explicit Rows(const Image& i) : img(i) {}
    PixelFormat format() const override { return img.format(); }
    const uint8_t* Row(int y) override { return img.Row(y); }
  };
  PageHeader h{.W = 40, .H = 30, .DPI = 300};
  using Factory = std::unique_ptr<PageWriter> (*)(base::io::Writer&);
  // Lambdas without captures convert to plain function pointers. The stated return type is needed
  // to turn each concrete unique_ptr into one for PageWriter.
  Factory factories[] = {[](base::io::Writer& w) -> std::unique_ptr<PageWriter> { return NewPWGWriter(w); },
                         [](base::io::Writer& w) -> std::unique_ptr<PageWriter> { return NewURFWriter(w); },
                         [](base::io::Writer& w) -> std::unique_ptr<PageWriter> { return NewPDFWriter(w); }};
  for (Factory make : factories) {
    base::io::StringWriter a, b;
    auto wa = make(a);
    ASSERT_TRUE(wa->WritePage(h, img.View()));
    ASSERT_TRUE(wa->Close());
    auto wb = make(b);
    Rows rows(img);
    ASSERT_TRUE(wb->WritePageRows(h, rows));
    ASSERT_TRUE(wb->Close());
    // Compares complete outputs, headers and trailers included. A writer that put something
    // variable into its output, such as the time, could fail here although its rows were right.
    EXPECT_EQ(a.str(), b.str());
  }
}

}  // namespace
}  // namespace tarnwick::raster
