// Pages made row by row: a page image is brought to its planned form (placed
// on a sheet, rescaled, mirrored) one output row at a time, so that the work
// on a row happens while the row is still in cache and no second page image
// is needed. The inner loops are templates on the pixel size; the only
// virtual call is one per row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/raster/image.h"
#include "internal/raster/page_header.h"
#include "internal/raster/page_writer.h"

namespace tarnwick::convert {

// A page of W x H pixels of one format whose rows are made on request. Unlike
// what a writer needs of a RowSource, rows can be asked for in any order (a
// mirror reads its source bottom up).
class Rows : public raster::RowSource {
 public:
  Rows(int w, int h, raster::PixelFormat format) : W(w), H(h), fmt_(format) {}
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  [[nodiscard]] raster::PixelFormat format() const final { return fmt_; }
  // The page as an image in memory when it already is one (nothing to make).
  [[nodiscard]] virtual const raster::ImageView* Direct() const { return nullptr; }

  const int W;
  const int H;

 private:
  const raster::PixelFormat fmt_;
};

// The rows of an image in memory.
class ViewRows final : public Rows {
 public:
  explicit ViewRows(const raster::ImageView& v) : Rows(v.width, v.height, v.format), v_(v) {}
  const uint8_t* Row(int y) override { return v_.Row(y); }
  const raster::ImageView* Direct() const override { return &v_; }

 private:
  raster::ImageView v_;
};

// An RGB image in memory whose every pixel is grey (see Colourless), as
// grey rows. The image must outlive the rows.
class GreyRows final : public Rows {
 public:
  explicit GreyRows(const raster::ImageView& rgb);
  const uint8_t* Row(int y) override;

 private:
  raster::ImageView v_;
  std::vector<uint8_t> line_;
};

// Whether every pixel of an RGB image is grey (its three values equal).
[[nodiscard]] bool Colourless(const raster::ImageView& rgb);

// The most bytes of rows that ColourLookahead keeps: a band of the
// renderer's (render::Options::bandBytes).
inline constexpr size_t kColourLookahead = size_t{4} << 20;

// An RGB page whose rows are made as they are read (drawn in bands), read
// ahead down to its first row with colour, at most limit bytes of rows:
// what was read is kept, so that a page that ends within them with no row
// of colour can still be written grey (Colourless). A page whose colour the
// look-ahead has not seen by then goes as colour: its reader never holds
// more of a page than that, nor asks the renderer for more bands ahead.
// The renderer draws a page without colour grey already; this catches a
// page whose colour it could not rule out. The rows come from the copies,
// then from the page.
class ColourLookahead final : public Rows {
 public:
  explicit ColourLookahead(Rows& in, size_t limit = kColourLookahead);
  [[nodiscard]] bool colourless() const { return colourless_; }
  // The whole page, when it is colourless.
  [[nodiscard]] raster::ImageView kept() const;
  const uint8_t* Row(int y) override;

 private:
  Rows& in_;
  std::vector<uint8_t> kept_;  // rows 0 .. keptRows_ - 1
  int keptRows_ = 0;
  bool colourless_ = true;
};

// Another page mirrored left-right (flipX) and/or top-bottom (flipY).
class MirrorRows final : public Rows {
 public:
  MirrorRows(Rows& in, bool flipX, bool flipY);
  const uint8_t* Row(int y) override;

 private:
  Rows& in_;
  const bool flipX_;
  const bool flipY_;
  std::vector<uint8_t> line_;
};

// Where an image lands on a page: the box it fills, and whether it is turned
// a quarter clockwise into it (its top edge on the page's right side).
struct Box {
  int x0 = 0;
  int y0 = 0;
  int w = 0;
  int h = 0;
  bool rotate = false;
};

// An image drawn onto a white page of W x H through an approximate bilinear
// filter, filling box; pixels outside the box are white. The image must have
// the page's format and outlive the rows.
class ResampleRows final : public Rows {
 public:
  ResampleRows(const raster::ImageView& src, int w, int h, const Box& box);
  const uint8_t* Row(int y) override;

 private:
  // One tap pair along a destination row: byte offsets into the source and
  // the weight of the second (0 to 256).
  struct Tap {
    uint32_t a0;
    uint32_t a1;
    uint32_t w1;
  };

  raster::ImageView src_;
  Box box_;
  std::vector<Tap> across_;  // per column of the box
  std::vector<Tap> down_;    // per row of the box
  std::vector<uint8_t> line_;
  std::vector<uint8_t> white_;
};

// The whole image scaled to w x h (a resolution change).
[[nodiscard]] std::unique_ptr<ResampleRows> ScaleRows(const raster::ImageView& src, int w, int h);

// The box of an iw x ih image on a pw x ph page: turned a quarter when both
// are not square and their orientations differ, scaled by the larger factor
// that fits (also above 1), centred.
[[nodiscard]] Box fitBox(int iw, int ih, int pw, int ph);

// Every row of rows into one image.
[[nodiscard]] raster::Image materialise(Rows& rows);

// Writes rows as one page with header h: an image in memory as it is, other
// pages row by row.
[[nodiscard]] base::Status writeRows(raster::PageWriter& w, const raster::PageHeader& h,
                                     Rows& rows);

}  // namespace tarnwick::convert
