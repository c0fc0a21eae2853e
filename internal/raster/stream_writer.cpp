#include "internal/raster/stream_writer.h"

namespace tarnwick::raster {

StreamWriter::StreamWriter(base::io::Writer& w) : w_(w), bw_(bufferedWriterFor(w, ownBuf_)) {}

base::Status StreamWriter::WritePage(const PageHeader& h, const ImageView& img) {
  TW_RETURN_IF_ERROR(h.check(img));
  return writeRows(h, imageFill(img, h.Gray));
}

base::Status StreamWriter::WritePageRows(const PageHeader& h, RowSource& rows) {
  TW_RETURN_IF_ERROR(h.check(ImageView{nullptr, h.W, h.H, 0, rows.format()}));
  return writeRows(h, rowSourceFill(rows, h.W, h.Gray));
}

base::Status StreamWriter::writeRows(const PageHeader& h, const RowFill& fill) {
  TW_RETURN_IF_ERROR(start());
  TW_RETURN_IF_ERROR(writePageHeader(h));
  TW_RETURN_IF_ERROR(newLineEncoder(bw_, h.bpp(), h.W).writeRows(h.H, fill));
  ++written_;
  return bw_.Flush();
}

}  // namespace tarnwick::raster
