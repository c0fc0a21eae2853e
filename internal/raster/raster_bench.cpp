// Speed of the page codecs on full A4 pages at 300 dpi: writing PWG raster
// and URF (of a document page and of a photo page), reading them back, and
// writing image PDF.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "internal/base/io.h"
#include "internal/raster/pdf_writer.h"
#include "internal/raster/pwg.h"
#include "internal/raster/reader.h"
#include "internal/raster/urf.h"

namespace tarnwick::raster {
namespace {

constexpr int kW = 2480, kH = 3508;

// A page like a rendered document: white margins, text-like noise in lines,
// a photo-like block and a few rules.
Image documentPage(PixelFormat f) {
  Image img(kW, kH, f);
  const int ch = Channels(f);
  // Starts from white in all channels. The loops below change at most three channels, so an RGBA
  // page keeps alpha 255 throughout.
  std::memset(img.data(), 255, img.stride() * kH);
  // The fixed seed gives the same page on each run, so timings stay comparable.
  std::mt19937 rng(1);
  for (int y = 300; y < 3200; ++y) {
    uint8_t* row = img.Row(y);
    // Bands of 40 rows alternate between text and blank: rows 320 to 359 divide to 8, which is
    // even, so they hold text; rows 360 to 399 divide to 9 and stay white.
    const bool textLine = (y / 40) % 2 == 0;
    for (int x = 200; x < 2280; ++x) {
      uint8_t* p = row + x * ch;
      // The photo block takes precedence over text. Its limits are exclusive, so it covers x 401
      // to 1999 and y 2001 to 2799.
      if (y > 2000 && y < 2800 && x > 400 && x < 2000) {
        for (int c = 0; c < std::min(ch, 3); ++c) p[c] = static_cast<uint8_t>((x + y * c) ^ rng());
      } else if (textLine && rng() % 5 == 0) {
        for (int c = 0; c < std::min(ch, 3); ++c) p[c] = 0;
      }
    }
  }
  return img;
}

// A page of photo, edge to edge: smooth colour with grain, so that
// neighbouring pixels are seldom equal.
Image photoPage(PixelFormat f) {
  Image img(kW, kH, f);
  const int ch = Channels(f);
  std::mt19937 rng(2);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = img.Row(y);
    // The gradient holds still for nine pixels across, so it is the grain of 0 to 15 that breaks
    // up runs. The sum can pass 255 and wraps in the cast: at x 2479, y 0, c 0 it is 275 plus
    // grain, stored as 19 plus grain.
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < ch; ++c)
        row[x * ch + c] = static_cast<uint8_t>((x / 9 + y / 7 + 40 * c) + rng() % 16);
  }
  return img;
}

template <bool kPWG>
void BM_WriteRaster(benchmark::State& state) {
  const bool gray = state.range(0) != 0;
  const PixelFormat f = gray ? PixelFormat::kGray : PixelFormat::kRGB;
  Image img = state.range(1) != 0 ? photoPage(f) : documentPage(f);
  PageHeader h{.W = kW, .H = kH, .DPI = 300, .Gray = gray};
  // The page is built before the loop and so is not timed; each round makes a new writer, so its
  // setup and Close are.
  for (auto _ : state) {
    base::io::Discard out;
    std::unique_ptr<PageWriter> w;
    if (kPWG)
      w = NewPWGWriter(out);
    else
      w = NewURFWriter(out);
    if (!w->WritePage(h, img.View()) || !w->Close()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
// Arguments: gray, photo page.
BENCHMARK(BM_WriteRaster<true>)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRaster<false>)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Starts from RGBA pixels, so the time includes turning them into the gray or RGB samples of the
// written page.
void BM_WriteRasterFromRGBA(benchmark::State& state) {
  Image img = documentPage(PixelFormat::kRGBA);
  PageHeader h{.W = kW, .H = kH, .DPI = 300, .Gray = state.range(0) != 0};
  for (auto _ : state) {
    base::io::Discard out;
    PWGWriter w(out);
    if (!w.WritePage(h, img.View()) || !w.Close()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_WriteRasterFromRGBA)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadRaster(benchmark::State& state) {
  const bool gray = state.range(0) != 0;
  Image img = documentPage(gray ? PixelFormat::kGray : PixelFormat::kRGB);
  base::io::StringWriter sw;
  PWGWriter w(sw);
  // Two pages of equal kind and size let the second decode into the image ReadPages kept from the
  // first, as in a real document.
  for (int i = 0; i < 2; ++i)
    if (!w.WritePage({.W = kW, .H = kH, .DPI = 300, .Gray = gray}, img.View())) std::abort();
  if (!w.Close()) std::abort();
  for (auto _ : state) {
    base::io::StringReader r(sw.str());
    auto st = ReadPages(r, [](const PageHeader&, Image& page) -> base::Status {
      benchmark::DoNotOptimize(page.data());
      return base::Ok();
    });
    if (!st) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * 2 * kW * kH);
}
BENCHMARK(BM_ReadRaster)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WritePDF(benchmark::State& state) {
  const bool gray = state.range(0) != 0;
  Image img = documentPage(gray ? PixelFormat::kGray : PixelFormat::kRGB);
  for (auto _ : state) {
    base::io::Discard out;
    PDFWriter w(out);
    if (!w.WritePage({.W = kW, .H = kH, .DPI = 300, .Gray = gray}, img.View()) || !w.Close())
      state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_WritePDF)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::raster

BENCHMARK_MAIN();
