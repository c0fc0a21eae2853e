// JPEG input and output: the whole-image decoder and the one-page writer
// (libturbojpeg, quality 92).
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/image.h"
#include "internal/raster/page_writer.h"

namespace tarnwick::convert {

inline constexpr int kJPEGQuality = 92;
// A progressive JPEG with more scans is refused: every scan costs a pass
// over the whole image, and a small file can hold a hundred thousand empty
// ones. Real encoders write at most a few dozen.
inline constexpr int kMaxJPEGScans = 500;

// Asked again and again while a JPEG decodes (before every scan and every
// few rows); an error stops the decode and is returned as it is.
using jpegStop = std::function<base::Status()>;

// Decodes the JPEG file at path into an image of format (kGray or kRGB).
// Grey, YCbCr, RGB, CMYK and YCCK files are read; CMYK is turned into RGB,
// inverted when the file carries Adobe's marker. An image above 40,000,000
// pixels is refused before it is decoded, with an ErrPageTooLarge wrap.
// Decoder errors read "convert: jpeg: ..." and count as ErrUnsupportedFormat:
// no retry makes a broken image readable; so does a file of more than
// kMaxJPEGScans scans.
[[nodiscard]] base::Result<raster::Image> decodeJPEG(const std::string& path,
                                                     raster::PixelFormat format,
                                                     const jpegStop& stop = {});

// Composes an image with premultiplied alpha onto white, in place; other
// images are left unchanged.
void onWhite(raster::Image& img);

// Writes one page as a JPEG straight to its output.
class jpegWriter final : public raster::PageWriter {
 public:
  explicit jpegWriter(base::io::Writer& w) : w_(w) {}

  base::Status WritePage(const raster::PageHeader& h, const raster::ImageView& img) override;
  // The rows are gathered into one image first: the encoder takes it whole.
  base::Status WritePageRows(const raster::PageHeader& h, raster::RowSource& rows) override;
  base::Status Close() override { return base::Ok(); }

 private:
  base::io::Writer& w_;
  bool done_ = false;  // a page has been written
};

}  // namespace tarnwick::convert
