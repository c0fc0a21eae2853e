// The run-length line records that PWG raster and URF share, and the
// conversion of image rows into 8-bit gray or RGB lines. Used by the readers
// and writers of this package (and their tests) only.
//
// A record is a line-repeat byte (the line occurs that many more times) and the
// line's pixels as codes: 0-127 one pixel repeated n+1 times; 128 the rest of
// the line is white (read only); 129-255 then 257-n literal pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/raster/bufio.h"
#include "internal/raster/image.h"
#include "internal/raster/page_writer.h"

namespace tarnwick::raster {

// Appends the codes of one line of line.size() / bpp pixels (bpp 1 or 3) to
// out and returns the number of bytes appended. out must have room for
// line.size() + line.size() / bpp + 1 bytes.
size_t encodeLine(std::span<const uint8_t> line, int bpp, uint8_t* out);

// Decodes the codes of one line into line (line.size() = W * bpp bytes).
// An end of input inside the line is ErrUnexpectedEOF; a code that would pass
// the end of the line is a wrapped ErrNotRaster.
[[nodiscard]] base::Status decodeLine(BufferedReader& br, std::span<uint8_t> line, int bpp);

// Fills dst (img.width bytes when gray, else img.width * 3) from row y of img,
// composited onto white.
void fillLine(uint8_t* dst, const ImageView& img, int y, bool gray);

// Fills dst with page row y (the output line of a writer); false when the
// row cannot be made (see RowSource::Row).
using RowFill = std::function<bool(uint8_t* dst, int y)>;
// The fill of a writer's line from an image, or from a row source of width
// pixels.
[[nodiscard]] RowFill imageFill(const ImageView& img, bool gray);
[[nodiscard]] RowFill rowSourceFill(RowSource& rows, int width, bool gray);

// Whether this machine has more than two cores.
[[nodiscard]] bool coreForASecondBand();

// What a writer keeps from one page to the next for coding large pages in
// two bands, the lower one on a second thread.
struct twoBands {
  PixelStore lower;  // the lower band's records; its memory stays for the next page
  // A page of short runs (text) is coded at the speed of its runs, which a
  // second core halves; one of literal pixels (a photo) at the speed of
  // memory, where a second thread adds CPU and saves little, and its band
  // of records takes half a page of memory. The last page tells which the
  // next one is likely to be: false after a page whose records took more
  // than a third of its bytes. Before the first page, a few of its rows
  // coded on their own tell.
  std::optional<bool> worth;
  // Whether the second band has a core of its own: the renderer's engine
  // draws the next page on one while this page is coded on another.
  bool spareCore = coreForASecondBand();
  // Pages of fewer bytes are coded in one pass: the second thread would
  // cost about what it saves.
  size_t atLeast = size_t{4} << 20;
};

// Writes the line records of a page, folding identical lines into repeats.
class lineEncoder {
 public:
  // A page of width pixels at bpp bytes a pixel, written to bw. With bands,
  // a large page may be coded in two bands.
  lineEncoder(BufferedWriter& bw, int bpp, int width, twoBands* bands = nullptr);

  // Writes every row of img (which has the page's width) and the last
  // pending record; the first write error ends the page.
  [[nodiscard]] base::Status writePage(const ImageView& img);
  // The same for height rows that fill produces.
  [[nodiscard]] base::Status writeRows(int height, const RowFill& fill);

 private:
  [[nodiscard]] base::Status flush();
  // Writes the record of one line (the page's width) repeated repeat times more.
  [[nodiscard]] base::Status writeRecord(const uint8_t* line, int repeat);
  // The row from which a page in the line format is coded on a second
  // thread, or img.height when it is not.
  [[nodiscard]] int bandStart(const ImageView& img);
  // Whether the records of a few rows spread over the page take more than
  // a third of their bytes, as a photo's do.
  [[nodiscard]] bool mostlyLiteral(const ImageView& img);

  BufferedWriter& bw_;
  twoBands* bands_;
  int bpp_;
  std::vector<uint8_t> cur_;
  std::vector<uint8_t> prev_;
  int repeat_ = 0;  // further repeats of prev_ pending, 0 to 255
  bool havePrev_ = false;
  std::vector<uint8_t> rec_;  // one record, reused for every line
  size_t written_ = 0;        // bytes of records written
};

[[nodiscard]] lineEncoder newLineEncoder(BufferedWriter& bw, int bpp, int width,
                                         twoBands* bands = nullptr);

}  // namespace tarnwick::raster
