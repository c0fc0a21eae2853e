/*
 * Reads ownership and modes with lstat, so a path is judged by its own entry and a symbolic link
 * is not followed. The two owner checks look at one path, while FindReparse and RestrictToAdmins
 * hand a callback to the same recursive walk. That callback steers it: false continues, true
 * stops, and an error ends the walk and travels back up through each level of the recursion.
 */
#include "internal/platform/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace tarnwick::platform {

namespace {

// The names in a folder, without "." and "..".
base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so only errno, zeroed before each call,
  // tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(base::ErrnoError("readdir", dir, e));
  return names;
}

// Visits root and then, depth first, every entry under it with its own
// attributes (lstat). visit returns true to stop the walk.
base::Result<bool> walk(
    const std::string& path,
    const std::function<base::Result<bool>(const std::string&, const struct stat&)>& visit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Entries can vanish between listing and lstat. This also makes a missing starting path count
    // as an empty tree.
    if (errno == ENOENT) return false;
    return base::Fail(base::ErrnoError("lstat", path, errno));
  }
  auto stop = visit(path, st);
  if (!stop || *stop) return stop;
  if (!S_ISDIR(st.st_mode)) return false;
  auto names = listDir(path);
  if (!names) {
    // The folder may be removed after its lstat but before it is opened.
    if (base::Is(names.error(), base::ErrNotExist)) return false;
    return base::Fail(names.error());
  }
  for (const auto& n : *names) {
    auto r = walk(path + "/" + n, visit);
    if (!r || *r) return r;
  }
  return false;
}

}  // namespace

base::Result<bool> OwnerAdmin(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", path, errno));
  return st.st_uid == 0;
}

base::Result<bool> OwnerTrusted(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return false;
  if (st.st_uid != 0) return false;
  // A group write bit is harmless only when the group is root's own.
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return true;
}

base::Result<std::string> FindReparse(const std::string& root) {
  std::string found;
  auto r = walk(root, [&](const std::string& p, const struct stat& st) -> base::Result<bool> {
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return false;
    found = p;
    return true;
  });
  if (!r) return base::Fail(r.error());
  return found;
}

base::Status RestrictToAdmins(const std::string& root) {
  auto r = walk(root, [&](const std::string& p, const struct stat& st) -> base::Result<bool> {
    // Links are passed over because fchmodat with flag 0 would change the link's target.
    if (S_ISLNK(st.st_mode)) return false;
    if (::lchown(p.c_str(), 0, 0) != 0) return base::Fail(base::ErrnoError("chown", p, errno));
    // Owner bits and the sticky bit stay: 0666 becomes 0640, and 0777 becomes 0750.
    mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IRWXO | S_ISUID | S_ISGID);
    if (p == root) mode = 0750;
    if (::fchmodat(AT_FDCWD, p.c_str(), mode, 0) != 0) {
      return base::Fail(base::ErrnoError("chmod", p, errno));
    }
    return false;
  });
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tarnwick::platform
