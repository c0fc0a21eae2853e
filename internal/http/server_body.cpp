// The server's connection reader and request bodies.
#include <cstring>

#include "internal/base/text.h"
#include "internal/http/server_internal.h"

namespace tarnwick::http::srv {
namespace {

constexpr size_t kDirectRead = 4096;

}  // namespace

base::Result<size_t> ConnReader::Fill(size_t max) {
  size_t have = w_ - r_;
  if (have >= max) return size_t{0};
  if (r_ > 0 && (w_ == buf_.size() || r_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + r_, have);
    r_ = 0;
    w_ = have;
  }
  if (w_ == buf_.size()) {
    size_t grow = std::min(std::max(buf_.size() * 2, kInitial), max + 1);
    if (grow > buf_.size()) buf_.resize(grow);
  }
  size_t room = std::min(buf_.size() - w_, max - have);
  auto n = c_.Read(std::span<char>(buf_.data() + w_, room));
  if (!n) return base::Fail(n.error());
  w_ += *n;
  return *n;
}

base::Result<size_t> ConnReader::Read(std::span<char> dst) {
  if (dst.empty()) return size_t{0};
  if (r_ == w_) {
    if (dst.size() >= kDirectRead) return c_.Read(dst);
    TW_RETURN_IF_ERROR(Fill(buf_.size()));
  }
  size_t n = std::min(dst.size(), w_ - r_);
  std::memcpy(dst.data(), buf_.data() + r_, n);
  Consume(n);
  return n;
}

base::Error Body::fail(base::Error err) {
  if (!err_) {
    err_ = err;
    if (onFailure) onFailure(err);
  }
  return err;
}

base::Result<size_t> Body::Read(std::span<char> buf) {
  if (closed_ || !in_) return base::Fail(ErrRequestBodyClosed);
  if (eof_) return base::Fail(base::ErrEOF);
  if (err_) return base::Fail(err_);
  if (buf.empty()) return size_t{0};
  if (!started_) {
    started_ = true;
    if (beforeFirstRead) {
      auto st = beforeFirstRead();
      if (!st) return base::Fail(fail(st.error()));
    }
  }
  if (kind_ == Kind::kChunked) {
    auto n = chunked_->ReadChunked(*in_, buf, trailer_);
    if (n) return n;
    if (base::Is(n.error(), base::ErrEOF)) {
      eof_ = true;
      return base::Fail(base::ErrEOF);
    }
    return base::Fail(fail(n.error()));
  }
  if (left_ <= 0) {
    eof_ = true;
    return base::Fail(base::ErrEOF);
  }
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = in_->Read(buf);
  if (!n) {
    base::Error err = n.error();
    // The connection ended before the announced length.
    if (base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
    return base::Fail(fail(err));
  }
  left_ -= static_cast<int64_t>(*n);
  // The last byte is the end: a client that sent exactly the announced
  // length and waits for the answer has finished its request.
  if (left_ == 0) eof_ = true;
  return *n;
}

base::Status Body::Close() {
  closed_ = true;
  return base::Ok();
}

base::Result<bool> Body::Discard(int64_t n) {
  if (eof_) return true;
  if (closed_ || !in_) return base::Fail(ErrRequestBodyClosed);
  char buf[8192];
  int64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, n - done));
    auto got = Read(std::span<char>(buf, want));
    if (!got) {
      if (base::Is(got.error(), base::ErrEOF)) return true;
      return base::Fail(got.error());
    }
    done += static_cast<int64_t>(*got);
  }
  return eof_;
}

}  // namespace tarnwick::http::srv
