// The sheet check and the placement of a page on the sheet.
#include <algorithm>
#include <cmath>

#include "internal/render/placement.h"
#include "internal/render/render.h"

namespace tarnwick::render {

double RoundHalfAway(double x) { return std::round(x); }  // std::round rounds halves away

std::string Fit::Describe() const {
  return fmt::format("{{WidthMM:{} HeightMM:{} DPI:{} Gray:{} Pages:{}}}", WidthMM, HeightMM, DPI,
                     Gray, Pages ? "<func>" : "<nil>");
}

base::Status Fit::Check() const {
  if (!(WidthMM > 0) || !(HeightMM > 0) || DPI <= 0)
    return base::Failf("render: bad sheet {}", Describe());
  double w = WidthMM / 25.4 * DPI;
  double h = HeightMM / 25.4 * DPI;
  // Written so that a NaN or an infinity fails as well.
  if (!(w <= kMaxSide) || !(h <= kMaxSide) || !(w * h <= kMaxPixels))
    return base::Failf("{}: {:.0f}x{:.0f} px sheet", ErrPageTooLarge, w, h);
  return base::Ok();
}

std::pair<int, int> Fit::Size() const {
  double w = RoundHalfAway(WidthMM / 25.4 * DPI);
  double h = RoundHalfAway(HeightMM / 25.4 * DPI);
  // Only a sheet that passed Check is rendered; clamp so that any other
  // input still gives a defined number.
  auto clamp = [](double x) {
    return std::isfinite(x) ? static_cast<int>(std::clamp(x, -kMaxSide, kMaxSide * 2)) : 0;
  };
  return {clamp(w), clamp(h)};
}

std::optional<Placement> Place(int sheetW, int sheetH, double u, double v, int dpi) {
  Placement p;
  if (u != v && sheetW != sheetH && (u > v) != (sheetH < sheetW)) {
    p.rotate = true;
    std::swap(u, v);
  }
  double fw = u / 72 * dpi;
  double fh = v / 72 * dpi;
  if (!(fw > 0) || !(fh > 0) || !std::isfinite(fw) || !std::isfinite(fh)) return std::nullopt;
  double s = std::min({1.0, sheetW / fw, sheetH / fh});
  p.sx = static_cast<int>(std::clamp(RoundHalfAway(fw * s), 1.0, static_cast<double>(sheetW)));
  p.sy = static_cast<int>(std::clamp(RoundHalfAway(fh * s), 1.0, static_cast<double>(sheetH)));
  p.x0 = (sheetW - p.sx) / 2;
  p.y0 = (sheetH - p.sy) / 2;
  return p;
}

}  // namespace tarnwick::render
