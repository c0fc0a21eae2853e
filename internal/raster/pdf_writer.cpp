/*
 * Writes a PDF front to back without seeking: a page's numbers are reserved, its objects go out in
 * order, and each offset is noted as its object begins. Rows are compressed one at a time, so no
 * second copy of the page is held. All output passes through one counting writer whose first error
 * sticks, which is why many write results are dropped here and the error is looked up later. Close
 * comes last, because the page tree and the offset table need every page.
 */
#include "internal/raster/pdf_writer.h"

#include <zlib.h>

#include <string>

#include "internal/raster/line_coding.h"

namespace tarnwick::raster {

using base::Ok;
using base::Status;

namespace {

// The bytes above 0x7F in the second line mark the file as binary for transfer tools.
constexpr std::string_view kHeader = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

}  // namespace

Status countingWriter::flush() {
  if (err_) return base::Fail(err_);
  if (auto st = bw_.Flush(); !st) {
    err_ = st.error();
    return st;
  }
  return Ok();
}

// Three entries are preset (free head, catalog, page tree), so the first alloc returns 3.
PDFWriter::PDFWriter(base::io::Writer& w) : out_(w), offs_(3, 0) { (void)out_.write(kHeader); }

std::unique_ptr<PDFWriter> NewPDFWriter(base::io::Writer& w) {
  return std::make_unique<PDFWriter>(w);
}

int PDFWriter::alloc() {
  offs_.push_back(0);
  return static_cast<int>(offs_.size() - 1);
}

template <typename... Args>
void PDFWriter::printf(fmt::format_string<Args...> f, Args&&... args) {
  // fmt never looks at the locale unless asked ('L'), so numbers always use '.'.
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  (void)out_.write(std::string_view(buf.data(), buf.size()));
}

// The offset must be taken before the object's first byte is written.
void PDFWriter::begin(int obj) {
  offs_[static_cast<size_t>(obj)] = out_.n();
  printf("{} 0 obj\n", obj);
}

void PDFWriter::writeImage(const PageHeader& h, const RowFill& fill) {
  z_stream zs{};
  if (deflateInit(&zs, 1) != Z_OK) {
    out_.fail(base::NewError("raster: cannot start the image compressor"));
    return;
  }
  const size_t len = static_cast<size_t>(h.W) * static_cast<size_t>(h.bpp());
  std::vector<uint8_t> line(len);
  std::vector<uint8_t> chunk(kBufferSize);
  // A full chunk may mean that more output is waiting, so deflate runs again until it leaves room;
  // by then it has consumed the row. If the output ended exactly at the chunk's end, the extra
  // call returns Z_BUF_ERROR, which is harmless, so just Z_STREAM_ERROR counts as failure.
  auto drain = [&](int mode) {
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      int rc = deflate(&zs, mode);
      if (rc == Z_STREAM_ERROR) {
        out_.fail(base::NewError("raster: image compressor failed"));
        return false;
      }
      size_t have = chunk.size() - zs.avail_out;
      if (have > 0 &&
          !out_.write(std::string_view(reinterpret_cast<const char*>(chunk.data()), have)))
        return false;
    } while (zs.avail_out == 0);
    return true;
  };
  bool ok = true;
  for (int y = 0; y < h.H && ok; ++y) {
    if (!fill(line.data(), y)) {
      out_.fail(base::Errorf("{}: row {}", ErrRowMissing, y));
      break;
    }
    zs.next_in = line.data();
    zs.avail_in = static_cast<uInt>(len);
    ok = drain(Z_NO_FLUSH);
  }
  if (ok) {
    zs.next_in = nullptr;
    zs.avail_in = 0;
    drain(Z_FINISH);
  }
  deflateEnd(&zs);
}

Status PDFWriter::WritePage(const PageHeader& h, const ImageView& img) {
  TW_RETURN_IF_ERROR(h.check(img));
  return writePage(h, imageFill(img, h.Gray));
}

Status PDFWriter::WritePageRows(const PageHeader& h, RowSource& rows) {
  // A view without pixels carries the sizes, so the header's limits are tested before a row is
  // requested.
  TW_RETURN_IF_ERROR(h.check(ImageView{nullptr, h.W, h.H, 0, rows.format()}));
  return writePage(h, rowSourceFill(rows, h.W, h.Gray));
}

Status PDFWriter::writePage(const PageHeader& h, const RowFill& fill) {
  // PDF units are 1/72 inch: 2,480 pixels at 300 dpi give 595.20.
  const double w = static_cast<double>(h.W) * 72.0 / h.DPI;
  const double ht = static_cast<double>(h.H) * 72.0 / h.DPI;
  const int i = alloc(), l = alloc(), c = alloc(), p = alloc();

  begin(i);
  printf(
      "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} "
      "/BitsPerComponent 8 /Filter /FlateDecode /Length {} 0 R >>\nstream\n",
      h.W, h.H, h.Gray ? "/DeviceGray" : "/DeviceRGB", l);
  // The compressed size is unknown until the stream ends, so /Length refers to object l, written
  // afterwards.
  const int64_t s = out_.n();
  writeImage(h, fill);
  // Returning here keeps the broken page out of pages_.
  if (out_.err()) return base::Fail(out_.err());
  const int64_t e = out_.n();
  printf("\nendstream\nendobj\n");

  begin(l);
  printf("{}\nendobj\n", e - s);

  const std::string content = fmt::format("q {:.2f} 0 0 {:.2f} 0 0 cm /Im0 Do Q", w, ht);
  begin(c);
  printf("<< /Length {} >>\nstream\n{}\nendstream\nendobj\n", content.size(), content);

  begin(p);
  printf(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources << /XObject << "
      "/Im0 {} 0 R >> >> /Contents {} 0 R >>\nendobj\n",
      w, ht, i, c);
  pages_.push_back(p);
  return out_.flush();
}

Status PDFWriter::Close() {
  begin(2);
  printf("<< /Type /Pages /Count {} /Kids [", pages_.size());
  for (int p : pages_) printf(" {} 0 R", p);
  printf(" ] >>\nendobj\n");

  begin(1);
  printf("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");

  const int64_t x = out_.n();
  printf("xref\n0 {}\n0000000000 65535 f \n", offs_.size());
  // Each entry must be exactly 20 bytes, including the space before the newline, since readers
  // find entry k by multiplication.
  for (size_t k = 1; k < offs_.size(); ++k) printf("{:010d} 00000 n \n", offs_[k]);
  printf("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offs_.size(), x);
  return out_.flush();
}

}  // namespace tarnwick::raster
