// The body of a Print-Job whose document is made while it is sent: the
// encoded IPP message, then what Doc::Produce writes, carried from the
// producer's thread to the HTTP client's through a bounded pipe, optionally
// gzip-compressed on the way. Internal to the IPP client.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace tarnwick::printers {

// What a write into a pipe whose reader has gone fails with.
inline const base::Error ErrSendEnded = base::NewError("printers: the send of the document ended");

// Where a pipe puts what its memory cannot hold: a file, written
// compressed, of at most limit bytes on disk. Empty path: none.
struct SpillFile {
  std::string path;
  int64_t limit = 0;
  // zlib's level for it: 1, or 0 for bytes that are compressed already.
  int level = 1;
};

// A bounded byte pipe between one writer thread and one reader thread. The
// writer blocks while capacity bytes wait unread in memory and, with a
// spill file, while that file holds its limit; the reader blocks while
// none wait. What goes to the spill file is read back in order once the
// memory is read. Safe for one writer and one reader at once, and for
// Close* from any thread. The spill file is removed by CloseRead and by
// the destructor.
class DocPipe {
 public:
  explicit DocPipe(size_t capacity, SpillFile spill = {});
  ~DocPipe();
  DocPipe(const DocPipe&) = delete;
  DocPipe& operator=(const DocPipe&) = delete;

  // Writes all of data, blocking while the pipe is full; fails (wrapping
  // ErrSendEnded or the reader's reason) once the reader has closed it.
  [[nodiscard]] base::Status Write(std::string_view data);
  // The writer's end: the reader gets ErrEOF after the last byte when err
  // is nil, err itself otherwise (at once: what waits unread is dropped).
  void CloseWrite(base::Error err = {});
  // Fills buf with at least one byte, blocking while the pipe is empty;
  // ErrEOF at a clean end, the writer's or the reader's error otherwise.
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf);
  // The reader's end: from now on writes fail and reads give why.
  void CloseRead(base::Error why);
  // Whether the writer had closed its end before the reader closed its
  // own: what the writer reported then was not caused by the reader.
  [[nodiscard]] bool WriterEndedFirst() const;

 private:
  struct Spill;
  // Writes what fits into the ring; REQUIRES: mu held.
  size_t toRing(std::string_view data);
  // Takes from the ring into buf; REQUIRES: mu held.
  size_t fromRing(std::span<char> buf);
  [[nodiscard]] base::Status toSpill(std::unique_lock<std::mutex>& lock, std::string_view data);
  [[nodiscard]] base::Result<size_t> fromSpill(std::unique_lock<std::mutex>& lock,
                                               std::span<char> buf);
  // Whether the spill file holds bytes not yet read; REQUIRES: mu held.
  [[nodiscard]] bool spillUnread() const;
  // Removes the spill file; REQUIRES: mu held.
  void dropSpill();

  const size_t capacity_;
  const SpillFile spillAt_;
  mutable std::mutex mu;  // guards everything below, and Spill's shared counts
  std::condition_variable changed_;
  // Allocated on the first write and left untouched until used: a reader
  // that keeps up leaves the ring's start the only part in memory.
  std::unique_ptr<char[]> ring_;
  size_t head_ = 0;  // where the next read starts
  size_t used_ = 0;  // bytes waiting
  bool writeClosed_ = false;
  base::Error writeErr_;  // the writer's error, nil for a clean end
  base::Error readErr_;   // the reader's reason once it closed, else nil
  bool writerFirst_ = false;
  // While true, writes go to the spill file (so that bytes stay in order)
  // until the reader has read all of it.
  bool spilling_ = false;
  std::unique_ptr<Spill> spill_;
};

// A Writer that gzip-compresses what it is given into out (zlib, a fast
// level: the point is fewer bytes on the link at little CPU).
class GzipWriter final : public base::io::Writer {
 public:
  explicit GzipWriter(base::io::Writer& out);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  base::Status Write(std::string_view data) override;
  // Writes the end of the stream. Call once, after the last Write.
  [[nodiscard]] base::Status Finish();

 private:
  base::Status deflateSome(int flush, std::string_view in);
  base::Status chooseLevel();
  struct State;
  std::unique_ptr<State> z_;
  base::io::Writer& out_;
};

// Writes a whole document to out (Doc::Produce's form).
using ProduceFunc = std::function<base::Status(const base::Context& ctx, base::io::Writer& out)>;

// The bodies of one Print-Job with a produced document, one per send. Each
// Start runs the producer afresh on a thread of its own writing into a new
// pipe, and hands out the reader of the message followed by that pipe;
// Finish ends the current producer. Used by the one thread that sends the
// request (Start may be called from within the HTTP client's send, which
// runs on that thread); the producer threads are its own and never outlive
// it.
class ProducedBody {
 public:
  // produce must stay valid until Finish or the destructor has returned.
  // What runs further ahead of the printer than capacity goes to spill
  // when it names a file (removed when the send ends).
  ProducedBody(const base::Context& ctx, const ProduceFunc& produce, bool gzip, size_t capacity,
               SpillFile spill = {});
  // Finish.
  ~ProducedBody();
  ProducedBody(const ProducedBody&) = delete;
  ProducedBody& operator=(const ProducedBody&) = delete;

  // Ends any earlier producer and starts a new one; the reader gives msg,
  // then the document. Fails after Finish.
  [[nodiscard]] base::Result<std::shared_ptr<base::io::Reader>> Start(
      std::shared_ptr<const std::string> msg);
  // Ends the current producer (its next write fails), waits for its
  // thread, and returns the producer's own error: one it failed with
  // before any of its writes was refused, i.e. the document could not be
  // made. No error when it ended well or because the send ended. No Start
  // after it.
  [[nodiscard]] base::Status Finish();

 private:
  struct Run {
    std::shared_ptr<DocPipe> pipe;
    base::CancelFunc cancel;
    std::function<bool()> unwake;  // unregisters the wake on the caller's end
    std::thread thread;
    base::Status result;  // written by the thread, read after its join
  };
  // Ends run and waits for it; its own error as Finish says.
  base::Status stop(Run& run);

  // Constant after construction.
  const base::Context ctx_;
  const ProduceFunc& produce_;
  const bool gzip_;
  const size_t capacity_;
  const SpillFile spill_;
  // Only touched by the sending thread.
  std::unique_ptr<Run> run_;
  bool finished_ = false;
  base::Status ownErr_;  // the first own error of an ended producer
};

}  // namespace tarnwick::printers
