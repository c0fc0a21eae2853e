// PWG raster (image/pwg-raster): the writer and the page header reader.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/bufio.h"
#include "internal/raster/line_coding.h"
#include "internal/raster/page_writer.h"

namespace tarnwick::raster {

inline constexpr size_t kPWGHeaderSize = 1796;

// Writes a PWG raster stream to a destination it does not own. Each page is
// flushed to the destination before WritePage returns. Write errors are
// returned as they come; after one the caller abandons the output.
class PWGWriter : public PageWriter, public PageCountSetter {
 public:
  explicit PWGWriter(base::io::Writer& w);

  void SetPageCount(int n) override { total_ = n; }
  base::Status WritePage(const PageHeader& h, const ImageView& img) override;
  base::Status WritePageRows(const PageHeader& h, RowSource& rows) override;
  // Writes the sync word if no page was written ("RaS2" alone is an empty
  // stream), then flushes.
  base::Status Close() override;

 private:
  base::Status startStream();
  base::Status writeRows(const PageHeader& h, const RowFill& fill);

  // Constant after construction.
  base::io::Writer& w_;
  std::unique_ptr<BufferedWriter> ownBuf_;
  BufferedWriter& bw_;  // *ownBuf_, or w_ itself when it already is a large buffer

  int total_ = 0;  // announced page count, 0 when not announced
  int written_ = 0;
  bool started_ = false;  // the sync word has been written
};

[[nodiscard]] std::unique_ptr<PWGWriter> NewPWGWriter(base::io::Writer& w);

// The PWG self-describing name of a portrait page of this size, or "" when
// no known size is within 2 points on both sides.
[[nodiscard]] std::string_view pageSizeName(int w, int h, int dpi);

// The 1796-byte page header written for h; total is TotalPageCount.
void encodePWGHeader(const PageHeader& h, int total, uint8_t* out);

}  // namespace tarnwick::raster
