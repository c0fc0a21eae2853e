/*
 * Implements the stream helpers over the Reader and Writer interfaces, and File over POSIX
 * descriptors. The helpers loop on Read until a buffer is full or ErrEOF arrives, so end of stream
 * travels as an error that each of them turns into its own result. File owns its descriptor, with
 * -1 meaning none, and the whole-file functions at the end combine File with those helpers.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/random.h"

namespace tarnwick::base::io {

Status ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  // Short reads are normal, so each pass asks only for the missing part: after 3 of 4 bytes, the
  // next read gets a 1-byte span. An empty buf succeeds without reading.
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

Result<std::string> ReadAll(Reader& r, int64_t limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return Fail(n.error());
    }
    out.append(buf, *n);
    // Checked after appending, so out can briefly exceed the limit by up to one 32 KiB chunk.
    // Exactly limit bytes pass: with limit 10, ten bytes succeed and an eleventh fails.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit)
      return Failf("io: more than {} bytes", limit);
  }
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return Fail(n.error());
    }
    // Only the first n bytes of buf are fresh; the rest may be left from an earlier read.
    TW_RETURN_IF_ERROR(dst.Write(std::string_view(buf.data(), *n)));
    total += static_cast<int64_t>(*n);
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  // Tested before the end check, so an empty buffer gives 0 even when the string is used up.
  if (buf.empty()) return 0;
  if (s_.empty()) return Fail(ErrEOF);
  size_t n = std::min(buf.size(), s_.size());
  std::copy_n(s_.data(), n, buf.data());
  s_.remove_prefix(n);
  return n;
}

Result<size_t> LimitedReader::Read(std::span<char> buf) {
  // Ends without touching r_, so whatever follows the limit stays there for the next reader.
  if (n_ <= 0) return Fail(ErrEOF);
  if (static_cast<int64_t>(buf.size()) > n_) buf = buf.first(static_cast<size_t>(n_));
  auto n = r_.Read(buf);
  // Charges what was really read, not what was asked for; a failed read leaves the allowance
  // unchanged.
  if (n) n_ -= static_cast<int64_t>(*n);
  return n;
}

Status CountingWriter::Write(std::string_view data) {
  // A failed write adds nothing to the count, even if part of the data got through.
  TW_RETURN_IF_ERROR(w_.Write(data));
  n_ += static_cast<int64_t>(data.size());
  return Ok();
}

// The source is set to -1 so that only one of the two objects closes the descriptor.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this check, a self-move would close the descriptor and then lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::Open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return File(fd, path);
}

Result<File> File::OpenRead(const std::string& path) { return Open(path, O_RDONLY); }

Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return Fail(ErrnoError("read", path_, EBADF));
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // A zero from read means end of file here, because empty buffers returned earlier.
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    return Fail(ErrnoError("read", path_, errno));
  }
}

Status File::Write(std::string_view data) {
  if (fd_ < 0) return Fail(ErrnoError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    // write may take only part of the data; the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Fail(ErrnoError("close", path_, EBADF));
  int fd = fd_;
  // Cleared before closing, so the destructor can't close the same number again after it has been
  // reused. An interrupted close counts as done and is not retried.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError("close", path_, errno));
  return Ok();
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(ErrnoError("sync", path_, errno));
  return Ok();
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Status File::Seek(int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return Fail(ErrnoError("seek", path_, errno));
  return Ok();
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  TW_ASSIGN_OR_RETURN(File f, File::OpenRead(path));
  return ReadAll(f);
}

Status WriteFile(const std::string& path, std::string_view data, int mode) {
  TW_ASSIGN_OR_RETURN(File f, File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TW_RETURN_IF_ERROR(f.Write(data));
  // Closed explicitly because the destructor would drop a close error.
  return f.Close();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  TW_ASSIGN_OR_RETURN(std::string suffix, RandomHex(6));
  std::string tmp = path + "." + suffix + ".tmp";
  // O_EXCL makes an existing file of that name an error instead of overwriting it. This return
  // comes before the unlink below, so such a file is left alone.
  auto f = File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!f) return Fail(f.error());
  auto st = f->Write(data);
  // Each step runs only if the one before succeeded. Syncing before the rename keeps the new name
  // from pointing at data not yet flushed.
  if (st) st = f->Sync();
  if (st) st = f->Close();
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(ErrnoError("rename", tmp, errno));
  // After any failure the temporary file is removed, and st still holds the first error.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace tarnwick::base::io
