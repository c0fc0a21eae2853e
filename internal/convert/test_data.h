// Documents for the conversion tests, made by real tools (Ghostscript,
// libturbojpeg) or written by hand, and independent readers of the output
// (libcups' raster reader, libturbojpeg, qpdf, pdfinfo).
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/testutil/cups_raster.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::convert::testing {

// A fresh temporary folder, removed by the caller with RemoveTree.
[[nodiscard]] std::string MakeTempDir();
void RemoveTree(const std::string& dir);
// The names in dir, sorted.
[[nodiscard]] std::vector<std::string> ListDir(const std::string& dir);
void WriteFile(const std::string& path, const std::string& data);
[[nodiscard]] std::string ReadFile(const std::string& path);

using ::tarnwick::testutil::HaveProgram;
// Runs argv and waits for it; returns its exit code (-1 when it could not
// run) and appends its standard output to *out when given. Standard error
// is dropped.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);

// PostScript for pages of widthPt x heightPt points: page k (1-based) shows
// a black 15 mm square whose left edge is 10 + 25 (k - 1) mm from the left
// and whose top edge is 20 mm from the top, so that the page can be told
// from its mark and a mirror moves the mark.
[[nodiscard]] std::string MarkedPS(int pages, double widthPt, double heightPt);
// Text pages: many lines of a built-in font.
[[nodiscard]] std::string TextPS(int pages);

// Ghostscript: PostScript to PDF, or to PWG raster / URF at a resolution
// (xdpi x ydpi), 8-bit sRGB or grey.
[[nodiscard]] bool PSToPDF(const std::string& ps, const std::string& pdfPath);
[[nodiscard]] bool PSToRaster(const std::string& ps, const std::string& path, bool urf, int xdpi,
                              int ydpi, bool gray);

// A hand-written PDF whose pages have these MediaBox sizes (points) and
// contents; no pages gives a valid PDF with an empty page tree.
struct HandPage {
  double width = 595.28;
  double height = 841.89;
  std::string content;
};
[[nodiscard]] std::string HandPDF(const std::vector<HandPage>& pages);
// A PDF of photo pages: each page one full-page JPEG (DCTDecode) image.
[[nodiscard]] std::string PhotoPDF(int pages, int pxW, int pxH);

// A JPEG of w x h pixels (gray or RGB): a smooth pattern with a black
// square in the top-left eighth and a red top row, at quality 90.
[[nodiscard]] std::string MakeJPEG(int w, int h, bool gray);

// A JPEG decoded by libturbojpeg.
struct DecodedJPEG {
  int width = 0;
  int height = 0;
  int components = 0;  // 1 grey, 3 colour
  std::vector<uint8_t> pixels;
};
[[nodiscard]] bool DecodeJPEG(const std::string& data, DecodedJPEG& out);

using ::tarnwick::testutil::CupsPage;
using ::tarnwick::testutil::ReadCupsRaster;

// The centre of the dark pixels (below 128) of a chunky 8-bit page, or
// (-1, -1) when there are none.
struct Point {
  double x = -1;
  double y = -1;
};
[[nodiscard]] Point DarkCentre(const uint8_t* pixels, int width, int height, int channels,
                               size_t stride);
[[nodiscard]] Point DarkCentre(const CupsPage& p);

}  // namespace tarnwick::convert::testing
