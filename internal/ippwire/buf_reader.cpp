/*
 * Serves small reads from one block fetched ahead and lets large ones skip the copy. Read and
 * readExactSlow drain the bytes between pos_ and end_ before they touch the underlying reader.
 * Both reach it through readSome, directly or by way of fill, so the limit on empty reads holds on
 * either path.
 */
#include "internal/ippwire/buf_reader.h"

#include <algorithm>

#include "internal/ippwire/wire.h"

namespace tarnwick::ippwire {
namespace {

// One successful read of at least one byte, or the reader's error.
base::Result<size_t> readSome(base::io::Reader& r, std::span<char> dst) {
  for (int i = 0; i < wire::kMaxEmptyReads; ++i) {
    auto n = r.Read(dst);
    if (!n) return n;
    // The cap keeps end_ inside the buffer even if a reader reports more than it was offered.
    if (*n > 0) return std::min(*n, dst.size());
  }
  return base::Fail(wire::ErrNoProgress);
}

}  // namespace

BufReader::BufReader(base::io::Reader& r, size_t size)
    : r_(r),
      size_(std::max<size_t>(size, 16)),
      buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

base::Result<size_t> BufReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    if (buf.size() >= size_) return readSome(r_, buf);
    TW_RETURN_IF_ERROR(fill());
  }
  const size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

base::Status BufReader::fill() {
  // Emptied first, so that a failed read leaves no old bytes to be served again.
  pos_ = end_ = 0;
  TW_ASSIGN_OR_RETURN(end_, readSome(r_, std::span<char>(buf_.get(), size_)));
  return base::Ok();
}

base::Status BufReader::readExactSlow(std::span<char> dst) {
  for (;;) {
    const size_t n = std::min(dst.size(), end_ - pos_);
    if (n > 0) std::memcpy(dst.data(), buf_.get() + pos_, n);
    pos_ += n;
    dst = dst.subspan(n);
    if (dst.empty()) return base::Ok();
    base::Status st;
    if (dst.size() >= size_) {
      // No point in copying a large piece through the buffer.
      auto got = readSome(r_, dst);
      if (got) {
        dst = dst.subspan(*got);
        if (dst.empty()) return base::Ok();
        continue;
      }
      st = base::Fail(got.error());
    } else {
      st = fill();
    }
    if (!st) {
      // Some of dst is still missing here, so a plain end of stream is a truncation.
      if (base::Is(st.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return st;
    }
  }
}

}  // namespace tarnwick::ippwire
