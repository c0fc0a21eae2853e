#include "internal/convert/pages.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "internal/base/text.h"
#include "internal/convert/convert.h"
#include "internal/convert/jpeg.h"
#include "internal/raster/pdf_writer.h"
#include "internal/raster/pwg.h"
#include "internal/raster/urf.h"

namespace tarnwick::convert {

using base::Fail;
using base::Failf;
using base::Ok;
using base::Status;
using raster::PageHeader;
using raster::PixelFormat;

namespace {

int64_t roundDiv(int64_t num, int64_t den) { return (2 * num + den) / (2 * den); }

bool withinLimits(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= raster::kMaxSide && h <= raster::kMaxSide &&
         w * h <= raster::kMaxPixels;
}

render::Fit sheetFit(const source& s) {
  render::Fit fit;
  fit.WidthMM = s.media.WidthMM;
  fit.HeightMM = s.media.HeightMM;
  fit.DPI = s.dpi;
  fit.Gray = s.gray;
  fit.AutoGray = s.autoGray;
  return fit;
}

// The rows of a page that the renderer draws in bands as they are read.
class BandRows final : public Rows {
 public:
  explicit BandRows(render::PageRows& page)
      : Rows(page.Width(), page.Height(), page.Format()), page_(page) {}
  const uint8_t* Row(int y) override { return page_.Row(y); }

 private:
  render::PageRows& page_;
};

// Renders the pages of a PDF and writes each as it comes. The renderer
// already draws the next page, or the next band of a large one, in its
// engine while this one is written, into memory of the conversion's own, so
// the page is written where it lies: no copy, no second thread, and no more
// of a large page in memory than two bands. The renderer is free for others
// meanwhile: a write that waits on a printer that reads slowly holds up no
// one else.
Status renderPages(const base::Context& ctx, render::Renderer& r, const std::string& path,
                   const render::Fit& fit, const std::function<Status(Rows&)>& write) {
  return r.PagesFitRows(ctx, path, fit, [&](int, render::PageRows& page) -> Status {
    try {
      if (const raster::ImageView* v = page.Whole()) {
        ViewRows rows(*v);
        return write(rows);
      }
      BandRows rows(page);
      return write(rows);
    } catch (const std::exception& e) {
      return Failf("{}: {}", ErrInternal, e.what());
    }
  });
}

}  // namespace

int crossDPI(const PageHeader& h) { return h.DPI; }
int feedDPI(const PageHeader& h) { return h.feedDPI(); }

std::pair<int64_t, int64_t> rescaled(int w, int h, int dx, int dy, int d) {
  return {roundDiv(int64_t{w} * d, dx), roundDiv(int64_t{h} * d, dy)};
}

Status readRaster(const source& s, const raster::PageFunc& fn) {
  TW_ASSIGN_OR_RETURN(base::io::File f, base::io::File::OpenRead(s.path));
  int n = 0;
  bool inCallback = false;
  Status st = raster::ReadPages(f, [&](const PageHeader& h, raster::Image& img) {
    ++n;
    inCallback = true;
    Status r = fn(h, img);
    inCallback = !r;
    return r;
  });
  if (st || inCallback) return st;
  if (n == 0 && st.error() == base::ErrEOF) return Failf("{}: no pages", raster::ErrNotRaster);
  if (st.error() == base::ErrUnexpectedEOF)
    return Failf("{}: page {}: {}", raster::ErrNotRaster, n + 1, st.error());
  return st;
}

Status pages(const source& s, bool toImage, const pageSink& sink) {
  auto step = [&](Rows& page, int dpi) -> Status {
    if (s.ctx.Done()) return Fail(s.ctx.Err());
    return sink(page, dpi);
  };

  if (s.format == model::kFormatJPEG) {
    // The decode answers the job's end and its own time limit between scans
    // and rows, as a PDF page's rendering does.
    const auto deadline = std::chrono::steady_clock::now() + s.jpegLimit;
    auto stop = [&]() -> Status {
      if (s.ctx.Done()) return Fail(s.ctx.Err());
      if (std::chrono::steady_clock::now() >= deadline)
        return Fail(base::WrapErrors(fmt::format("convert: jpeg: decoding takes longer than {}",
                                                 base::FormatDuration(s.jpegLimit)),
                                     {ErrUnsupportedFormat}));
      return Ok();
    };
    TW_ASSIGN_OR_RETURN(raster::Image img,
                        decodeJPEG(s.path, s.gray ? PixelFormat::kGray : PixelFormat::kRGB, stop));
    render::Fit fit = sheetFit(s);
    fit.Gray = false;
    TW_RETURN_IF_ERROR(fit.Check());
    auto [pw, ph] = fit.Size();
    ResampleRows page(img.View(), pw, ph, fitBox(img.width(), img.height(), pw, ph));
    return step(page, s.dpi);
  }

  if (s.format == model::kFormatPDF) {
    if (s.r == nullptr) return Failf("{}: no renderer for a PDF", ErrInternal);
    render::Fit fit = sheetFit(s);
    fit.Pages = [&s](int i) { return s.want(int64_t{i} + 1); };
    return renderPages(s.ctx, *s.r, s.path, fit, [&](Rows& page) { return step(page, s.dpi); });
  }

  int n = 0;
  return readRaster(s, [&](const PageHeader& h, raster::Image& img) -> Status {
    ++n;
    if (!s.want(n)) return Ok();
    const int dx = crossDPI(h), dy = feedDPI(h);
    int d = 0;
    if (toImage) {
      // PDF and JPEG take the page at its own resolution; a page whose two
      // resolutions differ is first made square at the lower one.
      d = std::min(dx, dy);
    } else if (dx == s.dpi && dy == s.dpi) {
      d = s.dpi;
    } else {
      TW_ASSIGN_OR_RETURN(d, fitDPI(s.dpi, s.lower, [&](int c) {
                            auto [w, hh] = rescaled(h.W, h.H, dx, dy, c);
                            return withinLimits(w, hh);
                          }));
    }
    if (d == dx && d == dy) {
      ViewRows page(img.View());
      return step(page, d);
    }
    auto [w, hh] = rescaled(h.W, h.H, dx, dy, d);
    auto page = ScaleRows(img.View(), static_cast<int>(std::max<int64_t>(w, 1)),
                          static_cast<int>(std::max<int64_t>(hh, 1)));
    return step(*page, d);
  });
}

base::Result<int> pageCount(const source& s) {
  if (s.format == model::kFormatJPEG) return 1;
  if (s.format == model::kFormatPDF) {
    if (s.r == nullptr) return Failf("{}: no renderer for a PDF", ErrInternal);
    TW_ASSIGN_OR_RETURN(int n, s.r->PageCount(s.ctx, s.path));
    return s.selected(n);
  }
  int n = 0;
  TW_RETURN_IF_ERROR(readRaster(s, [&n](const PageHeader&, raster::Image&) {
    ++n;
    return Ok();
  }));
  return s.selected(n);
}

Status convert(const source& s, base::io::Writer& out, std::string_view format, bool duplex,
               bool tumble, bool flipX, bool flipY) {
  std::unique_ptr<raster::PageWriter> w;
  raster::PageCountSetter* counter = nullptr;
  const bool rasterOut = format == model::kFormatPWGRaster || format == model::kFormatURF;
  if (format == model::kFormatPWGRaster) {
    auto p = raster::NewPWGWriter(out);
    counter = p.get();
    w = std::move(p);
  } else if (format == model::kFormatURF) {
    auto p = raster::NewURFWriter(out);
    counter = p.get();
    w = std::move(p);
  } else if (format == model::kFormatJPEG) {
    w = std::make_unique<jpegWriter>(out);
  } else if (format == model::kFormatPDF) {
    w = raster::NewPDFWriter(out);
  } else {
    return Failf("{}: no writer for {}", ErrInternal, base::Quote(format));
  }

  if (counter != nullptr && s.format == model::kFormatPDF && s.r != nullptr) {
    // Only a hint for the stream header: the pages themselves report a
    // document that cannot be read.
    if (auto n = s.r->PageCount(s.ctx, s.path)) counter->SetPageCount(s.selected(*n));
  }

  int written = 0;
  const bool mirrorBacks = duplex && rasterOut && (flipX || flipY);
  auto sink = [&](Rows& page, int dpi) -> Status {
    ++written;
    PageHeader h;
    h.W = page.W;
    h.H = page.H;
    h.DPI = dpi;
    h.Gray = s.gray || (page.format() == PixelFormat::kGray &&
                        (format == model::kFormatPDF || format == model::kFormatPWGRaster));
    h.Duplex = duplex;
    h.Tumble = tumble;
    // A page without colour goes as grey, as a printer's driver sends it:
    // a third of the bytes, and no colour page on the printer's counter.
    // PWG raster says so page by page, and every PWG printer takes grey.
    // The renderer draws most such pages grey already (source::autoGray);
    // one it drew in colour is looked at here.
    std::optional<GreyRows> grey;
    std::optional<ColourLookahead> ahead;
    Rows* out = &page;
    if (format == model::kFormatPWGRaster && !h.Gray && page.format() == PixelFormat::kRGB) {
      if (const raster::ImageView* v = page.Direct()) {
        if (Colourless(*v)) {
          h.Gray = true;
          out = &grey.emplace(*v);
        }
      } else if (ahead.emplace(page); ahead->colourless()) {
        h.Gray = true;
        out = &grey.emplace(ahead->kept());
      } else {
        out = &*ahead;
      }
    }
    if (mirrorBacks && written % 2 == 0) {
      h.FlipX = flipX;
      h.FlipY = flipY;
      MirrorRows back(*out, flipX, flipY);
      return writeRows(*w, h, back);
    }
    return writeRows(*w, h, *out);
  };
  TW_RETURN_IF_ERROR(pages(s, !rasterOut, sink));
  if (written == 0) return Fail(ErrNoPageSelected);
  return w->Close();
}

}  // namespace tarnwick::convert
