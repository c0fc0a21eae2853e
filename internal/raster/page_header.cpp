/*
 * Validates page sizes and prints headers for error texts; one check compares a header with the
 * image to be written, the other bounds raw values read from a stream.
 */
#include "internal/raster/page_header.h"

namespace tarnwick::raster {

std::string FormatHeader(const PageHeader& h) {
  return fmt::format("{{W:{} H:{} DPI:{} Gray:{} Duplex:{} Tumble:{} FlipX:{} FlipY:{}}}", h.W, h.H,
                     h.DPI, h.Gray, h.Duplex, h.Tumble, h.FlipX, h.FlipY);
}

// The area is computed in 64 bits because 65,535 x 65,535 overflows an int.
base::Status PageHeader::check(const ImageView& img) const {
  // No upper bound on the resolution: a writer takes whatever conversion chose.
  if (W <= 0 || H <= 0 || DPI <= 0 || W > kMaxSide || H > kMaxSide ||
      static_cast<int64_t>(W) * H > kMaxPixels)
    return base::Failf("raster: bad page header {}", *this);
  if (img.width != W || img.height != H)
    return base::Failf("raster: image is ({},{}), header says {}x{}", img.width, img.height, W, H);
  return base::Ok();
}

// Both the sides and the area are limited: 4,960 x 7,016 is 34,799,360 pixels and passes, while
// 10,000 x 10,000 fails on area alone.
base::Status checkDims(uint32_t w, uint32_t h, uint32_t dpi) {
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || dpi < 1 || dpi > kMaxDPI ||
      static_cast<uint64_t>(w) * h > static_cast<uint64_t>(kMaxPixels))
    return base::Failf("{}: page {}x{} at {} dpi", ErrNotRaster, w, h, dpi);
  return base::Ok();
}

}  // namespace tarnwick::raster
