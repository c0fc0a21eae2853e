// Helpers shared by this package's tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/raster/bufio.h"
#include "internal/raster/image.h"
#include "internal/raster/page_header.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::raster::testutil {

// An in-memory output that can seek, like a file.
class SeekableBuffer : public base::io::Writer, public Seeker {
 public:
  base::Status Write(std::string_view data) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  [[nodiscard]] const std::string& str() const { return data_; }
  [[nodiscard]] int64_t pos() const { return pos_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Accepts `budget` bytes, then fails every write with the returned error.
class FailingWriter : public base::io::Writer {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  base::Status Write(std::string_view data) override;
  [[nodiscard]] const std::string& str() const { return data_; }
  [[nodiscard]] int calls() const { return calls_; }
  inline static const base::Error kErr = base::NewError("disk on fire");

 private:
  size_t budget_;
  std::string data_;
  int calls_ = 0;
};

// Hands out at most `chunk` bytes a read, to exercise buffer refills.
class TrickleReader : public base::io::Reader {
 public:
  TrickleReader(std::string_view s, size_t chunk) : s_(s), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view s_;
  size_t chunk_;
};

// The shared temporary folder.
using ::tarnwick::testutil::TempDir;

// The shared runner of peer programs.
using ::tarnwick::testutil::InCI;
using ::tarnwick::testutil::RunProcess;

// A deterministic test image with runs, literal stretches and repeated rows.
Image patternImage(int w, int h, PixelFormat f, uint32_t seed);
// Raw packed lines of img converted like the writers do (gray or RGB).
std::string linesOf(const ImageView& img, bool gray);

// The largest single allocation (operator new) seen since the last reset.
size_t largestAllocation();
void resetLargestAllocation();

}  // namespace tarnwick::raster::testutil
