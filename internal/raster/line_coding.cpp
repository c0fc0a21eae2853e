#include "internal/raster/line_coding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/scope.h"
#include "internal/raster/page_header.h"

namespace tarnwick::raster {

namespace {

template <int B>
inline bool samePixel(const uint8_t* px, size_t a, size_t b) {
  if constexpr (B == 1) {
    return px[a] == px[b];
  } else {
    const uint8_t* x = px + a * 3;
    const uint8_t* y = px + b * 3;
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
  }
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The length of the run of pixels equal to pixel p, from p on, at most max
// (max <= n - p). Pixels p .. p + r - 1 are all equal exactly when every byte
// from pixel p + 1 on equals the byte one pixel before it, so the bytes are
// compared eight at a time against themselves one pixel earlier.
template <int B>
inline size_t runLength(const uint8_t* px, size_t p, size_t max) {
  const uint8_t* start = px + p * B;
  const uint8_t* end = start + max * B;  // past the last byte that may join the run
  const uint8_t* i = start + B;
  while (i + 8 <= end) {
    const uint64_t diff = load64(i) ^ load64(i - B);
    if (diff != 0) {
      if constexpr (std::endian::native == std::endian::little)
        i += std::countr_zero(diff) / 8;
      else
        i += std::countl_zero(diff) / 8;
      return static_cast<size_t>(i - start) / B;
    }
    i += 8;
  }
  while (i < end && *i == *(i - B)) ++i;
  return static_cast<size_t>(i - start) / B;
}

// The high bit of every byte of v that is zero, and no other bit.
inline uint64_t zeroBytes(uint64_t v) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((v & low7) + low7) | v | low7);
}

// The first pixel q in [from, to) that equals the pixel after it, or to
// when there is none; to < n. A photo's lines are mostly such stretches of
// pixels that differ from their neighbours, so they are compared a word at
// a time against themselves one pixel on: eight pixels a step in gray, two
// in colour.
template <int B>
inline size_t firstPair(const uint8_t* px, size_t from, size_t to, size_t n) {
  size_t q = from;
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words only: the load one pixel on ends before the line does.
    constexpr size_t step = B == 1 ? 8 : 2;
    while (q + step <= to && q * B + B + 8 <= n * B) {
      const uint64_t z = zeroBytes(load64(px + q * B) ^ load64(px + q * B + B));
      if constexpr (B == 1) {
        if (z != 0) return q + static_cast<size_t>(std::countr_zero(z)) / 8;
      } else {
        constexpr uint64_t first = 0x808080, second = first << 24;
        if ((z & first) == first) return q;
        if ((z & second) == second) return q + 1;
      }
      q += step;
    }
  }
  while (q < to && !samePixel<B>(px, q, q + 1)) ++q;
  return q;
}

template <int B>
size_t encodeLineT(const uint8_t* px, size_t n, uint8_t* out) {
  uint8_t* o = out;
  size_t p = 0;
  while (p < n) {
    const size_t r = runLength<B>(px, p, std::min<size_t>(n - p, 128));
    if (r >= 2 || p == n - 1) {
      *o++ = static_cast<uint8_t>(r - 1);
      std::memcpy(o, px + p * B, B);
      o += B;
      p += r;
      continue;
    }
    // Pixel p differs from its right neighbour: gather a literal group, but
    // leave a pixel that equals its right neighbour to start the next run.
    // The last pixel has no right neighbour and always joins the group.
    const size_t cap = std::min<size_t>(n - p, 128);
    const size_t pairEnd = std::min(p + cap, n - 1);
    const size_t q = firstPair<B>(px, p + 1, pairEnd, n);
    const size_t k = q < pairEnd ? q - p : cap;
    *o++ = k == 1 ? uint8_t{0} : static_cast<uint8_t>(257 - k);
    std::memcpy(o, px + p * B, k * B);
    o += k * B;
    p += k;
  }
  return static_cast<size_t>(o - out);
}

base::Error insideLine(const base::Error& err) {
  return base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
}

inline uint8_t overWhite(int c, int a) {
  int v = c + 255 - a;  // premultiplied c never exceeds a; clamp anything that does
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

inline int luma(int r, int g, int b) { return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16; }

// Codes the record of a line of len bytes repeated repeat times more into
// out; returns its length.
size_t codeRecord(const uint8_t* line, size_t len, int bpp, int repeat, uint8_t* out) {
  out[0] = static_cast<uint8_t>(repeat);
  return 1 + encodeLine(std::span<const uint8_t>(line, len), bpp, out + 1);
}

// Codes rows [y0, y1) of a page whose rows already are its lines, folding
// equal rows into repeats: each record goes to emit(line, repeat).
template <class Emit>
base::Status codeRows(const ImageView& img, int y0, int y1, size_t len, Emit&& emit) {
  const uint8_t* prev = nullptr;
  int repeat = 0;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* row = img.Row(y);
    if (prev && repeat < 255 && std::memcmp(row, prev, len) == 0) {
      ++repeat;
      continue;
    }
    if (prev) TW_RETURN_IF_ERROR(emit(prev, repeat));
    prev = row;
    repeat = 0;
  }
  if (prev) TW_RETURN_IF_ERROR(emit(prev, repeat));
  return base::Ok();
}

}  // namespace

size_t encodeLine(std::span<const uint8_t> line, int bpp, uint8_t* out) {
  if (bpp == 1) return encodeLineT<1>(line.data(), line.size(), out);
  return encodeLineT<3>(line.data(), line.size() / 3, out);
}

base::Status decodeLine(BufferedReader& br, std::span<uint8_t> line, int bpp) {
  const size_t len = line.size();
  const size_t b = static_cast<size_t>(bpp);
  uint8_t* dst = line.data();
  size_t pos = 0;
  while (pos < len) {
    auto code = br.ReadByte();
    if (!code) return base::Fail(insideLine(code.error()));
    const unsigned n = *code;
    if (n < 128) {
      const size_t bytes = (n + 1) * b;
      if (bytes > len - pos) return base::Failf("{}: run past end of line", ErrNotRaster);
      uint8_t* at = dst + pos;
      if (auto st = br.ReadFull(at, b); !st) return base::Fail(insideLine(st.error()));
      if (b == 1) {
        std::memset(at + 1, at[0], n);
      } else {
        for (size_t i = b; i < bytes; i += b) std::memcpy(at + i, at, 3);
      }
      pos += bytes;
    } else if (n == 128) {
      std::memset(dst + pos, 0xFF, len - pos);
      pos = len;
    } else {
      const size_t bytes = (257 - n) * b;
      if (bytes > len - pos) return base::Failf("{}: literal past end of line", ErrNotRaster);
      if (auto st = br.ReadFull(dst + pos, bytes); !st) return base::Fail(insideLine(st.error()));
      pos += bytes;
    }
  }
  return base::Ok();
}

void fillLine(uint8_t* dst, const ImageView& img, int y, bool gray) {
  const uint8_t* s = img.Row(y);
  const int w = img.width;
  switch (img.format) {
    case PixelFormat::kGray:
      if (gray) {
        std::memcpy(dst, s, static_cast<size_t>(w));
      } else {
        for (int x = 0; x < w; ++x, dst += 3) dst[0] = dst[1] = dst[2] = s[x];
      }
      return;
    case PixelFormat::kRGB:
      if (gray) {
        for (int x = 0; x < w; ++x, s += 3) dst[x] = static_cast<uint8_t>(luma(s[0], s[1], s[2]));
      } else {
        std::memcpy(dst, s, static_cast<size_t>(w) * 3);
      }
      return;
    case PixelFormat::kRGBA:
      if (gray) {
        for (int x = 0; x < w; ++x, s += 4) dst[x] = overWhite(luma(s[0], s[1], s[2]), s[3]);
      } else {
        for (int x = 0; x < w; ++x, s += 4, dst += 3) {
          dst[0] = overWhite(s[0], s[3]);
          dst[1] = overWhite(s[1], s[3]);
          dst[2] = overWhite(s[2], s[3]);
        }
      }
      return;
  }
}

bool coreForASecondBand() {
  static const bool spare = std::thread::hardware_concurrency() > 2;
  return spare;
}

lineEncoder::lineEncoder(BufferedWriter& bw, int bpp, int width, twoBands* bands)
    : bw_(bw),
      bands_(bands),
      bpp_(bpp),
      cur_(static_cast<size_t>(width) * static_cast<size_t>(bpp)),
      prev_(cur_.size()),
      rec_(1 + cur_.size() + static_cast<size_t>(width) + 1) {}

lineEncoder newLineEncoder(BufferedWriter& bw, int bpp, int width, twoBands* bands) {
  return lineEncoder(bw, bpp, width, bands);
}

RowFill imageFill(const ImageView& img, bool gray) {
  return [&img, gray](uint8_t* dst, int y) {
    fillLine(dst, img, y, gray);
    return true;
  };
}

RowFill rowSourceFill(RowSource& rows, int width, bool gray) {
  const PixelFormat f = rows.format();
  return [&rows, width, gray, f](uint8_t* dst, int y) {
    const uint8_t* row = rows.Row(y);
    if (row == nullptr) return false;
    ImageView one{row, width, 1, static_cast<size_t>(width) * static_cast<size_t>(Channels(f)), f};
    fillLine(dst, one, 0, gray);
    return true;
  };
}

bool lineEncoder::mostlyLiteral(const ImageView& img) {
  constexpr int kSamples = 8;
  const size_t len = cur_.size();
  size_t coded = 0;
  for (int i = 0; i < kSamples; ++i) {
    const int y = static_cast<int>(int64_t{img.height} * (2 * i + 1) / (2 * kSamples));
    coded += codeRecord(img.Row(y), len, bpp_, 0, rec_.data());
  }
  return coded > kSamples * len / 3;
}

int lineEncoder::bandStart(const ImageView& img) {
  const size_t len = cur_.size();
  if (bands_ == nullptr || img.height < 2 ||
      static_cast<size_t>(img.height) * len < bands_->atLeast || !bands_->spareCore)
    return img.height;
  if (!bands_->worth) bands_->worth = !mostlyLiteral(img);
  if (!*bands_->worth) return img.height;
  // One pass starts a record at every row that differs from the row above
  // it, whatever came before: coded from there on its own, the lower band
  // comes out byte for byte as in one pass.
  for (int y = img.height / 2; y < img.height; ++y)
    if (std::memcmp(img.Row(y), img.Row(y - 1), len) != 0) return y;
  return img.height;
}

base::Status lineEncoder::writePage(const ImageView& img) {
  const bool asIs = (bpp_ == 1 && img.format == PixelFormat::kGray) ||
                    (bpp_ == 3 && img.format == PixelFormat::kRGB);
  if (!asIs) return writeRows(img.height, imageFill(img, bpp_ == 1));
  // The rows already are the lines: compared and coded where they lie.
  const size_t len = cur_.size();
  int split = bandStart(img);
  if (split < img.height) {
    // Room for the lower band's records at their longest; only what is
    // written is ever faulted in.
    const size_t need = static_cast<size_t>(img.height - split) * rec_.size();
    try {
      if (bands_->lower.size() < need) bands_->lower = PixelStore(need, false);
    } catch (const std::bad_alloc&) {
      split = img.height;
    }
  }
  // The lower band is coded into memory on a second thread while this one
  // writes the upper band, and follows it.
  size_t coded = 0;
  std::thread lower;
  // Joined on every way out, an exception of the upper band included: a
  // joinable thread that is destroyed ends the process.
  base::ScopeExit joinLower([&lower] {
    if (lower.joinable()) lower.join();
  });
  if (split < img.height) {
    try {
      lower = std::thread([&img, split, len, &coded, mem = bands_->lower.data(), bpp = bpp_] {
        uint8_t* o = mem;
        (void)codeRows(img, split, img.height, len, [&o, len, bpp](const uint8_t* line, int rep) {
          o += codeRecord(line, len, bpp, rep, o);
          return base::Ok();
        });
        coded = static_cast<size_t>(o - mem);
      });
    } catch (const std::system_error&) {
      split = img.height;  // no thread to be had: one pass codes it all
    }
  }
  base::Status upper = codeRows(img, 0, split, len, [this](const uint8_t* line, int repeat) {
    return writeRecord(line, repeat);
  });
  if (lower.joinable()) lower.join();
  TW_RETURN_IF_ERROR(upper);
  if (split < img.height) {
    TW_RETURN_IF_ERROR(bw_.Write(bands_->lower.data(), coded));
    written_ += coded;
  }
  if (bands_ != nullptr) bands_->worth = written_ <= static_cast<size_t>(img.height) * len / 3;
  return base::Ok();
}

base::Status lineEncoder::writeRows(int height, const RowFill& fill) {
  for (int y = 0; y < height; ++y) {
    if (!fill(cur_.data(), y)) return base::Failf("{}: row {}", ErrRowMissing, y);
    if (havePrev_ && repeat_ < 255 && cur_ == prev_) {
      ++repeat_;
      continue;
    }
    if (havePrev_) TW_RETURN_IF_ERROR(flush());
    std::swap(cur_, prev_);
    havePrev_ = true;
    repeat_ = 0;
  }
  if (havePrev_) {
    havePrev_ = false;
    TW_RETURN_IF_ERROR(flush());
  }
  return base::Ok();
}

base::Status lineEncoder::flush() {
  const int repeat = repeat_;
  repeat_ = 0;
  return writeRecord(prev_.data(), repeat);
}

base::Status lineEncoder::writeRecord(const uint8_t* line, int repeat) {
  const size_t n = codeRecord(line, cur_.size(), bpp_, repeat, rec_.data());
  written_ += n;
  return bw_.Write(rec_.data(), n);
}

}  // namespace tarnwick::raster
