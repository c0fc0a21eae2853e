/*
 * Converts page headers to and from the 1796-byte big-endian PWG form and supplies the PWG parts
 * of a stream writer. The sync word goes out once, before the first page or at Close, and each
 * page then begins with an encoded header. Encoder and reader share one table of offsets, so a
 * change there moves both sides together. Reading starts after the sync word, which the caller
 * must already have consumed.
 */
#include "internal/raster/pwg.h"

#include <cmath>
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

// Offsets of the PWG 5102.4 page header fields that are read or written.
enum : size_t {
  kOffDuplex = 272,
  kOffHWResX = 276,
  kOffHWResY = 280,
  kOffNumCopies = 340,
  kOffPageSizeW = 352,
  kOffPageSizeH = 356,
  kOffTumble = 368,
  kOffWidth = 372,
  kOffHeight = 376,
  kOffBitsPerColor = 384,
  kOffBitsPerPixel = 388,
  kOffBytesPerLine = 392,
  kOffColorOrder = 396,
  kOffColorSpace = 400,
  kOffNumColors = 420,
  kOffTotalPageCount = 452,
  kOffCrossFeedTransform = 456,
  kOffFeedTransform = 460,
  kOffPageSizeName = 1732,
};

// The encoder emits only SGray and SRGB; the other two are accepted when reading and treated as
// plain RGB.
enum : uint32_t {
  kSpaceRGB = 1,
  kSpaceSGray = 18,
  kSpaceSRGB = 19,
  kSpaceAdobeRGB = 20,
};

// The transform fields hold 1 or -1; this is -1 as an unsigned word.
constexpr uint32_t kFlipped = 0xFFFFFFFF;

struct PageSize {
  std::string_view name;
  double w, h;  // points
};

// Portrait sizes only, so A4 landscape finds no name. The entries lie far enough apart that a page
// can match at most one, and their order does not matter.
constexpr PageSize kPageSizes[] = {
    {"iso_a4_210x297mm", 595.28, 841.89}, {"iso_a5_148x210mm", 419.53, 595.28},
    {"iso_a6_105x148mm", 297.64, 419.53}, {"iso_a3_297x420mm", 841.89, 1190.55},
    {"na_letter_8.5x11in", 612, 792},     {"na_legal_8.5x14in", 612, 1008},
    {"na_index-4x6_4x6in", 288, 432},
};

double points(int px, int dpi) { return static_cast<double>(px) * 72.0 / dpi; }

}  // namespace

std::string_view pageSizeName(int w, int h, int dpi) {
  const double pw = points(w, dpi), ph = points(h, dpi);
  for (const auto& s : kPageSizes)
    if (std::fabs(pw - s.w) < 2 && std::fabs(ph - s.h) < 2) return s.name;
  return {};
}

// out must have room for kPWGHeaderSize bytes. h is taken as valid: nothing here checks for a zero
// DPI or negative sizes.
void encodePWGHeader(const PageHeader& h, int total, uint8_t* out) {
  // Fields not set below must read as zero, among them the colour order, which readPWGHeader
  // insists on, and the terminators of both strings.
  std::memset(out, 0, kPWGHeaderSize);
  std::memcpy(out, "PwgRaster", 9);
  auto put = [out](size_t off, uint32_t v) { putBE32(out + off, v); };
  const uint32_t dpi = static_cast<uint32_t>(h.DPI);
  put(kOffDuplex, h.Duplex ? 1 : 0);
  put(kOffHWResX, dpi);
  put(kOffHWResY, dpi);
  put(kOffNumCopies, 1);
  // lround takes halves away from zero: 25 pixels at 144 dpi are 12.5 points, written as 13.
  put(kOffPageSizeW, static_cast<uint32_t>(std::lround(points(h.W, h.DPI))));
  put(kOffPageSizeH, static_cast<uint32_t>(std::lround(points(h.H, h.DPI))));
  put(kOffTumble, h.Duplex && h.Tumble ? 1 : 0);
  put(kOffWidth, static_cast<uint32_t>(h.W));
  put(kOffHeight, static_cast<uint32_t>(h.H));
  put(kOffBitsPerColor, 8);
  put(kOffBitsPerPixel, h.Gray ? 8 : 24);
  put(kOffBytesPerLine, static_cast<uint32_t>(h.W * h.bpp()));
  put(kOffColorSpace, h.Gray ? kSpaceSGray : kSpaceSRGB);
  put(kOffNumColors, h.Gray ? 1 : 3);
  put(kOffTotalPageCount, static_cast<uint32_t>(total));
  put(kOffCrossFeedTransform, h.FlipX ? kFlipped : 1);
  put(kOffFeedTransform, h.FlipY ? kFlipped : 1);
  // At most 63 characters, so the 64-byte field that ends the header keeps a zero at its end. An
  // empty name may have a null data pointer, which must not reach memcpy.
  std::string_view name = pageSizeName(h.W, h.H, h.DPI).substr(0, 63);
  if (!name.empty()) std::memcpy(out + kOffPageSizeName, name.data(), name.size());
}

PWGWriter::PWGWriter(base::io::Writer& w) : StreamWriter(w) {}

std::unique_ptr<PWGWriter> NewPWGWriter(base::io::Writer& w) {
  return std::make_unique<PWGWriter>(w);
}

Status PWGWriter::start() {
  if (started_) return Ok();
  // Set before the write, so a failed sync word is not sent again by a later call.
  started_ = true;
  return bw_.Write("RaS2");
}

Status PWGWriter::writePageHeader(const PageHeader& h) {
  uint8_t head[kPWGHeaderSize];
  encodePWGHeader(h, total_, head);
  return bw_.Write(head, sizeof head);
}

Status PWGWriter::Close() {
  // Gives a stream without pages its sync word; after a page this does nothing, and a repeated
  // Close adds no bytes.
  TW_RETURN_IF_ERROR(start());
  return bw_.Flush();
}

Result<PageHeader> readPWGHeader(BufferedReader& br) {
  uint8_t b[kPWGHeaderSize];
  if (auto st = br.ReadFull(b, sizeof b); !st) {
    // Passed on unwrapped so the caller can tell the end of the pages from a header cut short,
    // which becomes ErrNotRaster.
    if (st.error() == base::ErrEOF) return Fail(st.error());  // clean end of the stream
    return Failf("{}: page header: {}", ErrNotRaster, st.error().Text());
  }
  auto get = [&b](size_t off) { return getBE32(b + off); };
  const uint32_t w = get(kOffWidth), h = get(kOffHeight), dpi = get(kOffHWResX),
                 feed = get(kOffHWResY);
  // Both resolutions are checked while the values are still unsigned, before the casts to int.
  TW_RETURN_IF_ERROR(checkDims(w, h, dpi));
  TW_RETURN_IF_ERROR(checkDims(w, h, feed));
  PageHeader ph;
  ph.W = static_cast<int>(w);
  ph.H = static_cast<int>(h);
  ph.DPI = static_cast<int>(dpi);
  ph.FeedDPI = static_cast<int>(feed);
  ph.Duplex = get(kOffDuplex) != 0;
  ph.Tumble = get(kOffTumble) != 0;
  // Anything other than 0xFFFFFFFF, including 0, counts as not flipped.
  ph.FlipX = get(kOffCrossFeedTransform) == kFlipped;
  ph.FlipY = get(kOffFeedTransform) == kFlipped;
  const uint32_t bits = get(kOffBitsPerColor), bpp = get(kOffBitsPerPixel),
                 space = get(kOffColorSpace);
  if (bits == 8 && bpp == 8 && (space == kSpaceSGray || space == 0)) {
    ph.Gray = true;
  } else if (bits == 8 && bpp == 24 &&
             (space == kSpaceRGB || space == kSpaceSRGB || space == kSpaceAdobeRGB)) {
    ph.Gray = false;
  } else {
    return Failf("{}: unsupported PWG colour (bits {}/{}, space {})", ErrNotRaster, bits, bpp,
                 space);
  }
  // Needs ph.Gray to be settled, as bpp() depends on it. Padded lines are refused: a 10 pixel RGB
  // line must be exactly 30 bytes. The product is taken in 64 bits so that it cannot wrap.
  if (get(kOffColorOrder) != 0 ||
      get(kOffBytesPerLine) != static_cast<uint64_t>(w) * static_cast<uint64_t>(ph.bpp()))
    return Failf("{}: unsupported PWG line layout", ErrNotRaster);
  return ph;
}

}  // namespace tarnwick::raster
