// The one page-writing interface that conversion drives every output format
// through.
#pragma once

#include "internal/base/error.h"
#include "internal/raster/image.h"
#include "internal/raster/page_header.h"

namespace tarnwick::raster {

// Rows of a page produced one at a time, so that a producer (scaling,
// rotation) can hand each row straight to the line coder without building a
// second page image.
class RowSource {
 public:
  virtual ~RowSource() = default;
  [[nodiscard]] virtual PixelFormat format() const = 0;
  // Row y (called once for each y = 0 .. H-1, in order): W pixels of
  // format(), valid until the next call; nullptr when the row cannot be
  // made (the source knows why), and the writer then ends the page with an
  // ErrRowMissing wrap, writing nothing more of it: a page with a part
  // missing never goes out as whole.
  [[nodiscard]] virtual const uint8_t* Row(int y) = 0;
};

inline const base::Error ErrRowMissing = base::NewError("raster: a row of the page cannot be made");

class PageWriter {
 public:
  virtual ~PageWriter() = default;
  // Writes one page. img must be W x H of h (any format, any stride); its
  // pixels are composited onto white and written as h.Gray says.
  [[nodiscard]] virtual base::Status WritePage(const PageHeader& h, const ImageView& img) = 0;
  // Writes one page whose W x H pixels come row by row from rows.
  [[nodiscard]] virtual base::Status WritePageRows(const PageHeader& h, RowSource& rows) = 0;
  // Ends the output. It does not close the destination.
  [[nodiscard]] virtual base::Status Close() = 0;
};

// Writers whose stream announces its page count (PWG raster and URF).
class PageCountSetter {
 public:
  virtual ~PageCountSetter() = default;
  // The number of pages that will be written; call before the first page.
  virtual void SetPageCount(int n) = 0;
};

}  // namespace tarnwick::raster
