// Page production: reads the document page by page, brings each selected
// page to the planned form and writes it in the output format. For this
// package and its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/convert/plan.h"
#include "internal/convert/rows.h"
#include "internal/model/printer.h"
#include "internal/raster/reader.h"
#include "internal/render/render.h"

namespace tarnwick::convert {

// How long a JPEG may take to decode, as long as the renderer gives a PDF
// page: a file that takes longer is refused.
inline constexpr base::Duration kJPEGDecodeLimit = std::chrono::seconds(60);

// What planning hands page production.
struct source {
  base::Context ctx = base::Context::Background();  // looked at before every page
  render::Renderer* r = nullptr;                    // the shared renderer (PDF input)
  std::string path;                                 // the spooled document
  std::string format;                               // its format
  int dpi = 0;                                      // the planned resolution
  std::vector<int> lower;                           // the printer's resolutions, highest first
  bool gray = false;                                // grey output
  bool autoGray = false;                            // grey pages where they have no colour
  model::Media media;                               // the sheet
  Selector sel;                                     // none selects every page
  base::Duration jpegLimit = kJPEGDecodeLimit;      // see kJPEGDecodeLimit

  [[nodiscard]] bool want(int64_t n) const { return convert::want(sel, n); }
  [[nodiscard]] int selected(int total) const { return convert::selected(sel, total); }
};

// Where a produced page goes: the page's rows and the resolution it is at.
using pageSink = std::function<base::Status(Rows& page, int dpi)>;

// Writes every selected page to out in format ("image/pwg-raster",
// "image/urf", "image/jpeg" or "application/pdf"); the back sides of
// two-sided raster output are mirrored by flipX and flipY. Fails with
// ErrNoPageSelected when no page was written.
[[nodiscard]] base::Status convert(const source& s, base::io::Writer& out, std::string_view format,
                                   bool duplex, bool tumble, bool flipX, bool flipY);

// The number of selected pages of the document.
[[nodiscard]] base::Result<int> pageCount(const source& s);

// Runs fn over every page of the raster input. A stream without any page is
// a wrapped raster::ErrNotRaster, and so is one cut short inside a page: a
// spooled document does not grow, so neither is worth another try.
[[nodiscard]] base::Status readRaster(const source& s, const raster::PageFunc& fn);

// Produces every selected page into sink. toImage says the output is PDF or
// JPEG, which take raster pages at their own resolution.
[[nodiscard]] base::Status pages(const source& s, bool toImage, const pageSink& sink);

// The resolutions of a raster page across and along the feed.
[[nodiscard]] int crossDPI(const raster::PageHeader& h);
[[nodiscard]] int feedDPI(const raster::PageHeader& h);

// The size of a w x h page at (dx, dy) dpi rescaled to d dpi, rounded half
// away from zero.
[[nodiscard]] std::pair<int64_t, int64_t> rescaled(int w, int h, int dx, int dy, int d);

}  // namespace tarnwick::convert
