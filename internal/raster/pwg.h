// PWG raster (image/pwg-raster): the writer and the page header reader.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/bufio.h"
#include "internal/raster/line_coding.h"
#include "internal/raster/page_writer.h"
#include "internal/raster/stream_writer.h"

namespace tarnwick::raster {

inline constexpr size_t kPWGHeaderSize = 1796;

// Writes a PWG raster stream to a destination it does not own. Each page is
// flushed to the destination before WritePage returns. Write errors are
// returned as they come; after one the caller abandons the output.
class PWGWriter : public StreamWriter {
 public:
  explicit PWGWriter(base::io::Writer& w);

  // Writes the sync word if no page was written ("RaS2" alone is an empty
  // stream), then flushes.
  base::Status Close() override;

 private:
  base::Status start() override;
  base::Status writePageHeader(const PageHeader& h) override;

  bool started_ = false;  // the sync word has been written
};

[[nodiscard]] std::unique_ptr<PWGWriter> NewPWGWriter(base::io::Writer& w);

// The PWG self-describing name of a portrait page of this size, or "" when
// no known size is within 2 points on both sides.
[[nodiscard]] std::string_view pageSizeName(int w, int h, int dpi);

// The 1796-byte page header written for h; total is TotalPageCount.
void encodePWGHeader(const PageHeader& h, int total, uint8_t* out);

}  // namespace tarnwick::raster
