/*
 * Mounts a tmpfs of limited size and uses it up through a single file, so that unlinking that file
 * gives the space back.
 */
#include "internal/testutil/small_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarnwick::testutil {

SmallDisk::SmallDisk(std::string path, std::string size) : path_(std::move(path)) {
  std::filesystem::create_directories(path_);
  ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  if (!ok_) ADD_FAILURE() << "mount tmpfs at " << path_ << ": " << std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount away even while a file in it is still open, where a plain unmount
  // would fail as busy. Nothing is unmounted when the mount had failed.
  if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::Fill() {
  int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(64 << 10, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  // The last few bytes, so that not even a small page fits.
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
}

void SmallDisk::Free() { ::unlink((path_ + "/filler").c_str()); }

}  // namespace tarnwick::testutil
