/*
 * Puts a fixed-size buffer in front of a reader or writer, and overwrites a 4-byte count in output
 * that has already been written. On the reading side, bytes enter behind the unread ones and are
 * consumed from the front; once the buffer is empty, large requests go straight to the source. The
 * writing side mirrors this, so a caller must call Flush to push out the last partial block.
 * Patching a count flushes through stacked buffers until it reaches an output that can seek.
 */
#include "internal/raster/bufio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick::raster {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

BufferedReader::BufferedReader(base::io::Reader& r, size_t size)
    : r_(r), size_(std::max<size_t>(size, 16)), buf_(new uint8_t[size_]) {}

bool BufferedReader::fill() {
  if (err_) return false;
  // Rewinding an emptied buffer frees all of its space. Otherwise end_ could stay at size_, the
  // read would get an empty span, and its 0 would pass for the end of the stream.
  if (pos_ == end_) pos_ = end_ = 0;
  // Callers leave room behind the buffered bytes (Peek compacts first).
  auto n = r_.Read(std::span<char>(reinterpret_cast<char*>(buf_.get()) + end_, size_ - end_));
  if (!n) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {  // a reader that returns nothing without an error: treat as the end
    err_ = base::ErrEOF;
    return false;
  }
  end_ += *n;
  return true;
}

Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    if (err_) return Fail(err_);
    if (buf.size() >= size_) return r_.Read(buf);  // large reads skip the copy
    if (!fill()) return Fail(err_);
  }
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

// The view points into the buffer, so a later call that refills or compacts it invalidates the
// view.
std::string_view BufferedReader::Peek(size_t n) {
  n = std::min(n, size_);
  while (end_ - pos_ < n) {
    // Compacts only when n bytes cannot fit behind pos_. With size_ 16, pos_ 10, end_ 14 and n 8,
    // only 6 fit, so the 4 unread bytes move to the front and fill() has room for 12.
    if (pos_ > 0 && size_ - pos_ < n) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (!fill()) break;
  }
  return std::string_view(reinterpret_cast<const char*>(buf_.get()) + pos_,
                          std::min(n, end_ - pos_));
}

Status BufferedReader::readFullSlow(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      if (err_) break;
      if (n - got >= size_) {  // read big remainders straight into place
        auto r = r_.Read(std::span<char>(reinterpret_cast<char*>(dst) + got, n - got));
        if (!r) {
          err_ = r.error();
          break;
        }
        if (*r == 0) {
          err_ = base::ErrEOF;
          break;
        }
        got += *r;
        continue;
      }
      if (!fill()) break;
    }
    size_t k = std::min(n - got, end_ - pos_);
    std::memcpy(dst + got, buf_.get() + pos_, k);
    pos_ += k;
    got += k;
  }
  if (got == n) return Ok();
  // The loop ends short only with err_ set. Bytes already copied to dst stay consumed.
  if (base::Is(err_, base::ErrEOF)) return Fail(got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
  return Fail(err_);
}

Result<uint8_t> BufferedReader::readByteSlow() {
  if (pos_ == end_ && !fill()) return Fail(err_);
  return buf_[pos_++];
}

BufferedWriter::BufferedWriter(base::io::Writer& w, size_t size)
    : w_(w), size_(std::max<size_t>(size, 16)), buf_(new uint8_t[size_]) {}

Status BufferedWriter::Flush() {
  if (err_) return Fail(err_);
  if (n_ == 0) return Ok();
  auto st = w_.Write(std::string_view(reinterpret_cast<const char*>(buf_.get()), n_));
  if (!st) {
    err_ = st.error();
    return st;
  }
  n_ = 0;
  return Ok();
}

Status BufferedWriter::writeSlow(std::string_view data) {
  while (!data.empty()) {
    if (err_) return Fail(err_);
    // Bypassing the buffer while it holds bytes would put data out of order. With size_ 16, 10
    // bytes buffered and 40 arriving, 6 top it up and are flushed, then 34 go directly.
    if (n_ == 0 && data.size() >= size_) {  // nothing buffered: pass big writes through
      auto st = w_.Write(data);
      if (!st) err_ = st.error();
      return st;
    }
    size_t k = std::min(size_ - n_, data.size());
    std::memcpy(buf_.get() + n_, data.data(), k);
    n_ += k;
    data.remove_prefix(k);
    // Also covers a buffer that the inline Write filled exactly: k is then 0, and this flush makes
    // the room.
    if (n_ == size_) TW_RETURN_IF_ERROR(Flush());
  }
  return Ok();
}

// When own is filled, it must outlive the returned reference.
BufferedReader& bufferedReaderFor(base::io::Reader& r, std::unique_ptr<BufferedReader>& own) {
  if (auto* br = dynamic_cast<BufferedReader*>(&r); br && br->Size() >= kBufferSize) return *br;
  own = std::make_unique<BufferedReader>(r, kBufferSize);
  return *own;
}

BufferedWriter& bufferedWriterFor(base::io::Writer& w, std::unique_ptr<BufferedWriter>& own) {
  if (auto* bw = dynamic_cast<BufferedWriter*>(&w); bw && bw->Size() >= kBufferSize) return *bw;
  own = std::make_unique<BufferedWriter>(w, kBufferSize);
  return *own;
}

namespace {

// s and out are the same object, seen through two interfaces.
Status patchSeeker(Seeker& s, base::io::Writer& out, int64_t offset, uint32_t count) {
  TW_ASSIGN_OR_RETURN(int64_t here, s.Seek(0, SEEK_CUR));
  TW_RETURN_IF_ERROR(s.Seek(offset, SEEK_SET));
  uint8_t b[4];
  putBE32(b, count);
  TW_RETURN_IF_ERROR(out.Write(std::string_view(reinterpret_cast<const char*>(b), 4)));
  TW_RETURN_IF_ERROR(s.Seek(here, SEEK_SET));
  return Ok();
}

Status patchFile(base::io::File& f, int64_t offset, uint32_t count) {
  off_t here = ::lseek(f.fd(), 0, SEEK_CUR);
  if (here < 0) {
    // Pipes and sockets cannot seek; they keep the count they were given.
    if (errno == ESPIPE) return Ok();
    return Fail(base::ErrnoError("seek", f.path(), errno));
  }
  if (::lseek(f.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return Fail(base::ErrnoError("seek", f.path(), errno));
  uint8_t b[4];
  putBE32(b, count);
  TW_RETURN_IF_ERROR(f.Write(std::string_view(reinterpret_cast<const char*>(b), 4)));
  if (::lseek(f.fd(), here, SEEK_SET) < 0) return Fail(base::ErrnoError("seek", f.path(), errno));
  return Ok();
}

}  // namespace

Status patchCount(base::io::Writer& out, int64_t offset, uint32_t count) {
  if (auto* s = dynamic_cast<Seeker*>(&out)) return patchSeeker(*s, out, offset, count);
  if (auto* f = dynamic_cast<base::io::File*>(&out)) return patchFile(*f, offset, count);
  if (auto* bw = dynamic_cast<BufferedWriter*>(&out)) {
    // The bytes at offset may still be buffered, and the position to return to must lie after
    // them, so the flush comes first.
    TW_RETURN_IF_ERROR(bw->Flush());
    return patchCount(bw->Underlying(), offset, count);
  }
  return Ok();
}

}  // namespace tarnwick::raster
