// libcups as an independent reader of PWG raster and URF files. For tests
// only.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::testutil {

// A page read by libcups.
struct CupsPage {
  cups_page_header2_t h{};
  std::vector<uint8_t> pixels;  // cupsBytesPerLine x cupsHeight
};

// Every page of a PWG raster or URF file, read with libcups and appended to
// pages; false when the file does not open or a page is short (the pages
// before it are kept).
[[nodiscard]] bool ReadCupsRaster(const std::string& path, std::vector<CupsPage>& pages);

}  // namespace tarnwick::testutil
