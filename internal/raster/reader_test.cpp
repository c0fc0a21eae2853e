/*
 * Checks the raster reader against streams built in memory, either byte by byte from encoded
 * headers and hand-written line records or by the PWG and URF writers. Most tests pass a stream
 * through readAll, which runs ReadPages over a chunked source and keeps a copy of each page, then
 * compare pixels, headers or the exact error text. FirstHeader is run on the same streams where
 * its result should agree with ReadPages or differ from it in a known way.
 */
#include "internal/raster/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/raster/pwg.h"
#include "internal/raster/test_util.h"
#include "internal/raster/urf.h"

namespace tarnwick::raster {
namespace {

using namespace std::string_literals;

// The explicit length keeps the trailing zero byte, which conversion from a plain C string would
// cut off.
const std::string kURFMagic("UNIRAST\0", 8);

// Leaves out the sync word: callers put "RaS2" once before the first header, and later pages
// follow without it.
std::string pwgHeader(const PageHeader& h) {
  std::string b(kPWGHeaderSize, '\0');
  encodePWGHeader(h, 0, reinterpret_cast<uint8_t*>(b.data()));
  return b;
}

std::string urfHeader(const PageHeader& h) {
  std::string b(kURFHeaderSize, '\0');
  encodeURFHeader(h, reinterpret_cast<uint8_t*>(b.data()));
  return b;
}

// Overwrites four bytes in place, so off + 4 must not pass the end of b. Tests use it to plant
// values in a header that was encoded from a valid page.
void setBE32(std::string& b, size_t off, uint32_t v) {
  putBE32(reinterpret_cast<uint8_t*>(b.data()) + off, v);
}

struct Page {
  PageHeader h;
  std::vector<uint8_t> pixels;
  // Only compared, not dereferenced: the image it points into is gone once ReadPages returns.
  const uint8_t* data = nullptr;  // the image's buffer, to see reuse
};

// Copies the pixels inside the callback because ReadPages reuses the image for the next page.
// Pages read before a failure stay in the vector, so a test can look at both the error and what
// came before it.
base::Status readAll(std::string_view stream, std::vector<Page>& pages, size_t chunk = 1 << 20) {
  testutil::TrickleReader r(stream, chunk);
  return ReadPages(r, [&](const PageHeader& h, Image& img) -> base::Status {
    EXPECT_EQ(img.width(), h.W);
    EXPECT_EQ(img.height(), h.H);
    EXPECT_EQ(img.format(), h.Gray ? PixelFormat::kGray : PixelFormat::kRGB);
    pages.push_back(
        {h, std::vector<uint8_t>(img.data(), img.data() + img.stride() * h.H), img.data()});
    return base::Ok();
  });
}

// The two entry points part ways on a stream with a file header and no page: both meet EOF at the
// first page header, but FirstHeader turns it into "no pages" around ErrNotRaster while ReadPages
// returns it plain.
TEST(Start, DetectsTheFormat) {
  struct Case {
    const char* name;
    std::string stream;
    std::string first;  // FirstHeader's error text
    std::string read;   // ReadPages' error text
    bool bare;          // ErrNotRaster itself
  } cases[] = {
      {"empty", "", ErrNotRaster.Text(), ErrNotRaster.Text(), true},
      {"pdf", "%PDF-1.7\n", ErrNotRaster.Text(), ErrNotRaster.Text(), true},
      {"short sync", "RaS", ErrNotRaster.Text(), ErrNotRaster.Text(), true},
      {"pwg sync alone", "RaS2", ErrNotRaster.Text() + ": no pages", "EOF", false},
      {"urf magic without zero byte", "UNIRAST", ErrNotRaster.Text(), ErrNotRaster.Text(), true},
      {"urf magic with other byte", "UNIRASTX\0\0\0\0"s, ErrNotRaster.Text(), ErrNotRaster.Text(),
       true},
      {"urf without count", kURFMagic, ErrNotRaster.Text() + ": URF file header",
       ErrNotRaster.Text() + ": URF file header", false},
      {"urf short count", kURFMagic + "\0\0"s, ErrNotRaster.Text() + ": URF file header",
       ErrNotRaster.Text() + ": URF file header", false},
      {"urf header alone", kURFMagic + "\0\0\0\x05"s, ErrNotRaster.Text() + ": no pages", "EOF",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::io::StringReader r1(c.stream);
    auto h = FirstHeader(r1);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.first);
    // Equality holds only for the unwrapped error; base::Is below also accepts one wrapped with a
    // detail.
    EXPECT_EQ(h.error() == ErrNotRaster, c.bare);
    EXPECT_TRUE(base::Is(h.error(), ErrNotRaster));

    std::vector<Page> pages;
    // Chunks of 3 bytes make the eight-byte format check span several reads.
    auto st = readAll(c.stream, pages, 3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.read);
    EXPECT_EQ(st.error() == ErrNotRaster, c.bare);
    if (c.read == "EOF") {
      EXPECT_EQ(st.error(), base::ErrEOF);  // plain, not wrapped
    }
    EXPECT_TRUE(pages.empty());
  }
}

TEST(Start, PWGSyncWinsEvenWhenShort) {
  // Four bytes are enough for PWG; the header that follows is then too short.
  base::io::StringReader r("RaS2xx");
  auto h = FirstHeader(r);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), ErrNotRaster.Text() + ": page header: unexpected EOF");
}

// Pairs of cases sit on either side of each limit: sides of 65535 and 65536, 9600 and 9601 dpi,
// and areas of 40,000,000 (8000 x 5000) and 40,005,000 (5000 x 8001) pixels. In the last case the
// area would wrap to 1 in 32 bits, so a check on a narrow product alone would let it through.
TEST(CheckDims, Bounds) {
  struct Case {
    uint32_t w, h, dpi;
    bool ok;
  } cases[] = {
      {1, 1, 1, true},
      {65535, 610, 9600, true},
      {8000, 5000, 300, true},
      {0, 10, 300, false},
      {10, 0, 300, false},
      {10, 10, 0, false},
      {65536, 1, 300, false},
      {1, 65536, 300, false},
      {10, 10, 9601, false},
      {5000, 8001, 300, false},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.dpi);
    auto st = checkDims(c.w, c.h, c.dpi);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(st.error(), ErrNotRaster));
      EXPECT_EQ(st.error().Text(),
                fmt::format("{}: page {}x{} at {} dpi", ErrNotRaster.Text(), c.w, c.h, c.dpi));
    }
  }
}

TEST(ReadPages, HeaderBoundsAppliedByBothFormats) {
  // Headers are refused before any pixel buffer is made for them.
  struct Case {
    uint32_t w, h, dpi;
  } cases[] = {{0, 100, 300},     {65536, 100, 300},   {100, 100, 9601},
               {5000, 8001, 300}, {60000, 60000, 600}, {0xFFFFFFFF, 0xFFFFFFFF, 300}};
  for (const auto& c : cases) {
    for (bool pwg : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << c.w << "x" << c.h << "@" << c.dpi << (pwg ? " pwg" : " urf"));
      PageHeader ph{.W = 10, .H = 10, .DPI = 300, .Gray = true};
      std::string s;
      if (pwg) {
        // A valid header is encoded first and then patched, so the dimensions are the only thing
        // wrong with it.
        std::string hd = pwgHeader(ph);
        setBE32(hd, 372, c.w);
        setBE32(hd, 376, c.h);
        setBE32(hd, 276, c.dpi);
        setBE32(hd, 392, c.w);
        s = "RaS2" + hd;
      } else {
        std::string hd = urfHeader(ph);
        setBE32(hd, 12, c.w);
        setBE32(hd, 16, c.h);
        setBE32(hd, 20, c.dpi);
        s = kURFMagic + "\0\0\0\1"s + hd;
      }
      // Gives a reader that skipped the bounds check some data to decode, so the test would not
      // pass merely because the stream ended.
      s += std::string(64, '\x80');
      testutil::resetLargestAllocation();
      std::vector<Page> pages;
      auto st = readAll(s, pages);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(),
                fmt::format("{}: page {}x{} at {} dpi", ErrNotRaster.Text(), c.w, c.h, c.dpi));
      // An image made before the check would show here: 5000 x 8001 gray pixels alone take about
      // 40 MB, far over the 1 MiB allowed.
      EXPECT_LT(testutil::largestAllocation(), 1u << 20);
      base::io::StringReader r(s);
      auto h = FirstHeader(r);
      ASSERT_FALSE(h);
      EXPECT_TRUE(base::Is(h.error(), ErrNotRaster));
    }
  }
}

TEST(ReadPages, RoundTripsWrittenPages) {
  // Pages of both kinds and several sizes, read back through small reads so
  // that records straddle buffer refills.
  const std::vector<std::pair<PageHeader, Image>> input = [] {
    // Pages 0 and 1 share kind and size, as do 2 and 3, which is what the reuse checks below rely
    // on. Each page has its own pattern number, so pixels left over from the page before would be
    // noticed.
    std::vector<std::pair<PageHeader, Image>> v;
    v.push_back({{.W = 300, .H = 40, .DPI = 300, .Gray = true},
                 testutil::patternImage(300, 40, PixelFormat::kGray, 1)});
    v.push_back({{.W = 300, .H = 40, .DPI = 300, .Gray = true, .Duplex = true},
                 testutil::patternImage(300, 40, PixelFormat::kGray, 2)});
    v.push_back({{.W = 257, .H = 33, .DPI = 600, .Gray = false, .Duplex = true, .Tumble = true},
                 testutil::patternImage(257, 33, PixelFormat::kRGB, 3)});
    v.push_back({{.W = 257, .H = 33, .DPI = 600, .Gray = false},
                 testutil::patternImage(257, 33, PixelFormat::kRGB, 4)});
    v.push_back({{.W = 1, .H = 1, .DPI = 72, .Gray = false},
                 testutil::patternImage(1, 1, PixelFormat::kRGB, 5)});
    return v;
  }();
  for (bool pwg : {true, false}) {
    SCOPED_TRACE(pwg ? "pwg" : "urf");
    base::io::StringWriter sw;
    std::unique_ptr<PageWriter> w;
    if (pwg)
      w = NewPWGWriter(sw);
    else
      w = NewURFWriter(sw);
    for (const auto& [h, img] : input) ASSERT_TRUE(w->WritePage(h, img.View()));
    ASSERT_TRUE(w->Close());
    for (size_t chunk : {size_t{1} << 20, size_t{7}}) {
      std::vector<Page> pages;
      auto st = readAll(sw.str(), pages, chunk);
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_EQ(pages.size(), input.size());
      for (size_t i = 0; i < input.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].h, input[i].first);
        const Image& img = input[i].second;
        EXPECT_EQ(pages[i].pixels,
                  std::vector<uint8_t>(img.data(), img.data() + img.stride() * img.height()));
      }
      // The image is reused for a page of the same kind and size.
      EXPECT_EQ(pages[0].data, pages[1].data);
      // Nothing is claimed about pages 1 and 2, whose buffers differ in kind: a new buffer may
      // happen to land at the old address.
      EXPECT_EQ(pages[2].data, pages[3].data);
    }
    base::io::StringReader r(sw.str());
    auto first = FirstHeader(r);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, input[0].first);
  }
}

TEST(ReadPages, RepeatsPastTheBottomAreDropped) {
  PageHeader h{.W = 2, .H = 3, .DPI = 300, .Gray = true};
  std::string s = "RaS2" + pwgHeader(h);
  // Repeat byte 0 means one row, and code FF means 257 - 255 = 2 literal pixels.
  s += "\x00\xFF\x01\x02"s;  // row 0 = 01 02
  // Repeat byte FF asks for 256 rows, but min(256, 3 - 1) leaves 2; code 01 is a run of two
  // pixels.
  s += "\xFF\x01\x09"s;      // 256 copies of 09 09; only rows 1 and 2 exist
  PageHeader h2{.W = 1, .H = 1, .DPI = 300, .Gray = true};
  // The second page proves that dropping rows leaves the stream right at the next header.
  s += pwgHeader(h2) + "\x00\x00\x07"s;
  std::vector<Page> pages;
  auto st = readAll(s, pages);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].pixels, (std::vector<uint8_t>{1, 2, 9, 9, 9, 9}));
  EXPECT_EQ(pages[1].pixels, (std::vector<uint8_t>{7}));
}

TEST(ReadPages, WhiteLineCode) {
  PageHeader h{.W = 3, .H = 2, .DPI = 300, .Gray = false};
  // Repeat byte 1 covers both rows, and code 80 fills the line with white: 3 x 2 pixels of 3 bytes
  // give the 18 bytes of FF.
  std::string s = kURFMagic + "\0\0\0\1"s + urfHeader(h) + "\x01\x80"s;
  std::vector<Page> pages;
  auto st = readAll(s, pages);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].pixels, std::vector<uint8_t>(18, 0xFF));
}

// Lines are 4 pixels wide. 7F asks for a run of 128 and FB for 257 - 251 = 6 literals, so both
// overrun. The record 01 03 05 is two rows of four equal pixels, which completes the page and
// moves the cut into the second header. A cut in pixel data gives the plain EOF error, one in a
// header is wrapped in ErrNotRaster.
TEST(ReadPages, Faults) {
  PageHeader g{.W = 4, .H = 2, .DPI = 300, .Gray = true};
  const std::string pwg = "RaS2" + pwgHeader(g);
  struct Case {
    const char* name;
    std::string stream;
    std::string text;
    bool notRaster;
  } cases[] = {
      {"no pixel data", pwg, "unexpected EOF", false},
      {"cut after repeat byte", pwg + "\x01"s, "unexpected EOF", false},
      {"cut inside a line", pwg + "\x01\x01\x05"s, "unexpected EOF", false},
      {"missing second record", pwg + "\x00\x03\x05"s, "unexpected EOF", false},
      {"run past end", pwg + "\x00\x7F\x05"s, ErrNotRaster.Text() + ": run past end of line", true},
      {"literal past end", pwg + "\x00\xFB\x01\x02\x03\x04\x05"s,
       ErrNotRaster.Text() + ": literal past end of line", true},
      {"cut second header", pwg + "\x01\x03\x05"s + pwgHeader(g).substr(0, 100),
       ErrNotRaster.Text() + ": page header: unexpected EOF", true},
      {"cut urf header", kURFMagic + "\0\0\0\1"s + urfHeader(g).substr(0, 31),
       ErrNotRaster.Text() + ": URF page header: unexpected EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Page> pages;
    auto st = readAll(c.stream, pages);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(base::Is(st.error(), ErrNotRaster), c.notRaster);
    if (!c.notRaster) {
      EXPECT_EQ(st.error(), base::ErrUnexpectedEOF);
    }
  }
}

TEST(ReadPages, CallbackErrorStopsReading) {
  base::io::StringWriter sw;
  PWGWriter w(sw);
  Image img = testutil::patternImage(10, 10, PixelFormat::kGray, 9);
  PageHeader h{.W = 10, .H = 10, .DPI = 300, .Gray = true};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WritePage(h, img.View()));
  ASSERT_TRUE(w.Close());
  std::string s = sw.str() + "garbage that is never read";
  const base::Error stop = base::NewError("convert: stop");
  int calls = 0;
  base::io::StringReader r(s);
  auto st = ReadPages(r, [&](const PageHeader&, Image&) -> base::Status {
    ++calls;
    return base::Fail(stop);
  });
  ASSERT_FALSE(st);
  // Equality, not base::Is, shows that the callback's error comes back unwrapped.
  EXPECT_EQ(st.error(), stop);
  EXPECT_EQ(calls, 1);
}

TEST(ReadPages, UsesACallersLargeBufferDirectly) {
  base::io::StringWriter sw;
  PWGWriter w(sw);
  Image img = testutil::patternImage(10, 10, PixelFormat::kRGB, 9);
  ASSERT_TRUE(w.WritePage({.W = 10, .H = 10, .DPI = 300}, img.View()));
  ASSERT_TRUE(w.Close());
  const std::string& s = sw.str();
  base::io::StringReader src(s);
  BufferedReader br(src);
  // br is already a BufferedReader, so start should read through it directly. A buffer of its own
  // would have pulled the small stream out of br, and the Peek below would not find the pixel
  // data.
  auto h = FirstHeader(br);
  ASSERT_TRUE(h) << h.error().Text();
  // The caller's reader stands right after the header: no second buffer
  // swallowed the pixel data.
  auto next = br.Peek(3);
  EXPECT_EQ(next, std::string_view(s).substr(4 + kPWGHeaderSize, 3));
}

}  // namespace
}  // namespace tarnwick::raster
