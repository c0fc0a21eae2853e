// Where a page lands on a sheet.
#pragma once

#include <optional>

namespace tarnwick::render {

// The page's box on the sheet, in sheet pixels, and whether the page is
// turned a quarter clockwise into it.
struct Placement {
  bool rotate = false;
  int x0 = 0;
  int y0 = 0;
  int sx = 0;
  int sy = 0;
};

// Fits a page of u x v points at dpi onto a sheet of sheetW x sheetH pixels:
// turned when one is landscape and the other portrait (a square page or sheet
// never is), shrunk to fit but never enlarged, centred. Nothing when the page
// has no size at that resolution.
[[nodiscard]] std::optional<Placement> Place(int sheetW, int sheetH, double u, double v, int dpi);

// Rounds half away from zero.
[[nodiscard]] double RoundHalfAway(double x);

}  // namespace tarnwick::render
