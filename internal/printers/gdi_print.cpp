/*
 * Prints a PDF by rendering each page to a bitmap and stretching it onto a spooler device context.
 * printPDF sets up the renderer, the device context and one layout for the whole job, then runs
 * gdiDoc once per spooler document. For every copy, renderPages fills the shared dibPage and calls
 * back to have it drawn in bands. Since one buffer serves all pages, a page must be drawn before
 * the next is rendered. On an early error the unfinished document is aborted before the device
 * context is deleted.
 */
#include "internal/printers/gdi_print.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/printers/spooler.h"
#include "internal/printers/system_queues.h"

namespace tarnwick::printers {

// Works out the drawing area from the device's figures, then lowers the resolution until the
// renderer's own Check accepts the fit. Fit.Gray keeps its default here; the caller sets it
// afterwards.
base::Result<pageLayout> planPage(int dpiX, int dpiY, int printW, int printH, int physW, int physH,
                                  int offX, int offY, int maxDPI) {
  if (dpiX <= 0 || dpiY <= 0 || printW <= 0 || printH <= 0)
    return base::Fail(base::NewError("printers: the printer reports no page size or resolution"));
  // The area sits in the middle of the sheet with equal margins on both
  // sides, so that a page is not shifted towards the larger margin.
  auto axis = [](int o, int p, int r) -> std::pair<int, int> {
    // f is the margin on the far side. With p = 4960, o = 100 and r = 4700, f is 160, so both
    // margins become 160, the area is 4640 wide and it starts 60 pixels into the printable area.
    int f = p - o - r;
    // Figures that contradict each other, or margins that would eat the whole sheet, fall back to
    // the full printable area.
    if (o < 0 || f < 0) return {0, r};
    int m = std::max(o, f);
    int area = p - 2 * m;
    if (area > 0) return {m - o, area};
    return {0, r};
  };
  auto [x, w] = axis(offX, physW, printW);
  auto [y, h] = axis(offY, physH, printH);
  double wi = static_cast<double>(w) / dpiX, hi = static_cast<double>(h) / dpiY;
  // The longer side may not exceed 65535 pixels and the page not 40 million in all. For 8 by 10
  // inches that gives 6553 and then 707, before the device's lower resolution and maxDPI cut it
  // further.
  int64_t cand = static_cast<int64_t>(65535.0 / std::max(wi, hi));
  cand = std::min(cand, static_cast<int64_t>(std::sqrt(40'000'000.0 / (wi * hi))));
  cand = std::min<int64_t>(cand, std::min(dpiX, dpiY));
  if (maxDPI > 0 && maxDPI < cand) cand = maxDPI;
  for (; cand > 0; cand--) {
    render::Fit fit;
    fit.WidthMM = 25.4 * wi;
    fit.HeightMM = 25.4 * hi;
    fit.DPI = static_cast<int>(cand);
    if (fit.Check()) return pageLayout{fit, x, y, w, h};
  }
  return base::Fail(base::NewError("printers: the printer's page cannot be rendered"));
}

// Splits rows into strips of perBand, the last one possibly shorter; no rows give no bands. Both
// edges of a strip come from the same running product, so neighbours meet without gap or overlap
// and the heights add up to height: 3 rows on 10 pixels, one per band, get 3, 3 and 4.
std::vector<band> bands(int rows, int top, int height, int perBand) {
  if (perBand < 2) perBand = 1;
  std::vector<band> out;
  for (int s = 0; s < rows; s += perBand) {
    int n = std::min(perBand, rows - s);
    // 64 bits wide, because height times a row number can overflow an int.
    int64_t d = height;
    int destY = top + static_cast<int>(d * s / rows);
    int destH = static_cast<int>(d * (s + n) / rows - d * s / rows);
    out.push_back({s, n, destY, destH});
  }
  return out;
}

void dibPage::fill(const raster::ImageView& img, bool gray) {
  W = img.width;
  H = img.height;
  Gray = gray;
  // Rows are padded to a multiple of 4 bytes, as a DIB requires: 5 colour pixels take 15 bytes and
  // are stored in 16.
  Stride = ((static_cast<size_t>(gray ? 8 : 24) * static_cast<size_t>(W) / 8) + 3) & ~size_t{3};
  size_t need = Stride * static_cast<size_t>(H);
  // The buffer only grows, so after a larger page its size says nothing about this one; Stride and
  // H do.
  if (Bits.size() < need) Bits.resize(need);
  int ch = img.channels();
  for (int y = 0; y < H; y++) {
    const uint8_t* in = img.Row(y);
    uint8_t* out = Bits.data() + static_cast<size_t>(y) * Stride;
    if (gray) {
      if (img.gray()) {
        std::memcpy(out, in, static_cast<size_t>(W));
        continue;
      }
      for (int x = 0; x < W; x++, in += ch)
        out[x] =
            static_cast<uint8_t>((19595u * in[0] + 38470u * in[1] + 7471u * in[2] + 32768u) >> 16);
    } else {
      for (int x = 0; x < W; x++, in += ch, out += 3) {
        if (img.gray()) {
          out[0] = out[1] = out[2] = in[0];
        } else {
          // The image is RGB, while a 24-bit DIB stores blue first.
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
      }
    }
  }
}

// Fields are written byte by byte, low byte first, and those left out stay zero. A grey page also
// gets a palette that maps each index to the same grey level.
std::vector<uint8_t> dibPage::header(int rows) const {
  std::vector<uint8_t> h(40 + (Gray ? 256 * 4 : 0), 0);
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) h[off + i] = (v >> (8 * i)) & 0xff;
  };
  put32(0, 40);
  put32(4, static_cast<uint32_t>(W));
  put32(8, static_cast<uint32_t>(-rows));  // negative: top-down
  h[12] = 1;                               // planes
  h[14] = Gray ? 8 : 24;
  put32(20, static_cast<uint32_t>(Stride * static_cast<size_t>(rows)));
  if (Gray) {
    put32(32, 256);
    for (int i = 0; i < 256; i++) h[40 + 4 * i] = h[41 + 4 * i] = h[42 + 4 * i] = uint8_t(i);
  }
  return h;
}

base::Status renderPages(const base::Context& ctx, const pageSource& src, const std::string& path,
                         const render::Fit& fit, dibPage& page,
                         const std::function<base::Status(int)>& perPage) {
  // The page count is known only from what src returns, so the loop ends by asking for one index
  // too many: a 3-page file is asked for 0 to 3. A file without pages succeeds with nothing drawn.
  for (int i = 0;; i++) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto n = src(ctx, path, fit, i, [&](const raster::ImageView& img) -> base::Status {
      page.fill(img, fit.Gray);
      return base::Ok();
    });
    if (!n) return base::Fail(n.error());
    if (i >= *n) return base::Ok();
    TW_RETURN_IF_ERROR(perPage(i));
  }
}

base::Status drawPage(const base::Context& ctx, platform::Spooler& sp, platform::DeviceContext dc,
                      const dibPage& page, const pageLayout& layout) {
  // An empty page would also have a Stride of zero, which the next line divides by.
  if (page.W == 0 || page.H == 0) return base::Ok();
  // A 2480 pixel wide colour page has a Stride of 7440, so a band holds 563 rows. A row larger
  // than the limit still gets a band of its own.
  int perBand = static_cast<int>(std::max<size_t>(1, (4u << 20) / page.Stride));
  for (const band& b : bands(page.H, layout.y, layout.height, perBand)) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // When the page is shrunk, a band can fall between two device rows: 3 rows on 2 pixels, one
    // per band, give heights 0, 1 and 1.
    if (b.DestH == 0) continue;
    // Each band is passed as a bitmap of its own, with its own row count in the header and the
    // data pointer moved to its first row, which is why the source offset stays 0.
    std::vector<uint8_t> hdr = page.header(b.Rows);
    auto st = sp.StretchDIBits(dc, layout.x, b.DestY, layout.width, b.DestH, 0, 0, page.W, b.Rows,
                               page.Bits.data() + static_cast<size_t>(b.Y0) * page.Stride, hdr,
                               platform::kDIBRGBColors, platform::kSrcCopy);
    if (!st) return base::Fail(winErr("StretchDIBits", st.error()));
  }
  return base::Ok();
}

namespace {

// One spooler document holding `copies` copies of every page. accepted,
// when set, is given the id of the spooler's job as for Doc::Accepted.
base::Status gdiDoc(const base::Context& ctx, platform::Spooler& sp, platform::DeviceContext dc,
                    const pageSource& src, int64_t copies, dibPage& page, const Doc& doc,
                    const pageLayout& layout, const std::string& queue,
                    const std::function<bool(int64_t)>& accepted) {
  if (auto st = sp.StartDoc(dc, docTitle(doc.Title)); !st)
    return base::Fail(winErr("StartDoc " + queue, st.error()));
  // Set only once FinishDoc has succeeded, so every earlier return, a failed FinishDoc included,
  // aborts the document. A later error from waitSpooled does not.
  bool ended = false;
  struct Aborter {
    platform::Spooler& sp;
    platform::DeviceContext dc;
    bool& ended;
    ~Aborter() {
      if (!ended) sp.AbortDoc(dc);
    }
  } aborter{sp, dc, ended};
  auto perPage = [&](int i) -> base::Status {
    if (auto st = sp.StartPage(dc); !st)
      return base::Fail(winErr(fmt::format("StartPage {}", i + 1), st.error()));
    TW_RETURN_IF_ERROR(drawPage(ctx, sp, dc, page, layout));
    if (auto st = sp.EndPage(dc); !st)
      return base::Fail(winErr(fmt::format("EndPage {}", i + 1), st.error()));
    return base::Ok();
  };
  // Each copy renders the whole file again, so copies come out collated: 1, 2, 1, 2.
  for (int64_t c = 0; c < copies; c++)
    TW_RETURN_IF_ERROR(renderPages(ctx, src, doc.Path, layout.fit, page, perPage));
  auto id = sp.FinishDoc(dc);
  if (!id) return base::Fail(winErr("EndDoc", id.error()));
  ended = true;
  // Without a positive id there is no job to wait for, and the finished document counts as
  // success.
  if (*id > 0) {
    // As for a raw document.
    const bool kept = accepted && accepted(*id);
    return waitSpooled(ctx, sp, queue, *id, kept, doc, "EndDoc");
  }
  return base::Ok();
}

}  // namespace

base::Status winspoolBackend::printPDF(const base::Context& ctx, const Doc& doc) {
  if (!env_.Renderer)
    return base::Fail(base::NewError("printers: no PDF renderer for Windows printing"));
  auto renderer = env_.Renderer(ctx);
  if (!renderer) return base::Fail(renderer.error());
  std::shared_ptr<render::Renderer> r = *renderer;
  // The lambda holds its own reference to the renderer, keeping it alive as long as src.
  pageSource src = [r](const base::Context& c, const std::string& path, const render::Fit& fit,
                       int index, const render::ImageCallback& fn) {
    return r->PageFit(c, path, fit, index, fn);
  };

  jobMode mode = jobDevMode(doc);
  auto dc = sp_->CreateDC("WINSPOOL", queue_, mode.devMode);
  if (!dc) return base::Fail(winErr("CreateDC " + queue_, dc.error()));
  // Declared only after CreateDC succeeded, so it never deletes a context that was not made.
  struct Deleter {
    platform::Spooler& sp;
    platform::DeviceContext dc;
    ~Deleter() { sp.DeleteDC(dc); }
  } deleter{*sp_, *dc};

  auto cap = [&](int i) { return sp_->GetDeviceCaps(*dc, i); };
  auto layout = planPage(cap(platform::kLogPixelsX), cap(platform::kLogPixelsY),
                         cap(platform::kHorzRes), cap(platform::kVertRes),
                         cap(platform::kPhysicalWidth), cap(platform::kPhysicalHeight),
                         cap(platform::kPhysicalOffsetX), cap(platform::kPhysicalOffsetY), 300);
  if (!layout) return base::Failf("{} ({})", layout.error(), queue_);
  layout->fit.Gray = mode.settings.colour == 1;
  (void)sp_->SetStretchBltMode(*dc, platform::kColorOnColor);

  int64_t loop = std::max<int64_t>(1, mode.loop);
  int64_t docs = 1, perDoc = loop;
  // An empty devMode is treated like a two-sided job. Three copies then become three documents of
  // one copy each; otherwise they are one document of three.
  if (loop >= 2 &&
      (mode.devMode.empty() || mode.settings.duplex == 2 || mode.settings.duplex == 3)) {
    // Copies inside one two-sided document would let a copy start on the
    // back of the previous copy's last sheet.
    docs = loop;
    perDoc = 1;
  }
  dibPage page;
  for (int64_t d = 0; d < docs; d++) {
    // Only a print that is one spooler job can be followed by its id.
    auto st = gdiDoc(ctx, *sp_, *dc, src, perDoc, page, doc, *layout, queue_,
                     docs == 1 ? doc.Accepted : nullptr);
    if (!st) {
      // If the first document fails, its error is returned as it is. Later failures report the
      // copies already finished: the third of three documents failing gives 2 of 3.
      if (d == 0) return st;
      return base::Fail(PartialError::Make(d * perDoc, docs * perDoc, st.error()));
    }
  }
  return base::Ok();
}

}  // namespace tarnwick::printers
