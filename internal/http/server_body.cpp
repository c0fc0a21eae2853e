// The server's connection reader and request bodies.
#include <cstring>

#include "internal/base/text.h"
#include "internal/http/server_internal.h"

namespace tarnwick::http::srv {
namespace {

constexpr size_t kChunkLineLimit = 4096;
constexpr size_t kDirectRead = 4096;

const base::Error& MalformedChunked() {
  static const base::Error e = base::NewError("malformed chunked encoding");
  return e;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

base::Result<std::string> ConnReader::ReadLine(size_t limit) {
  size_t scanned = 0;
  for (;;) {
    std::string_view b = Buffered();
    size_t nl = b.find('\n', scanned);
    if (nl != std::string_view::npos) {
      std::string line(b.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Consume(nl + 1);
      return line;
    }
    scanned = b.size();
    if (b.size() >= limit) return base::Fail(base::NewError("http: line too long"));
    auto n = Fill(limit);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(n.error());
    }
  }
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
  if (kind_ == Kind::kChunked) return readChunked(buf);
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
  return *n;
}

base::Result<size_t> Body::readChunked(std::span<char> buf) {
  for (;;) {
    switch (chunk_) {
      case ChunkState::kSize: {
        auto line = in_->ReadLine(kChunkLineLimit);
        if (!line) return base::Fail(fail(line.error()));
        std::string_view l = *line;
        if (size_t semi = l.find(';'); semi != std::string_view::npos) l = l.substr(0, semi);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
        if (l.empty()) return base::Fail(fail(base::NewError("invalid byte in chunk length")));
        uint64_t size = 0;
        for (char c : l) {
          int d = HexDigit(c);
          if (d < 0) return base::Fail(fail(base::NewError("invalid byte in chunk length")));
          if (size >> 59) return base::Fail(fail(base::NewError("http chunk length too large")));
          size = size * 16 + static_cast<uint64_t>(d);
        }
        if (size == 0) {
          TW_RETURN_IF_ERROR(readTrailer());
          chunk_ = ChunkState::kDone;
          eof_ = true;
          return base::Fail(base::ErrEOF);
        }
        left_ = static_cast<int64_t>(size);
        chunk_ = ChunkState::kData;
        break;
      }
      case ChunkState::kData: {
        std::span<char> part = buf;
        if (static_cast<int64_t>(part.size()) > left_)
          part = part.first(static_cast<size_t>(left_));
        auto n = in_->Read(part);
        if (!n) {
          base::Error err = n.error();
          if (base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
          return base::Fail(fail(err));
        }
        left_ -= static_cast<int64_t>(*n);
        if (left_ == 0) chunk_ = ChunkState::kDataEnd;
        return *n;
      }
      case ChunkState::kDataEnd: {
        while (in_->Buffered().size() < 2) {
          auto n = in_->Fill(2);
          if (!n) {
            base::Error err = n.error();
            if (base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
            return base::Fail(fail(err));
          }
        }
        if (in_->Buffered().substr(0, 2) != "\r\n") return base::Fail(fail(MalformedChunked()));
        in_->Consume(2);
        chunk_ = ChunkState::kSize;
        break;
      }
      case ChunkState::kDone:
        return base::Fail(base::ErrEOF);
    }
  }
}

base::Status Body::readTrailer() {
  size_t budget = trailerLimit_;
  for (;;) {
    auto line = in_->ReadLine(std::max<size_t>(budget, 2));
    if (!line) return base::Fail(fail(line.error()));
    if (line->empty()) return base::Ok();
    if (line->size() + 2 > budget)
      return base::Fail(fail(base::NewError("http: trailer too large")));
    budget -= line->size() + 2;
    size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0)
      return base::Fail(fail(base::NewError("malformed MIME header line: " + *line)));
    std::string_view key = std::string_view(*line).substr(0, colon);
    if (!ValidHeaderFieldName(key))
      return base::Fail(fail(base::NewError("malformed MIME header line: " + *line)));
    std::string value(base::TrimSpace(std::string_view(*line).substr(colon + 1)));
    if (trailer_) trailer_->Add(key, std::move(value));
  }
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
  // Exactly n bytes read: the end may be next.
  if (kind_ == Kind::kLength && left_ == 0) {
    eof_ = true;
    return true;
  }
  return false;
}

}  // namespace tarnwick::http::srv
