/*
 * Writes the 12-byte file header and 32-byte page headers of a URF stream, and parses page headers
 * back. start puts out the file header once and remembers the count in it; Close calls start too,
 * so a stream without pages still gets a header. Close then compares that count with the pages
 * written and patches it if they differ. readURFHeader expects a reader already past the file
 * header.
 */
#include "internal/raster/urf.h"

#include <cstring>

#include "internal/raster/line_coding.h"
#include "internal/raster/reader.h"

namespace tarnwick::raster {

using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Offset of the page count in the file header, after the 8-byte magic.
constexpr int64_t kCountOffset = 8;

enum : uint8_t { kOneSided = 1, kShortEdge = 2, kLongEdge = 3 };
constexpr uint8_t kQualityNormal = 4;

}  // namespace

void encodeURFHeader(const PageHeader& h, uint8_t* out) {
  // Bytes 4 to 11 and 24 to 31 are not set below and stay zero.
  std::memset(out, 0, kURFHeaderSize);
  out[0] = h.Gray ? 8 : 24;
  out[1] = h.Gray ? 0 : 1;
  // Tumble counts only with Duplex; alone it still gives kOneSided.
  out[2] = !h.Duplex ? kOneSided : h.Tumble ? kShortEdge : kLongEdge;
  out[3] = kQualityNormal;
  putBE32(out + 12, static_cast<uint32_t>(h.W));
  putBE32(out + 16, static_cast<uint32_t>(h.H));
  putBE32(out + 20, static_cast<uint32_t>(h.DPI));
}

URFWriter::URFWriter(base::io::Writer& w) : StreamWriter(w) {}

std::unique_ptr<URFWriter> NewURFWriter(base::io::Writer& w) {
  return std::make_unique<URFWriter>(w);
}

Status URFWriter::start() {
  if (started_) return Ok();
  started_ = true;  // a failed header is reported once, never written twice
  announced_ = total_;
  uint8_t head[12] = {'U', 'N', 'I', 'R', 'A', 'S', 'T', 0};
  putBE32(head + 8, static_cast<uint32_t>(announced_));
  return bw_.Write(head, sizeof head);
}

Status URFWriter::writePageHeader(const PageHeader& h) {
  uint8_t head[kURFHeaderSize];
  encodeURFHeader(h, head);
  return bw_.Write(head, sizeof head);
}

Status URFWriter::Close() {
  TW_RETURN_IF_ERROR(start());
  // The patch goes straight to w_, so bytes still held in bw_ must go out first.
  TW_RETURN_IF_ERROR(bw_.Flush());
  // Compared with what the header says, so a late SetPageCount cannot hide
  // a wrong count.
  if (written_ != announced_)
    TW_RETURN_IF_ERROR(patchCount(w_, kCountOffset, static_cast<uint32_t>(written_)));
  return Ok();
}

Result<PageHeader> readURFHeader(BufferedReader& br) {
  uint8_t b[kURFHeaderSize];
  if (auto st = br.ReadFull(b, sizeof b); !st) {
    if (st.error() == base::ErrEOF) return Fail(st.error());  // clean end of the stream
    return Failf("{}: URF page header: {}", ErrNotRaster, st.error().Text());
  }
  const uint32_t w = getBE32(b + 12), h = getBE32(b + 16), dpi = getBE32(b + 20);
  // Checks the unsigned values before they are narrowed to int.
  TW_RETURN_IF_ERROR(checkDims(w, h, dpi));
  PageHeader ph;
  ph.W = static_cast<int>(w);
  ph.H = static_cast<int>(h);
  ph.DPI = static_cast<int>(dpi);
  ph.FeedDPI = ph.DPI;
  // 0 and 1 both mean one-sided; any other value but kShortEdge, such as 7, reads as duplex
  // without tumble.
  ph.Duplex = b[2] > 1;
  ph.Tumble = b[2] == kShortEdge;
  const unsigned bits = b[0], space = b[1];
  // Depth and colour space must agree: 24 bits with space 0 is refused, though 8 bits with space 0
  // is grey.
  if (bits == 8 && (space == 0 || space == 4)) {
    ph.Gray = true;
  } else if (bits == 24 && (space == 1 || space == 3 || space == 5)) {
    ph.Gray = false;
  } else {
    return Failf("{}: unsupported URF colour (bpp {}, space {})", ErrNotRaster, bits, space);
  }
  return ph;
}

}  // namespace tarnwick::raster
