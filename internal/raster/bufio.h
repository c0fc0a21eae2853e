// Buffered reading and writing for the raster codecs, and seekable outputs.
//
// The raster readers read through a BufferedReader and the writers write
// through a BufferedWriter of kBufferSize bytes; a caller that already has one
// of at least that size can pass it and no second buffer is stacked on it.
// None of these types is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace tarnwick::raster {

inline constexpr size_t kBufferSize = 64 * 1024;

// Unsigned 32-bit big-endian numbers, as both raster formats store them.
[[nodiscard]] inline uint32_t getBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// An output that can move its write position; whence is SEEK_SET, SEEK_CUR or
// SEEK_END. Returns the new position from the start.
class Seeker {
 public:
  virtual ~Seeker() = default;
  [[nodiscard]] virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// Reads ahead from a Reader it does not own. After a read error the error is
// reported once the buffered bytes are used up, and again on every later read.
class BufferedReader : public base::io::Reader {
 public:
  explicit BufferedReader(base::io::Reader& r, size_t size = kBufferSize);

  base::Result<size_t> Read(std::span<char> buf) override;

  // Up to n (at most the buffer size) bytes without consuming them; fewer
  // only at the end of the stream or after a read error.
  [[nodiscard]] std::string_view Peek(size_t n);
  // Consumes n bytes, which must be available (n <= Peek(n).size()).
  void Discard(size_t n) { pos_ += n; }
  // Exactly n bytes into dst: ErrEOF when the stream ended before the first
  // byte, ErrUnexpectedEOF when it ended after some; other errors as read.
  [[nodiscard]] base::Status ReadFull(void* dst, size_t n) {
    if (end_ - pos_ >= n) {
      std::memcpy(dst, buf_.get() + pos_, n);
      pos_ += n;
      return base::Ok();
    }
    return readFullSlow(static_cast<uint8_t*>(dst), n);
  }
  // One byte: ErrEOF at the end of the stream.
  [[nodiscard]] base::Result<uint8_t> ReadByte() {
    if (pos_ < end_) return buf_[pos_++];
    return readByteSlow();
  }
  [[nodiscard]] size_t Size() const { return size_; }

 private:
  // Reads once into the free space behind the buffered bytes; false when
  // nothing came (err_ is then set).
  bool fill();
  base::Status readFullSlow(uint8_t* dst, size_t n);
  base::Result<uint8_t> readByteSlow();

  base::io::Reader& r_;
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of buffered bytes
  base::Error err_;
};

// Collects writes and passes them on in blocks. The first failed write of the
// destination sticks: every later Write and Flush returns it.
class BufferedWriter : public base::io::Writer {
 public:
  explicit BufferedWriter(base::io::Writer& w, size_t size = kBufferSize);

  base::Status Write(std::string_view data) override {
    if (!err_ && size_ - n_ >= data.size()) {
      std::memcpy(buf_.get() + n_, data.data(), data.size());
      n_ += data.size();
      return base::Ok();
    }
    return writeSlow(data);
  }
  base::Status Write(const void* data, size_t n) {
    return Write(std::string_view(static_cast<const char*>(data), n));
  }
  [[nodiscard]] base::Status Flush();
  [[nodiscard]] size_t Size() const { return size_; }
  [[nodiscard]] size_t Buffered() const { return n_; }
  // The destination the buffer writes to.
  [[nodiscard]] base::io::Writer& Underlying() const { return w_; }

 private:
  base::Status writeSlow(std::string_view data);

  base::io::Writer& w_;
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t n_ = 0;
  base::Error err_;
};

// The reader to read r through: r itself when it already is a BufferedReader
// of at least kBufferSize bytes, else a new one stored in own.
[[nodiscard]] BufferedReader& bufferedReaderFor(base::io::Reader& r,
                                                std::unique_ptr<BufferedReader>& own);
// The same for writers.
[[nodiscard]] BufferedWriter& bufferedWriterFor(base::io::Writer& w,
                                                std::unique_ptr<BufferedWriter>& own);

// Writes count as 4 bytes big-endian at offset (from the start) of out and
// returns to the position it was at. Outputs that can seek are Seeker
// implementations and files (a pipe or socket counts as unseekable); a
// BufferedWriter is flushed and its destination patched. Any other output is
// left alone and the call succeeds. The first failing step's error is returned.
[[nodiscard]] base::Status patchCount(base::io::Writer& out, int64_t offset, uint32_t count);

}  // namespace tarnwick::raster
