// URF (image/urf, the UNIRAST stream of AirPrint): the writer and the page
// header reader.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/bufio.h"
#include "internal/raster/line_coding.h"
#include "internal/raster/page_writer.h"
#include "internal/raster/stream_writer.h"

namespace tarnwick::raster {

inline constexpr size_t kURFHeaderSize = 32;

// Writes a URF stream from the start of a destination it does not own. The
// file header announces SetPageCount's number (0 when not called); when a
// different number of pages was written, Close patches the count in place on
// a destination that can seek (see patchCount). URF has no mirroring fields:
// FlipX and FlipY are not written. SetPageCount takes effect when called
// before the first page.
class URFWriter : public StreamWriter {
 public:
  explicit URFWriter(base::io::Writer& w);

  base::Status Close() override;

 private:
  base::Status start() override;
  base::Status writePageHeader(const PageHeader& h) override;

  int announced_ = 0;     // the count the file header holds
  bool started_ = false;  // the file header has been written (or tried)
};

[[nodiscard]] std::unique_ptr<URFWriter> NewURFWriter(base::io::Writer& w);

// The 32-byte page header written for h.
void encodeURFHeader(const PageHeader& h, uint8_t* out);

}  // namespace tarnwick::raster
