// Prepare: plans the conversion of one document for one printer and has the
// pages produced into a new output file.
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "internal/convert/convert.h"
#include "internal/convert/pages.h"
#include "internal/convert/plan.h"

namespace tarnwick::convert {

using base::Fail;
using base::Failf;
using base::Result;

namespace {

// Runs f, turning an exception (a fault of ours or of a library) into an
// error.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Failf("{}: {}", ErrInternal, e.what());
  } catch (...) {
    return Failf("{}: unknown fault", ErrInternal);
  }
}

bool lists(const model::Caps& caps, std::string_view format) {
  return std::find(caps.Formats.begin(), caps.Formats.end(), format) != caps.Formats.end();
}

// The header of a raster document that the printer can take as it is.
bool rasterPasses(const raster::PageHeader& h, const model::Caps& caps, bool gray, bool duplex,
                  bool tumble, Flips flips) {
  const int dx = crossDPI(h), dy = feedDPI(h);
  if (dx != dy) return false;
  if (std::find(caps.Resolutions.begin(), caps.Resolutions.end(), int64_t{dx}) ==
      caps.Resolutions.end())
    return false;
  if (h.Gray != gray) return false;
  if (duplex && (!h.Duplex || h.Tumble != tumble || flips.x || flips.y)) return false;
  return true;
}

Result<Output> prepare(const base::Context& ctx, render::Renderer& r, const std::string& path,
                       std::string_view hint, const model::Caps& caps, const Options& opts,
                       std::string& outPath) {
  if (ctx.Done()) return Fail(ctx.Err());
  TW_ASSIGN_OR_RETURN(std::string format, inputFormat(path, hint));
  TW_ASSIGN_OR_RETURN(Selector sel, parsePageRanges(opts.PageRanges));
  const bool jpeg = format == model::kFormatJPEG;
  if (sel && jpeg && !want(sel, 1)) return Fail(ErrNoPageSelected);

  const bool gray = opts.Gray || !caps.Color;
  const bool duplex = opts.Duplex && caps.Duplex;
  const bool tumble = duplex && opts.Tumble;
  const Flips flips = backFlips(caps.SheetBack, tumble);

  if (lists(caps, format) && (!sel || jpeg)) {
    if (format == model::kFormatPDF || jpeg) return Output{path, format};
    TW_ASSIGN_OR_RETURN(raster::PageHeader first, firstHeader(path));
    if (rasterPasses(first, caps, gray, duplex, tumble, flips)) return Output{path, format};
  }

  source s;
  s.ctx = ctx;
  s.r = &r;
  s.path = path;
  s.format = format;
  s.dpi = pickDPI(caps.Resolutions);
  s.lower = lowerDPIs(caps.Resolutions);
  s.gray = gray;
  s.media = pickMedia(caps, opts.Media);
  s.sel = std::move(sel);

  std::string_view out;
  if (lists(caps, model::kFormatPWGRaster)) {
    out = model::kFormatPWGRaster;
  } else if (lists(caps, model::kFormatURF)) {
    out = model::kFormatURF;
  } else if (lists(caps, model::kFormatJPEG)) {
    TW_ASSIGN_OR_RETURN(int n, pageCount(s));
    if (n == 1) {
      out = model::kFormatJPEG;
    } else if (lists(caps, model::kFormatPDF)) {
      out = model::kFormatPDF;
    } else {
      return Failf("{}: {} pages for a JPEG-only printer", ErrNoTargetFormat, n);
    }
  } else if (lists(caps, model::kFormatPDF)) {
    out = model::kFormatPDF;
  } else {
    return Fail(ErrNoTargetFormat);
  }

  s.autoGray = out == model::kFormatPWGRaster && !gray;

  if (format == model::kFormatPDF || jpeg) {
    render::Fit fit;
    fit.WidthMM = s.media.WidthMM;
    fit.HeightMM = s.media.HeightMM;
    fit.Gray = gray;
    TW_ASSIGN_OR_RETURN(s.dpi, fitDPI(s.dpi, s.lower, [&fit](int d) {
                          fit.DPI = d;
                          return static_cast<bool>(fit.Check());
                        }));
  }

  if (opts.Stream) {
    // A PDF that does not load, or a selection of none of its pages, is
    // told before anything goes to the printer, as a conversion into a
    // file would tell it.
    if (format == model::kFormatPDF) {
      TW_ASSIGN_OR_RETURN(int n, pageCount(s));
      if (n == 0) return Fail(ErrNoPageSelected);
    }
    // Each call draws the pages afresh, bound to its own context.
    Output o{path, std::string(out)};
    o.Produce = [s, out, duplex, tumble, flips](const base::Context& pctx,
                                                base::io::Writer& w) -> base::Status {
      source run = s;
      run.ctx = pctx;
      return guarded([&] { return convert(run, w, out, duplex, tumble, flips.x, flips.y); });
    };
    return o;
  }

  TW_ASSIGN_OR_RETURN(auto created, createOut(path, out));
  auto& [file, name] = created;
  outPath = name;
  base::Status st = convert(s, file, out, duplex, tumble, flips.x, flips.y);
  base::Status closed = file.Close();
  if (!st) return Fail(st.error());
  if (!closed) return Fail(closed.error());
  return Output{name, std::string(out)};
}

}  // namespace

Result<Output> Prepare(const base::Context& ctx, render::Renderer& r, const std::string& path,
                       std::string_view hint, const model::Caps& caps, const Options& opts) {
  std::string outPath;
  Result<Output> res = guarded([&] { return prepare(ctx, r, path, hint, caps, opts, outPath); });
  if (!res && !outPath.empty()) ::unlink(outPath.c_str());
  return res;
}

}  // namespace tarnwick::convert
