// A read buffer for IPP bodies: Decode reads the attribute section straight
// out of it, and the document behind the section is read from the same
// BufReader afterwards, so nothing that was read ahead is lost.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace tarnwick::ippwire {

inline constexpr size_t kDefaultBufferSize = 4096;

// Reads ahead from a Reader that it does not own and that must outlive it.
// Not safe for concurrent use.
class BufReader final : public base::io::Reader {
 public:
  explicit BufReader(base::io::Reader& r, size_t size = kDefaultBufferSize);

  // Buffered bytes first; a read of at least the buffer's size into an empty
  // buffer goes straight to the underlying reader. Errors of the underlying
  // reader are returned as they come (ErrEOF at its end).
  base::Result<size_t> Read(std::span<char> buf) override;

  // Bytes read ahead and not yet consumed.
  [[nodiscard]] size_t Buffered() const { return end_ - pos_; }

  // Exactly dst.size() bytes: ErrUnexpectedEOF when the stream ends first
  // (also before the first byte); other errors as the underlying reader gives
  // them. Bytes consumed before a failure stay consumed.
  [[nodiscard]] base::Status ReadExact(std::span<char> dst) {
    if (end_ - pos_ >= dst.size()) {
      if (!dst.empty()) std::memcpy(dst.data(), buf_.get() + pos_, dst.size());
      pos_ += dst.size();
      return base::Ok();
    }
    return readExactSlow(dst);
  }

 private:
  base::Status readExactSlow(std::span<char> dst);
  // One read of the underlying reader into the emptied buffer.
  base::Status fill();

  base::io::Reader& r_;
  size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of the buffered bytes
};

}  // namespace tarnwick::ippwire
