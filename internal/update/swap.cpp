/*
 * Replaces the installed executable by renames and can put the previous one back, using the paths
 * Bin and prev() as its only record of progress. Install moves Bin aside and the new file in;
 * Restore reverses that, and Cleanup deletes what remains beside Bin. The file also wraps the
 * update lock and checks who may change the paths involved.
 */
#include "internal/update/swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/platform/filelock.h"

namespace tarnwick::update {

namespace log = base::log;

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

base::Error renameError(const std::string& from, const std::string& to, int e) {
  return base::ErrnoError("rename", from + " " + to, e);
}

}  // namespace

base::Status RenameSwap::Install(const std::string& newPath) {
  std::string p = prev();
  struct stat st {};
  // When Bin is missing but the previous executable is there, as after a stop between the two
  // renames, the install simply goes on; with neither present there would be nothing to return to.
  if (::lstat(Bin.c_str(), &st) == 0) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::ErrnoError("remove", p, errno));
    if (::rename(Bin.c_str(), p.c_str()) != 0) return base::Fail(renameError(Bin, p, errno));
  } else if (!exists(p)) {
    return base::Fail(base::NewError(fmt::format("neither {} nor {} exists", Bin, p)));
  }
  if (::rename(newPath.c_str(), Bin.c_str()) != 0) {
    // The error number is saved first, because the rename that puts the old executable back may
    // overwrite errno.
    int e = errno;
    (void)::rename(p.c_str(), Bin.c_str());
    return base::Fail(renameError(newPath, Bin, e));
  }
  return base::Ok();
}

// RestartFunc must be set; calling an empty std::function throws.
base::Status RenameSwap::Restart() { return RestartFunc(); }

base::Status RenameSwap::Restore() {
  if (StopFunc) {
    // A release that does not stop must not keep its place: a running file
    // can be renamed here, so the previous executable goes back whatever
    // state the service is in, and the restart that follows decides.
    if (auto st = StopFunc(); !st)
      log::Error("update: the service did not stop before the rollback",
                 {{"err", base::Errorf("stop: {}", st.error())}});
  }
  std::string p = prev();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return base::Failf("no previous binary: {}", base::ErrnoError("lstat", p, errno));
  std::string bad = Bin + ".bad";
  (void)::unlink(bad.c_str());
  // A missing Bin is accepted, so an install that broke off after its first rename can still be
  // undone.
  if (::rename(Bin.c_str(), bad.c_str()) != 0 && errno != ENOENT)
    return base::Fail(renameError(Bin, bad, errno));
  if (::rename(p.c_str(), Bin.c_str()) != 0) {
    int e = errno;
    (void)::rename(bad.c_str(), Bin.c_str());
    return base::Fail(renameError(p, Bin, e));
  }
  (void)::unlink(bad.c_str());
  return base::Ok();
}

void RenameSwap::Cleanup() {
  std::string p = prev();
  for (const char* suffix : {".bad", ".new", ".old"}) {
    std::string f = Bin + suffix;
    // With Prev empty the previous executable is Bin.old, which is kept; with Prev set elsewhere,
    // a stray Bin.old is removed.
    if (f != p) (void)::unlink(f.c_str());
  }
}

base::Result<Lock> tryLock(const std::string& path, bool create) {
  TW_ASSIGN_OR_RETURN(platform::FileLock l, platform::TryLockFile(path, create));
  // The release function is empty here, so callers must look at got before calling it.
  if (!l.got()) return Lock{false, nullptr};
  // std::function needs a copyable callable, so the lock is held through a shared pointer and
  // copies of release refer to the same lock.
  auto held = std::make_shared<platform::FileLock>(std::move(l));
  return Lock{true, [held] { held->Release(); }};
}

std::string untrustedError::Message() const {
  return path + " is " + why +
         "; an unprivileged user could replace the Tarnwick binary. Fix: " + fix;
}

base::Status RootOwned(const std::vector<std::string>& paths,
                       const OwnerTrustedFunc& ownerTrusted) {
  for (const std::string& p : paths) {
    struct stat st {};
    // Only a path that does not exist is skipped; after another lstat error the path still goes to
    // ownerTrusted.
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) continue;
    TW_ASSIGN_OR_RETURN(bool ok, ownerTrusted(p));
    if (!ok) {
      // This machine's repair: give the path to root and take the write
      // bits from everyone else.
      untrustedError u{p, "not owned by root, or writable by other users",
                       fmt::format("sudo chown root:root {0} && sudo chmod go-w {0} (or reinstall "
                                   "Tarnwick)",
                                   base::Quote(p))};
      // The message is built before u is moved into the typed error, which would leave its strings
      // unusable.
      std::string msg = u.Message();
      return base::Fail(base::NewTypedError(std::move(msg), std::move(u)));
    }
  }
  return base::Ok();
}

}  // namespace tarnwick::update
