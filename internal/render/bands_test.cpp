// Pages drawn in bands, and the sheets of operations that draw by turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/render/render.h"
#include "internal/render/test_pdf.h"

namespace tarnwick::render {
namespace {

using testing::MakePDF;
using testing::TestPage;

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The shared memory the process maps pages from.
int sheetMappings(int pid) {
  std::ifstream f(pid == 0 ? "/proc/self/maps" : "/proc/" + std::to_string(pid) + "/maps");
  int n = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find("tarnwick-sheet") != std::string::npos) ++n;
  return n;
}

// A picture of w x h pixels of colours that change from pixel to pixel, as
// a photo's do, hex-coded.
std::string noisyPicture(int w, int h) {
  std::string hex;
  uint32_t x = 12345;
  for (int i = 0; i < w * h * 3; ++i) {
    x = x * 1103515245u + 12345u;
    hex += fmt::format("{:02X}", (x >> 16) & 0xff);
  }
  return hex;
}

// Pages with what bands cut through: text, slanted fills and lines, an
// enlarged photo-like picture, a smoothed ramp, one hanging off the page; and
// one with a hairline, which is drawn whole.
std::vector<TestPage> mixedPages() {
  TestPage text;
  text.resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  for (int i = 0; i < 40; ++i)
    text.content += fmt::format("BT /F1 {} Tf 40 {} Td (Line {} of the text, cut by bands) Tj ET\n",
                                6 + i % 9, 800 - i * 19, i);
  text.content += "0 g 50 700 m 250 720 l 150 620 l f\n2 w 0 G 50 560 m 545 520 l S\n";
  TestPage photo;
  photo.content = "q 500 0 0 375 47 300 cm BI /W 80 /H 60 /CS /RGB /BPC 8 /F /AHx ID " +
                  noisyPicture(80, 60) + "> EI Q\n";
  TestPage ramp;
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += fmt::format("{:02X}", i * 4);
  ramp.content = "q 300 0 0 700 100 50 cm BI /W 1 /H 64 /CS /G /BPC 8 /I true /F /AHx ID " + hex +
                 "> EI Q\n1 0 0 rg 400 400 100 100 re f\n";
  TestPage off{842, 595, 0,
               "q 900 0 0 500 -100 200 cm BI /W 40 /H 30 /CS /RGB /BPC 8 /F /AHx ID " +
                   noisyPicture(40, 30) + "> EI Q\n"};
  TestPage grey{595, 842, 0, "0.3 g 100 100 395 642 re f 0 g 120 120 20 600 re f"};
  TestPage hairline{595, 842, 0, "0.1 w 0 G 50 560 m 545 320 l S\n"};
  return {photo, ramp, off, text, grey, hairline};
}

constexpr size_t kMixedPages = 6;

// A page with a small colour picture in its bottom right corner added: a
// colour page with a picture is drawn in bands.
TestPage withPicture(TestPage p) {
  p.content += "\nq 20 0 0 20 560 5 cm BI /W 2 /H 1 /CS /RGB /BPC 8 /F /AHx ID FF000000FF00> EI Q";
  return p;
}

// A page's rows copied out, in the order asked.
struct Copy {
  int width = 0, height = 0;
  raster::PixelFormat format = raster::PixelFormat::kRGB;
  std::vector<std::vector<uint8_t>> rows;
};

Copy copyOf(PageRows& page, bool reverse) {
  Copy c{page.Width(), page.Height(), page.Format(), {}};
  c.rows.resize(static_cast<size_t>(c.height));
  const size_t len = static_cast<size_t>(c.width) * static_cast<size_t>(raster::Channels(c.format));
  for (int k = 0; k < c.height; ++k) {
    const int y = reverse ? c.height - 1 - k : k;
    const uint8_t* row = page.Row(y);
    c.rows[static_cast<size_t>(y)].assign(row, row + len);
  }
  return c;
}

Copy copyOf(const raster::ImageView& v) {
  Copy c{v.width, v.height, v.format, {}};
  const size_t len = static_cast<size_t>(v.width) * static_cast<size_t>(raster::Channels(v.format));
  for (int y = 0; y < v.height; ++y) c.rows.emplace_back(v.Row(y), v.Row(y) + len);
  return c;
}

class BandsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override {
    for (auto& r : renderers_) (void)r->Close();
    testing::RemoveTree(dir_);
  }
  Renderer& Start(Options opts = {}) {
    auto r = Renderer::New(bg(), std::move(opts));
    if (!r) throw std::runtime_error(r.error().Text());
    renderers_.push_back(*r);
    return *renderers_.back();
  }
  std::string PDF(const std::string& name, const std::vector<TestPage>& pages) {
    return testing::WriteFile(dir_, name, MakePDF(pages));
  }

  std::string dir_;
  std::vector<std::shared_ptr<Renderer>> renderers_;
};

Fit fitOf(int dpi, bool gray, bool autoGray) {
  Fit f;
  f.WidthMM = 210;
  f.HeightMM = 297;
  f.DPI = dpi;
  f.Gray = gray;
  f.AutoGray = autoGray;
  return f;
}

// Every band is the rows of the page drawn whole, byte for byte, however
// the page is cut and whichever way its rows are read.
TEST_F(BandsTest, BandsAreThePageDrawnWhole) {
  Renderer& whole = Start();
  Options small;
  small.bandBytes = 100 << 10;  // 64 rows a band at most resolutions
  Renderer& banded = Start(small);
  const std::string path = PDF("mixed.pdf", mixedPages());
  // Which pages come whole: those drawn grey, those with a hairline, and
  // a page after one that came whole is asked for whole (and drawn so).
  struct Case {
    const char* name;
    Fit fit;
    std::vector<bool> whole;
  } cases[] = {
      {"300 dpi grey", fitOf(300, true, false), {true, true, true, true, true, true}},
      {"300 dpi colour", fitOf(300, false, false), {false, false, false, true, true, true}},
      {"300 dpi colour, grey where none",
       fitOf(300, false, true),
       {false, false, false, true, true, true}},
      {"150 dpi colour, smoothed",
       fitOf(150, false, false),
       {false, false, false, true, true, true}},
      {"100 dpi grey, smoothed", fitOf(100, true, false), {true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Copy> want;
    ASSERT_TRUE(whole.PagesFit(bg(), path, c.fit, [&](int, const raster::ImageView& v) {
      want.push_back(copyOf(v));
      return base::Ok();
    }));
    ASSERT_EQ(want.size(), kMixedPages);
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(reverse ? "rows read bottom up" : "rows read in order");
      std::vector<Copy> got;
      std::vector<bool> whole;
      ASSERT_TRUE(banded.PagesFitRows(bg(), path, c.fit, [&](int, PageRows& page) {
        whole.push_back(page.Whole() != nullptr);
        got.push_back(copyOf(page, reverse));
        return base::Ok();
      }));
      EXPECT_EQ(whole, c.whole);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "page " << i + 1);
        EXPECT_EQ(got[i].width, want[i].width);
        EXPECT_EQ(got[i].height, want[i].height);
        EXPECT_EQ(got[i].format, want[i].format);
        ASSERT_EQ(got[i].rows.size(), want[i].rows.size());
        int wrong = 0;
        for (size_t y = 0; y < want[i].rows.size(); ++y) wrong += got[i].rows[y] != want[i].rows[y];
        EXPECT_EQ(wrong, 0);
      }
    }
  }
  // With auto grey, the text and grey pages come grey, the others in colour.
  std::vector<raster::PixelFormat> formats;
  ASSERT_TRUE(banded.PagesFitRows(bg(), path, fitOf(300, false, true), [&](int, PageRows& page) {
    formats.push_back(page.Format());
    return base::Ok();
  }));
  using raster::PixelFormat;
  EXPECT_THAT(formats,
              ::testing::ElementsAre(PixelFormat::kRGB, PixelFormat::kRGB, PixelFormat::kRGB,
                                     PixelFormat::kGray, PixelFormat::kGray, PixelFormat::kGray));
}

// A picture of w x h grey pixels in RGB, hex-coded.
std::string greyPicture(int w, int h) {
  std::string hex;
  for (int i = 0; i < w * h; ++i) hex += fmt::format("{0:02X}{0:02X}{0:02X}", (i * 37) % 256);
  return hex;
}

// A page whose pictures are grey in a colour space of colour (a scan, a
// phone's black-and-white photo) was drawn in colour bands, and whoever
// wrote it had to hold the whole page to learn that it was grey. With auto
// grey it is drawn grey, whole, as on a grey sheet; a picture with colour
// beside it keeps the page in colour bands.
TEST_F(BandsTest, GreyPicturesInColourAreDrawnGrey) {
  Renderer& whole = Start();
  Options small;
  small.bandBytes = 100 << 10;
  Renderer& banded = Start(small);
  const std::string picture =
      "q 400 0 0 300 100 400 cm BI /W 40 /H 30 /CS /RGB /BPC 8 /F /AHx ID " + greyPicture(40, 30) +
      "> EI Q\n";
  struct Case {
    const char* name;
    TestPage page;
    raster::PixelFormat format;
    bool whole;
  } cases[] = {
      {"grey picture", TestPage{595, 842, 0, picture}, raster::PixelFormat::kGray, true},
      {"grey picture beside one of colour", withPicture(TestPage{595, 842, 0, picture}),
       raster::PixelFormat::kRGB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PDF("grey.pdf", {c.page});
    Copy grey;
    ASSERT_TRUE(
        whole.PagesFit(bg(), path, fitOf(300, true, false), [&](int, const raster::ImageView& v) {
          grey = copyOf(v);
          return base::Ok();
        }));
    ASSERT_TRUE(banded.PagesFitRows(bg(), path, fitOf(300, false, true), [&](int, PageRows& page) {
      EXPECT_EQ(page.Format(), c.format);
      EXPECT_EQ(page.Whole() != nullptr, c.whole);
      if (page.Format() != raster::PixelFormat::kGray) return base::Ok();
      EXPECT_TRUE(copyOf(page, false).rows == grey.rows);
      return base::Ok();
    }));
  }
}

// A page read in part, or out of order, still leaves the next page right.
TEST_F(BandsTest, RowsReadInPartOrOutOfOrder) {
  Options small;
  small.bandBytes = 100 << 10;
  Renderer& r = Start(small);
  const std::string path =
      PDF("three.pdf", {withPicture(TestPage{595, 842, 0, "0 g 0 421 595 421 re f"}),
                        withPicture(TestPage{595, 842, 0, "0 g 0 0 595 421 re f"}),
                        withPicture(TestPage{595, 842, 0, ""})});
  std::vector<int> tops, bottoms;
  ASSERT_TRUE(r.PagesFitRows(bg(), path, fitOf(300, false, false), [&](int i, PageRows& page) {
    EXPECT_EQ(page.Whole(), nullptr);
    const int h = page.Height();
    if (i == 0) {
      // Only the top rows.
      tops.push_back(page.Row(10)[100]);
      return base::Ok();
    }
    // The middle, the bottom, the top, the middle again.
    (void)page.Row(h / 2);
    bottoms.push_back(page.Row(h - 10)[100]);
    tops.push_back(page.Row(10)[100]);
    (void)page.Row(h / 2 + 70);
    return base::Ok();
  }));
  EXPECT_THAT(tops, ::testing::ElementsAre(0, 255, 255));
  EXPECT_THAT(bottoms, ::testing::ElementsAre(0, 255));
}

// Every operation drawing by turns keeps its own two sheets mapped in the
// engine, however many there are, and each gets its own pages.
TEST_F(BandsTest, OperationsByTurnsKeepTheirSheets) {
  constexpr int kOps = 5;
  for (bool bands : {false, true}) {
    SCOPED_TRACE(bands ? "in bands" : "whole pages");
    Options opts;
    opts.bandBytes = bands ? 100 << 10 : 0;
    Renderer& r = Start(opts);
    const int pid = r.EnginePid();
    std::vector<std::string> paths;
    for (int t = 0; t < kOps; ++t) {
      std::vector<TestPage> pages;
      // Operation t's page i is black down to a height of its own.
      for (int i = 0; i < 4; ++i)
        pages.push_back(withPicture(
            TestPage{595, 842, 0, fmt::format("0 g 0 {} 595 {} re f", 800 - 100 * t - 20 * i,
                                              42 + 100 * t + 20 * i)}));
      paths.push_back(PDF(fmt::format("op{}.pdf", t), pages));
    }
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool go = false;
    int mappedAtOnce = 0;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ops;
    for (int t = 0; t < kOps; ++t) {
      ops.emplace_back([&, t] {
        int seen = 0;
        auto st = r.PagesFitRows(bg(), paths[t], fitOf(100, false, false), [&](int i, PageRows& p) {
          ++seen;
          // Where the black ends: (42 + 100 t + 20 i) pt from the top.
          const int edge = (42 + 100 * t + 20 * i) * 100 / 72;
          for (int y = 0; y < p.Height(); ++y)
            if ((p.Row(y)[300] == 0) != (y < edge - 1) && y != edge - 1 && y != edge) ++wrong;
          if (i == 1) {
            std::unique_lock l(mu);
            if (++waiting == kOps) {
              mappedAtOnce = sheetMappings(pid);
              go = true;
              cv.notify_all();
            }
            cv.wait(l, [&] { return go; });
          }
          return base::Ok();
        });
        if (!st || seen != 4) ++wrong;
      });
    }
    for (auto& t : ops) t.join();
    EXPECT_EQ(wrong, 0);
    // Two sheets each (the engine may have let go of none).
    EXPECT_EQ(mappedAtOnce, 2 * kOps);
    EXPECT_EQ(r.EnginePid(), pid);
  }
}

// An operation's sheets go when it ends, in this process and in the engine,
// also when it ends while another draws.
TEST_F(BandsTest, SheetsAreGivenBackWhenAnOperationEnds) {
  Options small;
  small.bandBytes = 100 << 10;
  Renderer& r = Start(small);
  const int pid = r.EnginePid();
  const std::string path = PDF("mixed.pdf", mixedPages());
  int during[2] = {-1, -1};
  ASSERT_TRUE(r.PagesFitRows(bg(), path, fitOf(300, false, true), [&](int i, PageRows& page) {
    for (int y = 0; y < page.Height(); ++y) (void)page.Row(y);
    if (i == 2) during[0] = sheetMappings(0), during[1] = sheetMappings(pid);
    return base::Ok();
  }));
  EXPECT_EQ(during[0], 2);
  EXPECT_EQ(during[1], 2);
  EXPECT_EQ(sheetMappings(0), 0);
  EXPECT_EQ(sheetMappings(pid), 0);
  ASSERT_TRUE(r.PagesFit(bg(), path, fitOf(100, false, false),
                         [](int, const raster::ImageView&) { return base::Ok(); }));
  EXPECT_EQ(sheetMappings(0), 0);
  EXPECT_EQ(sheetMappings(pid), 0);

  // One operation ends while another has the engine draw its next page.
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  int engineAfter = -1;
  std::thread longer([&] {
    EXPECT_TRUE(r.PagesFitRows(bg(), path, fitOf(100, false, false), [&](int i, PageRows&) {
      std::unique_lock l(mu);
      if (i == 0) {
        stage = 1;
        cv.notify_all();
        cv.wait(l, [&] { return stage == 2; });
      }
      if (i == 1) engineAfter = sheetMappings(pid);
      return base::Ok();
    }));
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return stage == 1; });
  }
  ASSERT_TRUE(r.PagesFit(bg(), path, fitOf(100, false, false),
                         [](int, const raster::ImageView&) { return base::Ok(); }));
  EXPECT_EQ(sheetMappings(0), 2);  // the longer one's
  {
    std::lock_guard l(mu);
    stage = 2;
    cv.notify_all();
  }
  longer.join();
  EXPECT_EQ(engineAfter, 2);
  EXPECT_EQ(sheetMappings(0), 0);
  EXPECT_EQ(sheetMappings(pid), 0);
}

}  // namespace
}  // namespace tarnwick::render
