// Streams: Reader and Writer, files, and the usual helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::base::io {

// Read fills up to buf.size() bytes and returns how many (at least 1 when
// buf is not empty), or an error: ErrEOF at a clean end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when nothing could be read,
// ErrUnexpectedEOF when the stream ended part way.
[[nodiscard]] Status ReadFull(Reader& r, std::span<char> buf);
// Reads until EOF; fails with ErrTooLong-style error text when more than
// limit bytes arrive (limit < 0: no limit).
[[nodiscard]] Result<std::string> ReadAll(Reader& r, int64_t limit = -1);
// Copies until EOF; returns the bytes copied. A failure of either side is
// returned as it is (the count is lost: wrap the writer to count).
[[nodiscard]] Result<int64_t> Copy(Writer& dst, Reader& src);

// Reads from a string view (which must outlive the reader).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] size_t Remaining() const { return s_.size(); }

 private:
  std::string_view s_;
};

// Appends to a string.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    s_.append(data);
    return Ok();
  }
  [[nodiscard]] const std::string& str() const { return s_; }
  std::string Take() { return std::move(s_); }

 private:
  std::string s_;
};

// Accepts and drops everything.
class Discard : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Reads at most n bytes of r, then reports ErrEOF.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] int64_t Remaining() const { return n_; }

 private:
  Reader& r_;
  int64_t n_;
};

// Counts bytes written through it.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Writer& w) : w_(w) {}
  Status Write(std::string_view data) override;
  [[nodiscard]] int64_t Count() const { return n_; }

 private:
  Writer& w_;
  int64_t n_ = 0;
};

// Adapts a function to a Writer.
class FuncWriter : public Writer {
 public:
  explicit FuncWriter(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// A file descriptor that closes itself. Errors name the path ("open /x: ...").
class File : public Reader, public Writer, public Closer {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // flags as for open(2) (O_RDONLY, O_WRONLY|O_CREAT|O_EXCL, ...); O_CLOEXEC is added.
  [[nodiscard]] static Result<File> Open(const std::string& path, int flags, int mode = 0644);
  [[nodiscard]] static Result<File> OpenRead(const std::string& path);

  Result<size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data) override;
  Status Close() override;
  Status Sync();
  [[nodiscard]] Result<int64_t> Size() const;
  Status Seek(int64_t offset);
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// Whole-file helpers.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
Status WriteFile(const std::string& path, std::string_view data, int mode = 0644);
// Writes under a temporary name in the same folder, syncs and renames into
// place, so that readers see either the old file or the whole new one.
Status WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0644);

}  // namespace tarnwick::base::io
