// The drawn path of the spooler backend: a PDF rendered page by page with
// the shared renderer and drawn as bitmaps on a device context of the queue,
// stretched to the device's resolution by the spooler. Pure helpers and the
// steps of winspoolBackend::printPDF, for the package and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/spooler.h"
#include "internal/raster/image.h"
#include "internal/render/render.h"

namespace tarnwick::printers {

// Where a page goes on the device: the sheet to render at, and the drawing
// area in device pixels relative to the printable area's top left corner.
struct pageLayout {
  render::Fit fit;
  int x = 0, y = 0, width = 0, height = 0;
};

[[nodiscard]] base::Result<pageLayout> planPage(int dpiX, int dpiY, int printW, int printH,
                                                int physW, int physH, int offX, int offY,
                                                int maxDPI);

// A horizontal strip of a page drawn by one StretchDIBits call.
struct band {
  int Y0 = 0, Rows = 0, DestY = 0, DestH = 0;
  bool operator==(const band&) const = default;
};
[[nodiscard]] std::vector<band> bands(int rows, int top, int height, int perBand);

// One rendered page as a bottom-up-free (top-down) device-independent
// bitmap, reused for every page and copy of a job.
struct dibPage {
  int W = 0, H = 0;
  size_t Stride = 0;
  bool Gray = false;
  std::vector<uint8_t> Bits;

  void fill(const raster::ImageView& img, bool gray);
  // The BITMAPINFOHEADER (and grey palette) for `rows` rows of this page.
  [[nodiscard]] std::vector<uint8_t> header(int rows) const;
};

// The one renderer operation the drawn path needs (render::Renderer::PageFit).
using pageSource = std::function<base::Result<int>(const base::Context& ctx,
                                                   const std::string& path, const render::Fit& fit,
                                                   int index, const render::ImageCallback& fn)>;

// Renders every page of path onto page and runs perPage(i) for each.
[[nodiscard]] base::Status renderPages(const base::Context& ctx, const pageSource& src,
                                       const std::string& path, const render::Fit& fit,
                                       dibPage& page,
                                       const std::function<base::Status(int)>& perPage);
// Draws page on the device context in bands of at most 4 MiB.
[[nodiscard]] base::Status drawPage(const base::Context& ctx, platform::Spooler& sp,
                                    platform::DeviceContext dc, const dibPage& page,
                                    const pageLayout& layout);

}  // namespace tarnwick::printers
