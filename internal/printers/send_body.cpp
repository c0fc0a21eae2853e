#include "internal/printers/send_body.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace tarnwick::printers {

base::Status DocPipe::Write(std::string_view data) {
  std::unique_lock lock(mu);
  while (!data.empty()) {
    changed_.wait(lock, [&] { return readErr_ || writeClosed_ || used_ < capacity_; });
    if (readErr_) {
      writeFailed_ = true;
      return base::Fail(readErr_);
    }
    if (writeClosed_) return base::Fail(base::ErrClosed);
    if (ring_.empty()) ring_.resize(capacity_);
    // Copy into the free part, which may wrap around the end of the ring.
    size_t n = std::min(data.size(), capacity_ - used_);
    size_t tail = (head_ + used_) % capacity_;
    size_t first = std::min(n, capacity_ - tail);
    std::memcpy(ring_.data() + tail, data.data(), first);
    std::memcpy(ring_.data(), data.data() + first, n - first);
    used_ += n;
    data.remove_prefix(n);
    changed_.notify_all();
  }
  return base::Ok();
}

void DocPipe::CloseWrite(base::Error err) {
  std::lock_guard lock(mu);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  changed_.notify_all();
}

base::Result<size_t> DocPipe::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lock(mu);
  changed_.wait(lock, [&] { return readErr_ || writeClosed_ || used_ > 0; });
  if (readErr_) return base::Fail(readErr_);
  if (writeErr_) return base::Fail(writeErr_);
  if (used_ == 0) {
    drained_ = true;
    return base::Fail(base::ErrEOF);
  }
  size_t n = std::min(buf.size(), used_);
  size_t first = std::min(n, capacity_ - head_);
  std::memcpy(buf.data(), ring_.data() + head_, first);
  std::memcpy(buf.data() + first, ring_.data(), n - first);
  head_ = (head_ + n) % capacity_;
  used_ -= n;
  if (used_ == 0) head_ = 0;
  changed_.notify_all();
  return n;
}

void DocPipe::CloseRead(base::Error why) {
  std::lock_guard lock(mu);
  if (readErr_) return;
  readErr_ = why ? std::move(why) : ErrSendEnded;
  // What waits unread will never be read.
  std::vector<char>().swap(ring_);
  used_ = 0;
  head_ = 0;
  changed_.notify_all();
}

bool DocPipe::Drained() const {
  std::lock_guard lock(mu);
  return drained_;
}

bool DocPipe::WriteFailed() const {
  std::lock_guard lock(mu);
  return writeFailed_;
}

namespace {

// A pipe's writing end as a Writer.
class PipeWriter final : public base::io::Writer {
 public:
  explicit PipeWriter(DocPipe& p) : p_(p) {}
  base::Status Write(std::string_view data) override { return p_.Write(data); }

 private:
  DocPipe& p_;
};

// The request body: the encoded message, then the pipe.
class MessageThenPipe final : public base::io::Reader {
 public:
  MessageThenPipe(std::shared_ptr<const std::string> msg, std::shared_ptr<DocPipe> pipe)
      : msg_(std::move(msg)), pipe_(std::move(pipe)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ < msg_->size()) {
      size_t n = std::min(buf.size(), msg_->size() - pos_);
      std::memcpy(buf.data(), msg_->data() + pos_, n);
      pos_ += n;
      return n;
    }
    return pipe_->Read(buf);
  }

 private:
  std::shared_ptr<const std::string> msg_;
  size_t pos_ = 0;
  std::shared_ptr<DocPipe> pipe_;
};

// Output is written on in pieces of this size.
constexpr size_t kGzipOut = 64 << 10;

}  // namespace

struct GzipWriter::State {
  z_stream z{};
  bool ok = false;
  std::vector<char> out = std::vector<char>(kGzipOut);
};

GzipWriter::GzipWriter(base::io::Writer& out) : z_(std::make_unique<State>()), out_(out) {
  // windowBits 15 + 16: a gzip wrapper. Level 1: most of the saving on
  // raster (long runs) at a fraction of the default level's CPU.
  z_->ok = deflateInit2(&z_->z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (z_->ok) deflateEnd(&z_->z);
}

base::Status GzipWriter::deflateSome(int flush, std::string_view in) {
  if (!z_->ok) return base::Fail(base::NewError("printers: cannot start gzip compression"));
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(z_->out.data());
    z.avail_out = static_cast<uInt>(z_->out.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR)
      return base::Fail(base::NewError("printers: gzip compression failed"));
    size_t have = z_->out.size() - z.avail_out;
    if (have > 0) TW_RETURN_IF_ERROR(out_.Write(std::string_view(z_->out.data(), have)));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return base::Ok();
  }
}

base::Status GzipWriter::Write(std::string_view data) {
  // zlib counts in 32 bits.
  constexpr size_t kStep = size_t{1} << 30;
  while (!data.empty()) {
    std::string_view part = data.substr(0, kStep);
    TW_RETURN_IF_ERROR(deflateSome(Z_NO_FLUSH, part));
    data.remove_prefix(part.size());
  }
  return base::Ok();
}

base::Status GzipWriter::Finish() { return deflateSome(Z_FINISH, {}); }

ProducedBody::ProducedBody(const base::Context& ctx, const ProduceFunc& produce,
                           bool gzip, size_t capacity)
    : ctx_(ctx), produce_(produce), gzip_(gzip), capacity_(capacity) {}

ProducedBody::~ProducedBody() { (void)Finish(); }

base::Result<std::shared_ptr<base::io::Reader>> ProducedBody::Start(
    std::shared_ptr<const std::string> msg) {
  if (finished_) return base::Fail(ErrSendEnded);
  if (run_) {
    base::Status st = stop(*run_);
    run_.reset();
    if (!st && ownErr_) ownErr_ = st;
    if (!ownErr_) return base::Fail(ownErr_.error());
  }
  auto run = std::make_unique<Run>();
  run->pipe = std::make_shared<DocPipe>(capacity_);
  auto [runCtx, cancel] = base::WithCancel(ctx_);
  run->cancel = std::move(cancel);
  // The caller's context ending wakes a send that waits for the producer.
  run->unwake = base::AfterFunc(runCtx, [pipe = run->pipe, parent = ctx_] {
    base::Error why = parent.Err();
    pipe->CloseRead(why ? why : ErrSendEnded);
  });
  Run* r = run.get();
  r->thread = std::thread([r, runCtx, &produce = produce_, gzip = gzip_] {
    PipeWriter pw(*r->pipe);
    base::Status st;
    try {
      if (gzip) {
        GzipWriter gz(pw);
        st = produce(runCtx, gz);
        if (st) st = gz.Finish();
      } else {
        st = produce(runCtx, pw);
      }
    } catch (const std::exception& e) {
      st = base::Fail(base::Errorf("printers: making the document: {}", e.what()));
    }
    // A failed document ends the body with that error, never with its
    // clean end: the printer must not take a cut document for a whole one.
    r->pipe->CloseWrite(st ? base::Error() : st.error());
    r->result = std::move(st);
  });
  std::shared_ptr<base::io::Reader> reader = std::make_shared<MessageThenPipe>(std::move(msg), run->pipe);
  run_ = std::move(run);
  return reader;
}

base::Status ProducedBody::stop(Run& run) {
  run.pipe->CloseRead(ErrSendEnded);
  run.cancel();
  if (run.thread.joinable()) run.thread.join();
  if (run.unwake) (void)run.unwake();
  if (run.result || run.pipe->WriteFailed()) return base::Ok();
  return run.result;
}

base::Status ProducedBody::Finish() {
  if (!finished_) {
    finished_ = true;
    if (run_) {
      base::Status st = stop(*run_);
      run_.reset();
      if (!st && ownErr_) ownErr_ = st;
    }
  }
  return ownErr_;
}

}  // namespace tarnwick::printers
