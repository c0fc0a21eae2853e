/*
 * Makes page images one row at a time: each Rows subclass computes a row on request from an image
 * or from another Rows, often into a single line buffer of its own. A row returned from such a
 * buffer is overwritten by the next Row call, so it has to be used or copied first. ResampleRows
 * works out all its taps in the constructor, usually for a box from fitBox, which leaves only
 * blending to Row. materialise and writeRows consume the finished rows.
 */
#include "internal/convert/rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnwick::convert {

using raster::Channels;
using raster::ImageView;
using raster::PixelFormat;

namespace {

// Reverses the order of pixels but keeps the channel order within each. in and out must not
// overlap, or early writes would destroy pixels still to be read.
template <int C>
void reverseRow(const uint8_t* in, uint8_t* out, int w) {
  const uint8_t* s = in + static_cast<size_t>(w - 1) * C;
  for (int x = 0; x < w; ++x, s -= C, out += C) {
    if constexpr (C == 1) {
      *out = *s;
    } else {
      std::memcpy(out, s, C);
    }
  }
}

// Bilinear taps of n destination samples over a source axis of len pixels,
// sample centres aligned. index maps a source pixel index to its byte offset.
template <typename Index>
void makeTaps(int n, int len, Index index, std::vector<uint32_t>& a0, std::vector<uint32_t>& a1,
              std::vector<uint32_t>& w1) {
  const double step = static_cast<double>(len) / n;
  a0.resize(static_cast<size_t>(n));
  a1.resize(static_cast<size_t>(n));
  w1.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // For len 8 and n 4 the step is 2, so sample 0 sits at 0.5 * 2 - 0.5 = 0.5, half way between
    // pixels 0 and 1 (weight 128). When enlarging, the outer samples fall beyond the end pixels'
    // centres, for instance at -0.25 for len 2 and n 4, and are clamped to the edge.
    double s = std::clamp((i + 0.5) * step - 0.5, 0.0, static_cast<double>(len - 1));
    int i0 = static_cast<int>(s);
    int w = static_cast<int>(std::lround((s - i0) * 256));
    // A fraction such as 0.999 rounds up to 256, full weight on the second pixel: that pixel
    // becomes the first tap with weight 0 instead.
    if (w >= 256) {
      i0 = std::min(i0 + 1, len - 1);
      w = 0;
    }
    const int i1 = std::min(i0 + 1, len - 1);
    a0[static_cast<size_t>(i)] = index(i0);
    a1[static_cast<size_t>(i)] = index(i1);
    w1[static_cast<size_t>(i)] = static_cast<uint32_t>(i1 == i0 ? 0 : w);
  }
}

// Blends between two pixels across and, unless wb is 0, between two rows. The weights of each axis
// sum to 256, so sums carry a factor of 2^8 or 2^16; adding half of it before the shift rounds to
// nearest. The largest sum, 255 * 65536 + 32768, fits easily in 32 bits.
template <int C, typename Tap>
void lerpRow(const uint8_t* r0, const uint8_t* r1, uint32_t wb, const Tap* taps, int n,
             uint8_t* out) {
  // The sample lies exactly on row r0, so r1 would add nothing and is not read.
  if (wb == 0) {
    for (int i = 0; i < n; ++i, out += C) {
      const Tap& t = taps[i];
      const uint32_t wa = t.w1, wa0 = 256 - wa;
      const uint8_t* p0 = r0 + t.a0;
      const uint8_t* p1 = r0 + t.a1;
      for (int c = 0; c < C; ++c)
        out[c] = static_cast<uint8_t>((p0[c] * wa0 + p1[c] * wa + 128) >> 8);
    }
    return;
  }
  const uint32_t wb0 = 256 - wb;
  for (int i = 0; i < n; ++i, out += C) {
    const Tap& t = taps[i];
    const uint32_t wa = t.w1, wa0 = 256 - wa;
    const uint8_t* p00 = r0 + t.a0;
    const uint8_t* p01 = r0 + t.a1;
    const uint8_t* p10 = r1 + t.a0;
    const uint8_t* p11 = r1 + t.a1;
    for (int c = 0; c < C; ++c) {
      const uint32_t top = p00[c] * wa0 + p01[c] * wa;
      const uint32_t bottom = p10[c] * wa0 + p11[c] * wa;
      out[c] = static_cast<uint8_t>((top * wb0 + bottom * wb + 32768) >> 16);
    }
  }
}

}  // namespace

GreyRows::GreyRows(const raster::ImageView& rgb)
    : Rows(rgb.width, rgb.height, PixelFormat::kGray),
      v_(rgb),
      line_(static_cast<size_t>(rgb.width)) {}

const uint8_t* GreyRows::Row(int y) {
  const uint8_t* in = v_.Row(y);
  // One channel is enough, as the three are equal in a colourless image.
  for (int x = 0; x < W; x++) line_[static_cast<size_t>(x)] = in[3 * static_cast<size_t>(x)];
  return line_.data();
}

bool Colourless(const raster::ImageView& rgb) {
  if (rgb.format != PixelFormat::kRGB) return false;
  const size_t n = static_cast<size_t>(rgb.width) * 3;
  for (int y = 0; y < rgb.height; y++) {
    const uint8_t* p = rgb.Row(y);
    // Most of a page is white: whole words of 0xff are passed over at once.
    size_t i = 0;
    // 12 bytes are both three words and four whole pixels, so each step starts on a pixel
    // boundary.
    for (; i + 12 <= n; i += 12) {
      uint32_t a, b, c;
      std::memcpy(&a, p + i, 4);
      std::memcpy(&b, p + i + 4, 4);
      std::memcpy(&c, p + i + 8, 4);
      if ((a & b & c) == 0xffffffffu) continue;
      for (size_t k = i; k < i + 12; k += 3)
        if (p[k] != p[k + 1] || p[k + 1] != p[k + 2]) return false;
    }
    for (; i < n; i += 3)
      if (p[i] != p[i + 1] || p[i + 1] != p[i + 2]) return false;
  }
  return true;
}

ColourLookahead::ColourLookahead(Rows& in, size_t limit) : Rows(in.W, in.H, in.format()), in_(in) {
  const size_t len = static_cast<size_t>(W) * 3;
  // Whole rows only, and no more than the page has: 4 MiB over rows of 7440 bytes gives 563. The
  // inner max avoids dividing by zero for an empty width.
  const int most = static_cast<int>(std::min<size_t>(limit / std::max<size_t>(len, 1), H));
  // One allocation of what may be kept, not a doubling one that takes up
  // to twice that.
  kept_.reserve(static_cast<size_t>(most) * len);
  bool colour = false;
  while (keptRows_ < most && !colour) {
    const uint8_t* row = in_.Row(keptRows_);
    // A row that cannot be made ends the look there; its reader learns it
    // from Row.
    if (row == nullptr) break;
    kept_.insert(kept_.end(), row, row + len);
    ++keptRows_;
    // The first row with colour has already been kept by now, so Row can serve it without asking
    // in_ again.
    colour = !Colourless(raster::ImageView{row, W, 1, len, PixelFormat::kRGB});
  }
  // Stopping at the limit or at a null row leaves keptRows_ below H, and the page then counts as
  // coloured.
  colourless_ = !colour && keptRows_ == H;
}

raster::ImageView ColourLookahead::kept() const {
  return raster::ImageView{kept_.data(), W, keptRows_, static_cast<size_t>(W) * 3,
                           PixelFormat::kRGB};
}

const uint8_t* ColourLookahead::Row(int y) {
  if (y < keptRows_) return kept_.data() + static_cast<size_t>(y) * static_cast<size_t>(W) * 3;
  return in_.Row(y);
}

MirrorRows::MirrorRows(Rows& in, bool flipX, bool flipY)
    : Rows(in.W, in.H, in.format()),
      in_(in),
      flipX_(flipX),
      flipY_(flipY),
      line_(flipX ? static_cast<size_t>(in.W) * static_cast<size_t>(Channels(in.format())) : 0) {}

const uint8_t* MirrorRows::Row(int y) {
  const uint8_t* row = in_.Row(flipY_ ? H - 1 - y : y);
  // A top-bottom flip alone passes the source's row through uncopied, which is why line_ is sized
  // only for flipX_.
  if (!flipX_ || row == nullptr) return row;
  switch (format()) {
    case PixelFormat::kGray:
      reverseRow<1>(row, line_.data(), W);
      break;
    case PixelFormat::kRGB:
      reverseRow<3>(row, line_.data(), W);
      break;
    case PixelFormat::kRGBA:
      reverseRow<4>(row, line_.data(), W);
      break;
  }
  return line_.data();
}

ResampleRows::ResampleRows(const ImageView& src, int w, int h, const Box& box)
    : Rows(w, h, src.format), src_(src), box_(box) {
  const size_t c = static_cast<size_t>(src.channels());
  const uint32_t unit = static_cast<uint32_t>(c);
  const uint32_t stride = static_cast<uint32_t>(src.stride);
  std::vector<uint32_t> a0, a1, w1;
  auto fill = [&](std::vector<Tap>& taps) {
    taps.resize(a0.size());
    for (size_t i = 0; i < a0.size(); ++i) taps[i] = Tap{a0[i], a1[i], w1[i]};
  };
  // A source pixel's address is the sum of an across_ and a down_ offset. A turn only swaps which
  // of them steps by pixel and which by row, so Row and lerpRow need not know of it.
  if (!box.rotate) {
    makeTaps(
        box.w, src.width, [unit](int x) { return static_cast<uint32_t>(x) * unit; }, a0, a1, w1);
    fill(across_);
    makeTaps(
        box.h, src.height, [stride](int y) { return static_cast<uint32_t>(y) * stride; }, a0, a1,
        w1);
    fill(down_);
  } else {
    // Turned a quarter clockwise: along a page row the source is read up one
    // of its columns (bottom to top), and down the page across its rows.
    const int sh = src.height;
    // With sh = 4, page column 0 reads source row 3 and column 3 reads row 0, which puts the top
    // edge on the right.
    makeTaps(
        box.w, sh, [stride, sh](int u) { return static_cast<uint32_t>(sh - 1 - u) * stride; }, a0,
        a1, w1);
    fill(across_);
    makeTaps(
        box.h, src.width, [unit](int x) { return static_cast<uint32_t>(x) * unit; }, a0, a1, w1);
    fill(down_);
  }
  // Row writes only the box's columns, so the margins beside it keep this white for every row.
  line_.assign(static_cast<size_t>(w) * c, 0xFF);
  if (box.x0 > 0 || box.w < w || box.y0 > 0 || box.h < h)
    white_.assign(static_cast<size_t>(w) * c, 0xFF);
}

const uint8_t* ResampleRows::Row(int y) {
  const int by = y - box_.y0;
  if (by < 0 || by >= box_.h) return white_.data();
  const Tap& d = down_[static_cast<size_t>(by)];
  const uint8_t* r0 = src_.data + d.a0;
  const uint8_t* r1 = src_.data + d.a1;
  uint8_t* out = line_.data() + static_cast<size_t>(box_.x0) * static_cast<size_t>(src_.channels());
  switch (format()) {
    case PixelFormat::kGray:
      lerpRow<1>(r0, r1, d.w1, across_.data(), box_.w, out);
      break;
    case PixelFormat::kRGB:
      lerpRow<3>(r0, r1, d.w1, across_.data(), box_.w, out);
      break;
    case PixelFormat::kRGBA:
      lerpRow<4>(r0, r1, d.w1, across_.data(), box_.w, out);
      break;
  }
  return line_.data();
}

std::unique_ptr<ResampleRows> ScaleRows(const ImageView& src, int w, int h) {
  return std::make_unique<ResampleRows>(src, w, h, Box{0, 0, w, h, false});
}

Box fitBox(int iw, int ih, int pw, int ph) {
  Box b;
  // Squares are excluded because turning them, or turning on a square page, gains no size.
  b.rotate = iw != ih && pw != ph && (iw > ih) != (pw > ph);
  const double ew = b.rotate ? ih : iw;
  const double eh = b.rotate ? iw : ih;
  // For 4000 x 3000 turned onto 2480 x 3508, s is min(2480 / 3000, 3508 / 4000) = 0.827, giving a
  // box of 2480 x 3307 with y0 = 201 / 2 = 100.
  const double s = std::min(pw / ew, ph / eh);
  // Very thin images would round to nothing: 5000 x 1 on 100 x 100 gives a height of 0.02, raised
  // to 1.
  b.w = std::clamp(static_cast<int>(std::lround(ew * s)), 1, pw);
  b.h = std::clamp(static_cast<int>(std::lround(eh * s)), 1, ph);
  b.x0 = (pw - b.w) / 2;
  b.y0 = (ph - b.h) / 2;
  return b;
}

raster::Image materialise(Rows& rows) {
  raster::Image img(rows.W, rows.H, rows.format());
  const size_t len = img.stride();
  for (int y = 0; y < rows.H; ++y) std::memcpy(img.Row(y), rows.Row(y), len);
  return img;
}

base::Status writeRows(raster::PageWriter& w, const raster::PageHeader& h, Rows& rows) {
  if (const ImageView* v = rows.Direct()) return w.WritePage(h, *v);
  return w.WritePageRows(h, rows);
}

}  // namespace tarnwick::convert
