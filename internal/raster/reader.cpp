#include "internal/raster/reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/raster/line_coding.h"

namespace tarnwick::raster {

using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kPWGSync = "RaS2";
constexpr std::string_view kURFMagic{"UNIRAST\0", 8};

}  // namespace

Result<rasterStream> start(base::io::Reader& r) {
  rasterStream s;
  s.br = &bufferedReaderFor(r, s.own);
  std::string_view head = s.br->Peek(8);
  if (head.size() >= 4 && head.substr(0, 4) == kPWGSync) {
    s.br->Discard(4);
    s.pwg = true;
    return s;
  }
  if (head == kURFMagic) {
    s.br->Discard(8);
    uint8_t count[4];  // the announced page count; pages are read until the stream ends
    if (!s.br->ReadFull(count, sizeof count)) return Failf("{}: URF file header", ErrNotRaster);
    return s;
  }
  return Fail(ErrNotRaster);
}

Result<PageHeader> nextHeader(const rasterStream& s) {
  return s.pwg ? readPWGHeader(*s.br) : readURFHeader(*s.br);
}

Status decodePage(BufferedReader& br, const PageHeader& h, Image& img) {
  if (h.W <= 0 || h.H <= 0 || h.DPI <= 0)
    return Failf("{}: page {}x{} at {} dpi", ErrNotRaster, h.W, h.H, h.DPI);
  TW_RETURN_IF_ERROR(checkDims(static_cast<uint32_t>(h.W), static_cast<uint32_t>(h.H),
                               static_cast<uint32_t>(h.DPI)));
  const PixelFormat format = h.Gray ? PixelFormat::kGray : PixelFormat::kRGB;
  if (img.format() != format || img.width() != h.W || img.height() != h.H) {
    img = Image();  // let the old pixels go before the new ones are made
    img = Image(h.W, h.H, format);
  }
  // Colour lines are stored as they come (red, green, blue): the image's rows
  // have the layout of a decoded line, so lines decode straight into place.
  const size_t len = static_cast<size_t>(h.W) * static_cast<size_t>(h.bpp());
  for (int y = 0; y < h.H;) {
    auto repeat = br.ReadByte();
    if (!repeat) {
      if (base::Is(repeat.error(), base::ErrEOF)) return Fail(base::ErrUnexpectedEOF);
      return Fail(repeat.error());
    }
    uint8_t* row = img.Row(y);
    TW_RETURN_IF_ERROR(decodeLine(br, std::span<uint8_t>(row, len), h.bpp()));
    // Repeats that would pass the bottom of the page are dropped.
    const int rows = std::min(int{*repeat} + 1, h.H - y);
    for (int i = 1; i < rows; ++i) std::memcpy(img.Row(y + i), row, len);
    y += rows;
  }
  return Ok();
}

Status ReadPages(base::io::Reader& r, const PageFunc& fn) {
  TW_ASSIGN_OR_RETURN(rasterStream s, start(r));
  Image img;
  int pages = 0;
  for (;;) {
    auto h = nextHeader(s);
    if (!h) {
      if (pages > 0 && base::Is(h.error(), base::ErrEOF)) return Ok();
      return Fail(h.error());
    }
    TW_RETURN_IF_ERROR(decodePage(*s.br, *h, img));
    ++pages;
    TW_RETURN_IF_ERROR(fn(*h, img));
  }
}

Result<PageHeader> FirstHeader(base::io::Reader& r) {
  TW_ASSIGN_OR_RETURN(rasterStream s, start(r));
  auto h = nextHeader(s);
  if (!h && base::Is(h.error(), base::ErrEOF)) return Failf("{}: no pages", ErrNotRaster);
  return h;
}

}  // namespace tarnwick::raster
