// What the PWG raster and URF writers share: each page is checked, then
// written as its page header followed by its line-coded rows and flushed.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/bufio.h"
#include "internal/raster/line_coding.h"
#include "internal/raster/page_writer.h"

namespace tarnwick::raster {

class StreamWriter : public PageWriter, public PageCountSetter {
 public:
  void SetPageCount(int n) override { total_ = n; }
  base::Status WritePage(const PageHeader& h, const ImageView& img) override;
  base::Status WritePageRows(const PageHeader& h, RowSource& rows) override;

 protected:
  explicit StreamWriter(base::io::Writer& w);

  // Writes what comes before the first page; called before every page and
  // at Close, so it must do its work only once.
  virtual base::Status start() = 0;
  // Writes the page header of h.
  virtual base::Status writePageHeader(const PageHeader& h) = 0;

  // Constant after construction.
  base::io::Writer& w_;
  std::unique_ptr<BufferedWriter> ownBuf_;
  BufferedWriter& bw_;  // *ownBuf_, or w_ itself when it already is a large buffer

  int total_ = 0;  // page count set by SetPageCount, 0 when not announced
  int written_ = 0;
  // Kept from page to page for coding large pages in two bands.
  twoBands bands_;

 private:
  // Starts the stream if need be, writes h's page header and then the
  // page's line records through lines, and flushes.
  base::Status writeLines(const PageHeader& h,
                          const std::function<base::Status(lineEncoder&)>& lines);
};

}  // namespace tarnwick::raster
