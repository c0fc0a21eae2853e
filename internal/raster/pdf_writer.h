// Image PDF: a PDF 1.4 file whose every page is one full-page image, written
// in one pass with one cross-reference table.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/bufio.h"
#include "internal/raster/line_coding.h"
#include "internal/raster/page_writer.h"

namespace tarnwick::raster {

// Buffered output that counts the bytes accepted, to learn object offsets.
// The first write error sticks: later writes are skipped and return it.
class countingWriter {
 public:
  explicit countingWriter(base::io::Writer& w) : bw_(bufferedWriterFor(w, own_)) {}

  base::Status write(std::string_view data) {
    if (err_) return base::Fail(err_);
    if (auto st = bw_.Write(data); !st) {
      err_ = st.error();
      return st;
    }
    n_ += static_cast<int64_t>(data.size());
    return base::Ok();
  }
  // Makes every later write fail with err (a fault of our own, such as the
  // compressor's, that leaves the file unusable).
  void fail(base::Error err) {
    if (!err_) err_ = std::move(err);
  }
  // The sticky error, or the result of flushing.
  [[nodiscard]] base::Status flush();
  [[nodiscard]] int64_t n() const { return n_; }
  [[nodiscard]] const base::Error& err() const { return err_; }

 private:
  std::unique_ptr<BufferedWriter> own_;
  BufferedWriter& bw_;
  int64_t n_ = 0;
  base::Error err_;
};

// Writes to a destination it does not own; the file header is written at
// construction. Page k (from 0) takes objects 3+4k to 6+4k: its image, the
// image's length, its content and the page; the catalog (1) and page tree (2)
// are written at Close.
class PDFWriter : public PageWriter {
 public:
  explicit PDFWriter(base::io::Writer& w);

  base::Status WritePage(const PageHeader& h, const ImageView& img) override;
  base::Status WritePageRows(const PageHeader& h, RowSource& rows) override;
  // Writes the page tree, the catalog, the cross-reference table and the
  // trailer. A file with no page is a valid PDF with an empty page tree.
  base::Status Close() override;

 private:
  int alloc();
  void begin(int obj);
  template <typename... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args);
  void writeImage(const PageHeader& h, const RowFill& fill);
  base::Status writePage(const PageHeader& h, const RowFill& fill);

  countingWriter out_;
  std::vector<int64_t> offs_;  // offset of each object by number; 0 is the free head
  std::vector<int> pages_;     // page object numbers in page order
};

[[nodiscard]] std::unique_ptr<PDFWriter> NewPDFWriter(base::io::Writer& w);

}  // namespace tarnwick::raster
