// Exclusive locks on files: the Windows byte-range lock of a whole file
// (LockFileEx), on this machine flock(2). A lock belongs to the open file it
// was taken on, so a second taker is kept out also within one process, and
// the system drops it when the holder's process ends, however it ends.
// Stateless; any thread may call.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarnwick::platform {

// An exclusive lock held on an open file, released when the object goes
// (or by Release). got is false when another holder had the lock.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  [[nodiscard]] bool got() const { return got_; }
  // Unlocks and closes the file; safe to call more than once.
  void Release();

 private:
  friend base::Result<FileLock> TryLockFile(const std::string& path, bool create);
  FileLock(int fd, bool got) : fd_(fd), got_(got) {}
  int fd_ = -1;
  bool got_ = false;
};

// Takes the exclusive lock of the file at path without waiting. With create
// the file is opened for writing and made (mode 0600) when missing; without
// it only an existing file is opened, and a missing file counts as free (a
// lock with got true that holds nothing). A held lock gives got false; any
// other failure is an error naming the path ("open <path>: ...", "flock
// <path>: ..."). Links are not followed.
[[nodiscard]] base::Result<FileLock> TryLockFile(const std::string& path, bool create);

}  // namespace tarnwick::platform
