/*
 * Brings whole images and row sources onto one path that starts the stream, writes the page
 * header, codes the lines and flushes.
 */
#include "internal/raster/stream_writer.h"

namespace tarnwick::raster {

// ownBuf_ must be declared before bw_, since it is handed to bufferedWriterFor while bw_ is being
// bound.
StreamWriter::StreamWriter(base::io::Writer& w) : w_(w), bw_(bufferedWriterFor(w, ownBuf_)) {}

base::Status StreamWriter::WritePage(const PageHeader& h, const ImageView& img) {
  TW_RETURN_IF_ERROR(h.check(img));
  return writeLines(h, [&](lineEncoder& e) { return e.writePage(img); });
}

base::Status StreamWriter::WritePageRows(const PageHeader& h, RowSource& rows) {
  // No pixels exist yet, so a view with null data carries just size and format into the check.
  TW_RETURN_IF_ERROR(h.check(ImageView{nullptr, h.W, h.H, 0, rows.format()}));
  const RowFill fill = rowSourceFill(rows, h.W, h.Gray);
  return writeLines(h, [&](lineEncoder& e) { return e.writeRows(h.H, fill); });
}

base::Status StreamWriter::writeLines(const PageHeader& h,
                                      const std::function<base::Status(lineEncoder&)>& lines) {
  TW_RETURN_IF_ERROR(start());
  TW_RETURN_IF_ERROR(writePageHeader(h));
  lineEncoder e = newLineEncoder(bw_, h.bpp(), h.W, &bands_);
  TW_RETURN_IF_ERROR(lines(e));
  ++written_;
  return bw_.Flush();
}

}  // namespace tarnwick::raster
