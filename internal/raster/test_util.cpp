/*
 * Records the largest memory request of the process, and supplies test streams that seek, fail or
 * deliver in small pieces, plus repeatable test images. Both replaced forms of new feed one
 * process-wide atomic peak, so a test resets it, runs the code to be measured and then reads it.
 * The two writers keep the bytes that arrived for later checks. patternImage makes pixels from a
 * seed, and linesOf turns an image into the packed lines that output is compared with.
 */
#include "internal/raster/test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>

#include "internal/raster/line_coding.h"

namespace {
std::atomic<size_t> g_largest{0};

void noteAllocation(size_t n) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends when another thread has meanwhile stored
  // a peak of at least n.
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// Track allocation sizes so a test can show that a hostile header is refused
// before any page buffer is made. GCC cannot see that the replaced operator
// new below is the malloc that free() pairs with.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  noteAllocation(n);
  // malloc(0) may return null, which would look like exhausted memory, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tarnwick::raster::testutil {

size_t largestAllocation() { return g_largest.load(); }
void resetLargestAllocation() { g_largest.store(0); }

base::Status SeekableBuffer::Write(std::string_view data) {
  size_t at = static_cast<size_t>(pos_);
  // Grows only when the write passes the end: 4 bytes at position 8 of a 12-byte buffer overwrite
  // in place and keep the size.
  if (data_.size() < at + data.size()) data_.resize(at + data.size());
  data_.replace(at, data.size(), data);
  pos_ += static_cast<int64_t>(data.size());
  return base::Ok();
}

base::Result<int64_t> SeekableBuffer::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? pos_
                                      : static_cast<int64_t>(data_.size());
  // A refused seek leaves pos_ alone. Positions past the end are allowed, and the next non-empty
  // Write fills the gap with zero bytes.
  if (base + offset < 0) return base::Fail(base::NewError("seek: invalid argument"));
  pos_ = base + offset;
  return pos_;
}

base::Status FailingWriter::Write(std::string_view data) {
  ++calls_;
  // The part that fits is kept: with budget 11, a 12-byte write stores 11 bytes and fails.
  if (data.size() > budget_) {
    data_.append(data.substr(0, budget_));
    budget_ = 0;
    return base::Fail(kErr);
  }
  budget_ -= data.size();
  data_.append(data);
  return base::Ok();
}

base::Result<size_t> TrickleReader::Read(std::span<char> buf) {
  // Comes before the end check, so an empty buffer gets 0 and not ErrEOF.
  if (buf.empty()) return 0;
  if (s_.empty()) return base::Fail(base::ErrEOF);
  size_t n = std::min({buf.size(), s_.size(), chunk_});
  std::memcpy(buf.data(), s_.data(), n);
  s_.remove_prefix(n);
  return n;
}

Image patternImage(int w, int h, PixelFormat f, uint32_t seed) {
  Image img(w, h, f);
  std::mt19937 rng(seed);
  const int ch = Channels(f);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Row(y);
    if (y > 0 && rng() % 3 == 0) {  // repeated rows
      std::memcpy(row, img.Row(y - 1), img.stride());
      continue;
    }
    int x = 0;
    while (x < w) {
      int len = 1 + static_cast<int>(rng() % 200);
      bool run = rng() % 2 == 0;
      // Braced initialisers run left to right, so the draws keep their order and a seed gives the
      // same pixels everywhere.
      uint8_t px[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                       static_cast<uint8_t>(rng()), 255};
      for (int i = 0; i < len && x < w; ++i, ++x) {
        if (!run)
          for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(rng() % 4);  // near-equal noise
        for (int c = 0; c < ch; ++c) row[x * ch + c] = c == 3 ? 255 : px[c];
      }
    }
  }
  return img;
}

std::string linesOf(const ImageView& img, bool gray) {
  size_t len = static_cast<size_t>(img.width) * (gray ? 1 : 3);
  std::string out(len * static_cast<size_t>(img.height), '\0');
  for (int y = 0; y < img.height; ++y)
    fillLine(reinterpret_cast<uint8_t*>(out.data()) + len * static_cast<size_t>(y), img, y, gray);
  return out;
}

}  // namespace tarnwick::raster::testutil
