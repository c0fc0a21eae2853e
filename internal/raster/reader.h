// Reading PWG raster and URF streams: format detection, the page loop and
// the decoding of each page's pixels.
//
// Faults in a stream are ErrNotRaster, bare (not a raster stream at all) or
// wrapped with a detail. A stream that ends inside pixel data gives the plain
// base::ErrUnexpectedEOF; read errors of the source pass through unchanged.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/bufio.h"
#include "internal/raster/image.h"
#include "internal/raster/page_header.h"

namespace tarnwick::raster {

// Called once a page with its header and pixels: kGray for gray pages, kRGB
// for colour pages, of exactly W x H. The image is reused for the next page of
// the same kind and size: copy what must outlive the call. The callback may
// change the pixels in place.
using PageFunc = std::function<base::Status(const PageHeader&, Image&)>;

// Reads every page of r and calls fn for each. Returns no error after the last
// page, fn's error as soon as it fails (no later page is read), or the first
// read or format error. A stream with a file header and no page at all gives
// the plain base::ErrEOF.
[[nodiscard]] base::Status ReadPages(base::io::Reader& r, const PageFunc& fn);

// The first page's header, read without decoding any pixel. A stream with a
// file header and no page gives "no pages" around ErrNotRaster.
[[nodiscard]] base::Result<PageHeader> FirstHeader(base::io::Reader& r);

// The internal steps, for this package and its tests.

// A detected stream: the reader it is read through and its format.
struct rasterStream {
  std::unique_ptr<BufferedReader> own;  // set when start made the buffer
  BufferedReader* br = nullptr;
  bool pwg = false;
};

// Detects the format and consumes the file header.
[[nodiscard]] base::Result<rasterStream> start(base::io::Reader& r);
// The next page header; base::ErrEOF at a clean end of the stream.
[[nodiscard]] base::Result<PageHeader> nextHeader(const rasterStream& s);
[[nodiscard]] base::Result<PageHeader> readPWGHeader(BufferedReader& br);
[[nodiscard]] base::Result<PageHeader> readURFHeader(BufferedReader& br);
// Decodes h's pixels into prev when it has the page's kind and size, else
// into a new image stored in prev.
[[nodiscard]] base::Status decodePage(BufferedReader& br, const PageHeader& h, Image& prev);

}  // namespace tarnwick::raster
