#include "internal/update/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "internal/platform/known.h"
#include "internal/update/handoff.h"

namespace tarnwick::update {

namespace {

bool plainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string_view::npos;
}

// Removes path unless a running finisher holds its lock. The lock is taken
// before the removal and held across it, so a copy that starts locking at
// that moment finds its file gone rather than lost under it.
void removeUnheld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A link or an entry that cannot be opened holds nothing of ours.
    (void)::unlink(path.c_str());
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)::unlink(path.c_str());
  ::close(fd);
}

}  // namespace

bool LeftoverName(std::string_view n) {
  return n.starts_with(kDownloadPrefix) || n.starts_with(kPartialPrefix) ||
         n.starts_with(kCopyPrefix);
}

std::set<std::string> RemoveLeftovers(const std::string& dir, const std::set<std::string>& keep,
                                      base::Duration minAge, base::Time now) {
  std::set<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (LeftoverName(n) && !keep.contains(n)) names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string path = platform::Join(dir, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (minAge > base::Duration::zero()) {
      base::Time changed(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (now - changed < minAge) continue;
    }
    removeUnheld(path);
    if (::lstat(path.c_str(), &st) != 0) removed.insert(n);
  }
  return removed;
}

std::string RequestedRelease(const std::string& dir, std::string_view id) {
  if (!PendingRequest(dir)) return "";
  auto req = ReadRequest(dir);
  if (!req || (!id.empty() && req->ID != id)) return "";
  // Only a download of ours: a request names its file, and the finisher
  // trusts nothing the request says.
  if (!plainName(req->File) || !req->File.starts_with(kDownloadPrefix)) return "";
  return req->File;
}

bool HandoffCopy(const std::string& path, const std::string& helperDir) {
  if (path.empty() || helperDir.empty()) return false;
  // The running executable's path comes resolved from the system; the
  // folder may be given through links or with a trailing slash.
  auto folder = [](const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    std::string s = (ec ? p.lexically_normal() : c).string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  std::filesystem::path p(path);
  return p.filename().string().starts_with(kCopyPrefix) &&
         folder(p.parent_path()) == folder(helperDir);
}

int HoldOwnCopy(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  (void)::flock(fd, LOCK_SH);
  return fd;
}

}  // namespace tarnwick::update
