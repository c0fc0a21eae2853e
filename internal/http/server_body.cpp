// The server's connection reader and request bodies.
#include <algorithm>
#include <cstring>

#include "internal/base/text.h"
#include "internal/http/server_internal.h"

namespace tarnwick::http::srv {
namespace {

constexpr size_t kDirectRead = 4096;

int64_t Nanos(base::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<size_t> BodyPace::Read(net::Conn& c, std::span<char> dst) {
  if (beforeWait && !waited_ && c.Buffered() == 0) {
    auto again = beforeWait();
    if (!again) return base::Fail(again.error());
    waited_ = !*again;
  }
  base::MonoTime begin = std::chrono::steady_clock::now();
  net::Inflow in = c.Received();
  if (!started_) {
    started_ = true;
    windowWire_ = in.bytes;
  }
  if (progress) progress->Blocked(Nanos(begin));
  // Progress is a byte arriving on the connection, though the read may not
  // return it yet: a TLS record is handed over only once it is whole.
  base::MonoTime lastByte = begin;
  int64_t seen = in.bytes;
  auto done = [&](base::MonoTime end, int64_t n) {
    if (progress) progress->Moved(Nanos(end), n);
  };
  bool paced = window > base::Duration::zero() && minRate > 0;
  for (;;) {
    base::MonoTime now = std::chrono::steady_clock::now();
    // The earliest of the request's own deadline, the end of the stall time
    // and the moment the rate window fills, at which the pace is looked at.
    base::MonoTime deadline = outer;
    bool ours = false;
    auto bound = [&](base::MonoTime t) {
      if (deadline == net::kNoDeadline || t < deadline) {
        deadline = t;
        ours = true;
      }
    };
    if (stall > base::Duration::zero()) bound(lastByte + stall);
    if (paced) bound(now + std::max<base::Duration>(window - windowWaited_, base::Duration(0)));
    (void)c.SetReadDeadline(deadline);
    auto n = c.Read(dst);
    base::MonoTime end = std::chrono::steady_clock::now();
    windowWaited_ += end - now;
    if (!n && (!ours || !net::IsTimeout(n.error()))) {
      done(end, 0);
      return n;
    }
    in = c.Received();
    if (in.Counted() && in.bytes != seen) {
      seen = in.bytes;
      lastByte = std::max(lastByte, base::MonoTime(std::chrono::nanoseconds(in.lastNs)));
    }
    if (n) {
      done(end, static_cast<int64_t>(*n));
      windowRead_ += static_cast<int64_t>(*n);
    } else if (stall > base::Duration::zero() && end - lastByte >= stall) {
      done(end, 0);
      return base::Fail(ErrBodyTooSlow);
    }
    if (paced && windowWaited_ >= window) {
      int64_t got = in.Counted() ? in.bytes - windowWire_ : windowRead_;
      double secs = std::chrono::duration<double>(windowWaited_).count();
      if (static_cast<double>(got) < static_cast<double>(minRate) * secs) {
        if (!n) done(end, 0);
        return base::Fail(ErrBodyTooSlow);
      }
      windowWaited_ = base::Duration::zero();
      windowRead_ = 0;
      windowWire_ = in.bytes;
    }
    if (n) return n;
  }
}

void BodyPace::End() {
  if (!progress) return;
  progress->End();
  progress = nullptr;
}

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
  auto n = readConn(std::span<char>(buf_.data() + w_, room));
  if (!n) return base::Fail(n.error());
  w_ += *n;
  return *n;
}

base::Result<size_t> ConnReader::Read(std::span<char> dst) {
  if (dst.empty()) return size_t{0};
  if (r_ == w_) {
    if (dst.size() >= kDirectRead) return readConn(dst);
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
  started_ = true;
  in_->SetPace(&pace);
  struct Unpace {
    ConnReader* in;
    ~Unpace() { in->SetPace(nullptr); }
  } unpace{in_};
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

bool Body::DiscardArrived(int64_t n, base::Duration wait) {
  if (eof_) return true;
  if (closed_ || !in_ || err_) return false;
  if (kind_ == Kind::kLength && wait == base::Duration::zero()) {
    if (left_ > n || static_cast<int64_t>(in_->Available()) < left_) return false;
    // All of it is here: reading it waits for nothing.
    auto done = Discard(n);
    return done && *done;
  }
  if (kind_ == Kind::kLength && left_ > n) return false;
  // A read that would wait for the network longer than wait fails instead,
  // and fails only this body, so the request goes on with its answer.
  base::MonoTime keep = pace.outer;
  base::Duration stall = pace.stall;
  base::MonoTime until = std::chrono::steady_clock::now() + wait;
  pace.outer = keep == net::kNoDeadline ? until : std::min(keep, until);
  pace.stall = base::Duration::zero();
  auto cb = std::move(onFailure);
  onFailure = nullptr;
  auto done = Discard(n);
  pace.outer = keep;
  pace.stall = stall;
  (void)in_->conn().SetReadDeadline(keep);
  return done && *done;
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
