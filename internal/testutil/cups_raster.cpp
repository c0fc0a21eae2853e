/*
 * Reads a raster file page by page, moving each complete page to the caller's list and stopping at
 * the first short row. Running out of headers ends the loop with ok unchanged.
 */
#include "internal/testutil/cups_raster.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tarnwick::testutil {

bool ReadCupsRaster(const std::string& path, std::vector<CupsPage>& pages) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (r == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  CupsPage p;
  while (cupsRasterReadHeader2(r, &p.h)) {
    const size_t len = p.h.cupsBytesPerLine;
    p.pixels.assign(len * p.h.cupsHeight, 0);
    for (unsigned y = 0; y < p.h.cupsHeight && ok; ++y)
      ok = cupsRasterReadPixels(r, p.pixels.data() + y * len, static_cast<unsigned>(len)) == len;
    if (!ok) break;
    pages.push_back(std::move(p));
    p = CupsPage();
  }
  cupsRasterClose(r);
  // cupsRasterClose frees the reader but leaves the descriptor open.
  close(fd);
  return ok;
}

}  // namespace tarnwick::testutil
