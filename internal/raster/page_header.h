// The description of one raster page, shared by every reader and writer.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/raster/image.h"

namespace tarnwick::raster {

// Page limits shared by the renderer, the raster readers and writers,
// conversion and the GDI printing.
inline constexpr int kMaxSide = 65535;
inline constexpr int64_t kMaxPixels = 40'000'000;
// The highest resolution a raster stream may declare.
inline constexpr int kMaxDPI = 9600;

// Every fault the readers find in a raster stream is this error, bare or
// wrapped ("raster: not a PWG or URF raster stream: run past end of line").
// No retry can mend it.
inline const base::Error ErrNotRaster = base::NewError("raster: not a PWG or URF raster stream");

struct PageHeader {
  int W = 0;            // page width in pixels
  int H = 0;            // page height in pixels
  int DPI = 0;          // resolution, the same across and along the page
  bool Gray = false;    // 8-bit gray when true, else 8-bit RGB
  bool Duplex = false;  // the page belongs to a two-sided job
  bool Tumble = false;  // two-sided on the short edge
  bool FlipX = false;   // mirrored across (cross-feed transform -1)
  bool FlipY = false;   // mirrored along (feed transform -1)
  // The resolution along the feed when a read PWG page states another one
  // than across (DPI); 0 means the same as DPI. Writers write DPI for both.
  int FeedDPI = 0;

  // Bytes per pixel of a line: 1 for gray, 3 for RGB.
  [[nodiscard]] int bpp() const { return Gray ? 1 : 3; }
  // The resolution along the feed.
  [[nodiscard]] int feedDPI() const { return FeedDPI > 0 ? FeedDPI : DPI; }
  // Whether img can be written as this page: positive sizes within the page
  // limits, and an image of exactly W x H. Writers call it before writing.
  [[nodiscard]] base::Status check(const ImageView& img) const;

  // FeedDPI 0 and FeedDPI == DPI describe the same page.
  bool operator==(const PageHeader& o) const {
    return W == o.W && H == o.H && DPI == o.DPI && Gray == o.Gray && Duplex == o.Duplex &&
           Tumble == o.Tumble && FlipX == o.FlipX && FlipY == o.FlipY && feedDPI() == o.feedDPI();
  }
};

// The header with its field names: {W:0 H:10 DPI:300 Gray:true ...}.
[[nodiscard]] std::string FormatHeader(const PageHeader& h);

// The bounds of a header read from a stream: sides 1 to 65,535 pixels,
// 1 to 9,600 dpi and at most 40,000,000 pixels; otherwise a wrapped
// ErrNotRaster "page WxH at D dpi".
[[nodiscard]] base::Status checkDims(uint32_t w, uint32_t h, uint32_t dpi);

}  // namespace tarnwick::raster

template <>
struct fmt::formatter<tarnwick::raster::PageHeader> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnwick::raster::PageHeader& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick::raster::FormatHeader(h), ctx);
  }
};
