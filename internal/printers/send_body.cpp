#include "internal/printers/send_body.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "internal/base/sync.h"

namespace tarnwick::printers {

namespace {

// The spill file is written and read in pieces of this size.
constexpr size_t kSpillPiece = 256 << 10;

}  // namespace

struct DocPipe::Spill {
  base::io::File file;
  // The writer's own.
  z_stream def{};
  bool defOk = false;
  int64_t end = 0;  // where the next compressed bytes go
  std::vector<char> out = std::vector<char>(kSpillPiece + 1024);
  // The reader's own.
  z_stream inf{};
  bool infOk = false;
  std::vector<char> in = std::vector<char>(kSpillPiece);
  size_t inPos = 0, inLen = 0;
  int64_t readAt = 0;      // the compressed bytes taken from the file so far
  uint64_t readEpoch = 0;  // the epoch the inflater is in
  // Shared, guarded by DocPipe::mu.
  int64_t written = 0;  // compressed bytes the reader may take
  int64_t rawIn = 0;    // bytes written into the spill since its start
  int64_t rawOut = 0;   // of those, bytes read back
  uint64_t epoch = 0;   // counts the spill's fresh starts
  bool removed = false;

  ~Spill() {
    if (defOk) deflateEnd(&def);
    if (infOk) inflateEnd(&inf);
  }
};

DocPipe::DocPipe(size_t capacity, SpillFile spill)
    : capacity_(capacity), spillAt_(std::move(spill)) {}

DocPipe::~DocPipe() {
  std::lock_guard lock(mu);
  dropSpill();
}

void DocPipe::dropSpill() {
  if (!spill_ || spill_->removed) return;
  spill_->removed = true;
  (void)::unlink(spillAt_.path.c_str());
}

bool DocPipe::spillUnread() const { return spill_ && spill_->rawOut < spill_->rawIn; }

size_t DocPipe::toRing(std::string_view data) {
  if (!ring_) ring_ = std::make_unique_for_overwrite<char[]>(capacity_);
  // Copy into the free part, which may wrap around the end of the ring.
  size_t n = std::min(data.size(), capacity_ - used_);
  size_t tail = (head_ + used_) % capacity_;
  size_t first = std::min(n, capacity_ - tail);
  std::memcpy(ring_.get() + tail, data.data(), first);
  std::memcpy(ring_.get(), data.data() + first, n - first);
  used_ += n;
  return n;
}

size_t DocPipe::fromRing(std::span<char> buf) {
  size_t n = std::min(buf.size(), used_);
  size_t first = std::min(n, capacity_ - head_);
  std::memcpy(buf.data(), ring_.get() + head_, first);
  std::memcpy(buf.data() + first, ring_.get(), n - first);
  head_ = (head_ + n) % capacity_;
  used_ -= n;
  if (used_ == 0) head_ = 0;
  return n;
}

base::Status DocPipe::Write(std::string_view data) {
  std::unique_lock lock(mu);
  while (!data.empty()) {
    if (readErr_) return base::Fail(readErr_);
    if (writeClosed_) return base::Fail(base::ErrClosed);
    if (spilling_ && !spillUnread() && used_ == 0) {
      // The reader has read all that was spilled: the file starts afresh,
      // and what comes next goes to memory again.
      spilling_ = false;
      Spill& sp = *spill_;
      if (sp.end > 0) {
        if (::ftruncate(sp.file.fd(), 0) != 0)
          return base::Fail(base::ErrnoError("truncate", spillAt_.path, errno));
        deflateReset(&sp.def);
        sp.end = sp.written = sp.rawIn = sp.rawOut = 0;
        sp.epoch++;
      }
    }
    if (!spilling_) {
      if (used_ < capacity_) {
        data.remove_prefix(toRing(data));
        changed_.notify_all();
        continue;
      }
      if (!spill_ && !spillAt_.path.empty()) {
        // A spill that cannot be made leaves the writer waiting, as
        // without one.
        auto sp = std::make_unique<Spill>();
        auto file = base::io::File::Open(spillAt_.path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        sp->defOk = deflateInit(&sp->def, spillAt_.level) == Z_OK;
        sp->infOk = inflateInit(&sp->inf) == Z_OK;
        sp->removed = !file;
        if (file) sp->file = std::move(*file);
        spill_ = std::move(sp);
        if (!spill_->defOk || !spill_->infOk) dropSpill();
      }
      if (spill_ && !spill_->removed) {
        spilling_ = true;
        continue;
      }
      changed_.wait(lock, [&] { return readErr_ || used_ < capacity_; });
      continue;
    }
    if (spill_->written + static_cast<int64_t>(2 * kSpillPiece) > spillAt_.limit) {
      // The file holds its limit: wait until it has been read whole.
      changed_.wait(lock, [&] { return readErr_ || (!spillUnread() && used_ == 0); });
      continue;
    }
    std::string_view piece = data.substr(0, kSpillPiece);
    TW_RETURN_IF_ERROR(toSpill(lock, piece));
    data.remove_prefix(piece.size());
  }
  return base::Ok();
}

base::Status DocPipe::toSpill(std::unique_lock<std::mutex>& lock, std::string_view data) {
  // Only this thread writes the file and the compressor, and the reader
  // reads no further than written: both run without the lock.
  Spill& sp = *spill_;
  lock.unlock();
  base::Status st;
  sp.def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  sp.def.avail_in = static_cast<uInt>(data.size());
  // A full flush ends each piece on a byte the reader can inflate up to.
  do {
    sp.def.next_out = reinterpret_cast<Bytef*>(sp.out.data());
    sp.def.avail_out = static_cast<uInt>(sp.out.size());
    if (deflate(&sp.def, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
      st = base::Fail(base::NewError("printers: compressing the spill failed"));
      break;
    }
    size_t have = sp.out.size() - sp.def.avail_out;
    for (size_t off = 0; off < have && st;) {
      ssize_t n = ::pwrite(sp.file.fd(), sp.out.data() + off, have - off, sp.end);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = base::Fail(base::ErrnoError("write", spillAt_.path, errno));
        break;
      }
      off += static_cast<size_t>(n);
      sp.end += n;
    }
  } while (st && sp.def.avail_out == 0);
  lock.lock();
  if (!st) return st;
  sp.written = sp.end;
  sp.rawIn += static_cast<int64_t>(data.size());
  changed_.notify_all();
  return base::Ok();
}

base::Result<size_t> DocPipe::fromSpill(std::unique_lock<std::mutex>& lock, std::span<char> buf) {
  Spill& sp = *spill_;
  if (sp.readEpoch != sp.epoch) {
    inflateReset(&sp.inf);
    sp.inPos = sp.inLen = 0;
    sp.readAt = 0;
    sp.readEpoch = sp.epoch;
  }
  const int64_t avail = sp.written;
  // The writer neither truncates nor starts afresh while bytes are unread.
  lock.unlock();
  size_t got = 0;
  base::Error err;
  sp.inf.next_out = reinterpret_cast<Bytef*>(buf.data());
  sp.inf.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
  const uInt room = sp.inf.avail_out;
  while (got == 0) {
    // What the inflater holds comes out first; more is read only when it
    // asks for more.
    sp.inf.next_in = reinterpret_cast<Bytef*>(sp.in.data() + sp.inPos);
    sp.inf.avail_in = static_cast<uInt>(sp.inLen - sp.inPos);
    int rc = inflate(&sp.inf, Z_NO_FLUSH);
    sp.inPos = sp.inLen - sp.inf.avail_in;
    got = room - sp.inf.avail_out;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (got == 0 && sp.inPos < sp.inLen)) {
      err = base::NewError("printers: the spill file is damaged");
      break;
    }
    if (got > 0) break;
    if (sp.readAt >= avail) {
      err = base::NewError("printers: the spill file ended early");
      break;
    }
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(sp.in.size()), avail - sp.readAt));
    ssize_t n = ::pread(sp.file.fd(), sp.in.data(), want, sp.readAt);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? base::ErrnoError("read", spillAt_.path, errno)
                  : base::NewError("printers: the spill file ended early");
      break;
    }
    sp.readAt += n;
    sp.inPos = 0;
    sp.inLen = static_cast<size_t>(n);
  }
  lock.lock();
  if (got == 0) return base::Fail(err);
  sp.rawOut += static_cast<int64_t>(got);
  changed_.notify_all();
  return got;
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
  changed_.wait(lock, [&] { return readErr_ || writeClosed_ || used_ > 0 || spillUnread(); });
  if (readErr_) return base::Fail(readErr_);
  if (writeErr_) return base::Fail(writeErr_);
  size_t n = 0;
  if (used_ > 0) {
    // The memory holds the older bytes: the spill begins where it filled.
    n = fromRing(buf);
  } else if (spillUnread()) {
    TW_ASSIGN_OR_RETURN(n, fromSpill(lock, buf));
  } else {
    return base::Fail(base::ErrEOF);
  }
  changed_.notify_all();
  return n;
}

void DocPipe::CloseRead(base::Error why) {
  std::lock_guard lock(mu);
  if (readErr_) return;
  readErr_ = why ? std::move(why) : ErrSendEnded;
  writerFirst_ = writeClosed_;
  // What waits unread will never be read.
  ring_.reset();
  used_ = 0;
  head_ = 0;
  dropSpill();
  changed_.notify_all();
}

bool DocPipe::WriterEndedFirst() const {
  std::lock_guard lock(mu);
  return writerFirst_;
}

namespace {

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
  size_t sinceFlush = 0;     // input since the last flush
  size_t outSinceFlush = 0;  // output since the last flush
  int level = 0;
  std::vector<char> out = std::vector<char>(kGzipOut);
};

namespace {

// Level 4: on PWG raster of text a fifth fewer bytes than level 1 for a
// third more of its CPU (a small part of a page's), where the default level
// costs three and a half times it for a tenth more. On a photo's raster,
// which barely shrinks, zlib's lazy matching of level 4 and up loses to the
// greedy one of level 3: 7% more bytes for more CPU.
constexpr int kGzipLevel = 4;
constexpr int kGzipLevelHard = 3;

// What came out of the last part, against what went in, above which the
// next part is taken as hard to compress.
constexpr double kHardRatio = 0.6;

}  // namespace

GzipWriter::GzipWriter(base::io::Writer& out) : z_(std::make_unique<State>()), out_(out) {
  // windowBits 15 + 16: a gzip wrapper.
  z_->level = kGzipLevel;
  z_->ok = deflateInit2(&z_->z, z_->level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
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
    z_->outSinceFlush += have;
    if (have > 0) TW_RETURN_IF_ERROR(out_.Write(std::string_view(z_->out.data(), have)));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return base::Ok();
  }
}

base::Status GzipWriter::Write(std::string_view data) {
  // A fast level codes long runs of white into few symbols, which zlib
  // would hold back until its buffer fills: pages or more. A flush this
  // often lets each part reach the printer soon after it is drawn, at a
  // few bytes each.
  constexpr size_t kFlushEvery = 256 << 10;
  while (!data.empty()) {
    std::string_view part = data.substr(0, kFlushEvery - z_->sinceFlush);
    z_->sinceFlush += part.size();
    const bool flush = z_->sinceFlush == kFlushEvery;
    TW_RETURN_IF_ERROR(deflateSome(flush ? Z_SYNC_FLUSH : Z_NO_FLUSH, part));
    if (flush) {
      TW_RETURN_IF_ERROR(chooseLevel());
      z_->sinceFlush = 0;
      z_->outSinceFlush = 0;
    }
    data.remove_prefix(part.size());
  }
  return base::Ok();
}

base::Status GzipWriter::chooseLevel() {
  // A document mixes both kinds (a page of text, then a photo), so the
  // level follows what the last part was like. Called just after a flush,
  // where zlib holds nothing back and a new level starts cleanly.
  const bool hard =
      static_cast<double>(z_->outSinceFlush) > kHardRatio * static_cast<double>(z_->sinceFlush);
  const int level = hard ? kGzipLevelHard : kGzipLevel;
  if (level == z_->level) return base::Ok();
  z_stream& z = z_->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  z.next_out = reinterpret_cast<Bytef*>(z_->out.data());
  z.avail_out = static_cast<uInt>(z_->out.size());
  if (deflateParams(&z, level, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail(base::NewError("printers: gzip compression failed"));
  size_t have = z_->out.size() - z.avail_out;
  if (have > 0) TW_RETURN_IF_ERROR(out_.Write(std::string_view(z_->out.data(), have)));
  z_->level = level;
  return base::Ok();
}

base::Status GzipWriter::Finish() { return deflateSome(Z_FINISH, {}); }

ProducedBody::ProducedBody(const base::Context& ctx, const ProduceFunc& produce, bool gzip,
                           size_t capacity, SpillFile spill)
    : ctx_(ctx), produce_(produce), gzip_(gzip), capacity_(capacity), spill_(std::move(spill)) {}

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
  SpillFile spill = spill_;
  // Compressed bytes are kept as they are.
  if (gzip_) spill.level = 0;
  run->pipe = std::make_shared<DocPipe>(capacity_, std::move(spill));
  auto [runCtx, cancel] = base::WithCancel(ctx_);
  run->cancel = std::move(cancel);
  // The caller's context ending wakes a send that waits for the producer.
  run->unwake = base::AfterFunc(runCtx, [pipe = run->pipe, parent = ctx_] {
    base::Error why = parent.Err();
    pipe->CloseRead(why ? why : ErrSendEnded);
  });
  Run* r = run.get();
  auto started = base::StartThread([r, runCtx, &produce = produce_, gzip = gzip_] {
    base::io::FuncWriter pw([&pipe = *r->pipe](std::string_view d) { return pipe.Write(d); });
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
  if (!started) {
    // No producer (a task limit): this send fails, as one whose document
    // could not be made, and the next attempt tries again.
    (void)run->unwake();
    run->cancel();
    return base::Fail(base::Errorf("printers: making the document: {}", started.error()));
  }
  r->thread = std::move(*started);
  std::shared_ptr<base::io::Reader> reader =
      std::make_shared<MessageThenPipe>(std::move(msg), run->pipe);
  run_ = std::move(run);
  return reader;
}

base::Status ProducedBody::stop(Run& run) {
  run.pipe->CloseRead(ErrSendEnded);
  run.cancel();
  if (run.thread.joinable()) run.thread.join();
  if (run.unwake) (void)run.unwake();
  // A producer stopped part way fails with the stop, by a refused write or
  // by its context, which it looks at between pages: the send's end, not a
  // fault of the document. Only what it reported before the stop is its own.
  if (run.result || !run.pipe->WriterEndedFirst()) return base::Ok();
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
