/*
 * Takes and gives up a non-blocking flock(2) lock whose owner is the object holding the
 * descriptor. Moves hand the descriptor on, so that one object alone closes it.
 */
#include "internal/platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick::platform {

FileLock::FileLock(FileLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), got_(std::exchange(o.got_, false)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Without this the old descriptor would leak and its lock stay held.
    Release();
    fd_ = std::exchange(o.fd_, -1);
    got_ = std::exchange(o.got_, false);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // Makes a second call do nothing; got_ stays, so got() tells how the attempt went, not whether
  // the lock is still held.
  fd_ = -1;
}

base::Result<FileLock> TryLockFile(const std::string& path, bool create) {
  int fd = create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                  : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    if (!create && e == ENOENT) return FileLock(-1, true);
    return base::Fail(base::ErrnoError("open", path, e));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK || e == EAGAIN) return FileLock(-1, false);
    return base::Fail(base::ErrnoError("flock", path, e));
  }
  return FileLock(fd, true);
}

}  // namespace tarnwick::platform
