/*
 * Installs, controls and removes the print server as a system service, and wires up the real file
 * system, systemd, firewall and folder checks for it. Install queries the service manager, runs
 * the checks that can refuse, stops a running service, swaps in the executable, prepares the
 * folders, then writes the registration and the firewall rules and starts the service. The first
 * error ends it and earlier steps stay done; a repeated Install goes through the sequence again.
 * The query result from the beginning decides later between creating and updating, and whether a
 * package upgrade starts the service.
 */
#include "internal/service/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/platform/known.h"
#include "internal/platform/trust.h"

namespace tarnwick::service {

namespace {

// One firewall rule. The name is also the key for deletion, so a rule added under a former name is
// no longer reached once the table changes. With program set, the rule is tied to the installed
// executable.
struct Rule {
  const char* name;
  const char* protocol;
  int64_t port;  // 0: the public port
  const char* profiles;
  bool program;
};
constexpr Rule kRules[] = {
    {"Tarnwick-Admin", "TCP", kAdminPort, "private,domain", false},
    {"Tarnwick-Public", "TCP", 0, "any", false},
    {"Tarnwick-mDNS", "UDP", kMDNSPort, "private,domain", true},
};

class OSFS : public FS {
 public:
  // The first error is kept in err, so that both descriptors are closed on one path before dst is
  // unlinked. The flush puts the bytes on disk before installBinary renames the copy into place.
  base::Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) override {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return base::Fail(base::ErrnoError("open", src, errno));
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // errno is saved first, because close may overwrite it.
    if (out < 0) {
      int e = errno;
      ::close(in);
      return base::Fail(base::ErrnoError("open", dst, e));
    }
    base::Error err;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::ErrnoError("read", src, errno);
        break;
      }
      if (n == 0) break;
      // write may take less than asked: with n = 65536 and a first write of 40000, off becomes
      // 40000 and the next round writes the other 25536.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = base::ErrnoError("write", dst, errno);
          break;
        }
        off += w;
      }
      // The break above leaves only the write loop; this one ends the copy.
      if (err) break;
    }
    ::close(in);
    if (!err && ::fsync(out) != 0) err = base::ErrnoError("sync", dst, errno);
    // close can report a delayed write error, so it also fails the copy, but it does not hide an
    // earlier error.
    if (::close(out) != 0 && !err) err = base::ErrnoError("close", dst, errno);
    if (err) {
      ::unlink(dst.c_str());
      return base::Fail(err);
    }
    // open reduces the mode by the umask and ignores it for a file that already existed, so it is
    // set again here.
    if (::chmod(dst.c_str(), mode) != 0) return base::Fail(base::ErrnoError("chmod", dst, errno));
    return base::Ok();
  }

  // lstat does not follow links, so a link whose target is missing still counts as existing.
  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  base::Status MkdirAll(const std::string& path, mode_t mode) override {
    // Each missing folder from the top down, so that every one gets the mode.
    for (size_t i = 1; i <= path.size(); ++i) {
      // For /opt/tarnwick the cuts are /opt at i = 4 and the whole path at i = 13; starting at 1
      // passes over the leading slash.
      if (i != path.size() && path[i] != '/') continue;
      std::string cur = path.substr(0, i);
      // Folders already there keep their mode. mkdir gives EEXIST for a plain file too, so the
      // stat below makes sure that the final path is a folder.
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("mkdir", cur, errno));
      }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("mkdir", path, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError("mkdir", path, ENOTDIR));
    return base::Ok();
  }

  base::Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError("remove", path, errno));
    }
    return base::Ok();
  }

  base::Status RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return base::Fail(base::ErrnoError("remove", path, ec.value()));
    return base::Ok();
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Fail(base::ErrnoError("rename", from, errno));
    }
    return base::Ok();
  }

  // Compares device and inode after following links, so hard and symbolic links to one file match.
  // If either path is missing, as Bin is on a first install, the answer is false and the copy goes
  // ahead.
  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
};

// Uses fs, scm and firewall without a null check, so whoever fills Deps must supply these three.
class winService : public Manager {
 public:
  winService(Config cfg, Deps d) : cfg_(std::move(cfg)), d_(std::move(d)) {}

  base::Status Install() override {
    auto q = d_.scm->Query();
    if (!q) return base::Fail(q.error());
    // Every check that can refuse runs before the running service is stopped
    // and its executable replaced, so a refused install leaves the installed
    // service as it was.
    if (auto st = checkDataOwner(); !st) return st;
    if (auto st = checkLinks(); !st) return st;
    // On a first install the program folder may not exist yet, which passes here; after the copy
    // the check is repeated without that allowance.
    if (auto st = checkTrusted(parentDir(cfg_.Bin), /*mayBeMissing=*/true); !st) return st;
    // Folders that the service manager cannot take in its registration.
    platform::WinConfig reg = Registration(cfg_);
    if (auto u = platform::ServiceUnit(reg); !u) return base::Fail(u.error());
    if (auto u = platform::RecoveryUnit(reg); !u) return base::Fail(u.error());

    if (q->running) {
      if (auto st = d_.scm->Stop(); !st) return st;
    }
    if (auto st = installBinary(); !st) return st;
    if (auto st = d_.fs->MkdirAll(cfg_.Data, 0750); !st) return st;
    if (auto st = d_.fs->MkdirAll(cfg_.Logs, 0750); !st) return st;
    // Checked again right before restrict, which must not change permissions through a link that
    // appeared since the first look.
    if (auto st = checkLinks(); !st) return st;
    if (d_.restrict) {
      if (auto st = d_.restrict(cfg_.Data); !st) return st;
    }
    // Comes after restrict, because the checks before the stop look at the data folder's owner and
    // links but not at its permissions.
    if (auto st = checkTrusted(cfg_.Data, false); !st) return st;
    if (auto st = checkTrusted(parentDir(cfg_.Bin), false); !st) return st;

    if (auto st = q->installed ? d_.scm->Update(reg) : d_.scm->Create(reg); !st) return st;
    if (auto st = firewall(); !st) return st;
    // An image starts its services at its first boot; a package upgrade
    // leaves a stopped service stopped but brings back one it stopped.
    if (cfg_.Offline) return base::Ok();
    // q was taken before the stop above, so it still tells whether the service ran when Install
    // began.
    if (cfg_.KeepDisabled && !q->running) return base::Ok();
    return d_.scm->Start();
  }

  base::Status Start() override { return d_.scm->Start(); }
  base::Status Stop() override { return d_.scm->Stop(); }
  base::Status Kill() override { return d_.scm->Kill(); }

  base::Result<State> Status() override {
    auto q = d_.scm->Query();
    if (!q) return base::Fail(q.error());
    // Tested first, so that stopping wins should the manager report running as well.
    if (q->stopping) return State::kStopping;
    if (q->running) return State::kRunning;
    return q->installed ? State::kStopped : State::kNotInstalled;
  }

  // The data goes last, so a failed stop or delete leaves it in place. A purge covers only
  // cfg_.Data, not the program folder or a log folder elsewhere.
  base::Status Uninstall(bool purge) override {
    auto q = d_.scm->Query();
    if (!q) return base::Fail(q.error());
    // Also a crashed service that waits for its restart is stopped first,
    // so that no restart comes after its registration is gone.
    if (q->running || q->installed) {
      if (auto st = d_.scm->Stop(); !st) return st;
    }
    if (q->installed) {
      if (auto st = d_.scm->Delete(); !st) return st;
    }
    deleteFirewall();
    if (purge) return d_.fs->RemoveAll(cfg_.Data);
    return base::Ok();
  }

 private:
  base::Status checkDataOwner() {
    if (!d_.ownerAdmin || !d_.fs->Exists(cfg_.Data)) return base::Ok();
    auto ok = d_.ownerAdmin(cfg_.Data);
    if (!ok) return base::Fail(base::Errorf("owner of {}: {}", cfg_.Data, ok.error()));
    if (!*ok) {
      return base::Failf(
          "{} exists and is not owned by SYSTEM or Administrators; refusing to use it. Delete the "
          "folder (it holds no Tarnwick data then) and install again",
          cfg_.Data);
    }
    return base::Ok();
  }

  // The seam gives the path of a link it found, or an empty string for none.
  base::Status checkLinks() {
    if (!d_.findReparse || !d_.fs->Exists(cfg_.Data)) return base::Ok();
    auto found = d_.findReparse(cfg_.Data);
    if (!found) return base::Fail(found.error());
    if (!found->empty()) {
      return base::Failf(
          "{} is a junction or symbolic link inside the Tarnwick data folder; refusing to change "
          "permissions through it. Remove it and install again",
          *found);
    }
    return base::Ok();
  }

  base::Status checkTrusted(const std::string& dir, bool mayBeMissing) {
    if (!d_.trusted) return base::Ok();
    if (mayBeMissing && !d_.fs->Exists(dir)) return base::Ok();
    auto ok = d_.trusted(dir);
    if (!ok) return base::Fail(base::Errorf("permissions of {}: {}", dir, ok.error()));
    if (!*ok) {
      return base::Failf(
          "{} is not owned by root, or lets other users change it; refusing to install there "
          "(fix it with: chown root:root \"{}\" && chmod go-w \"{}\")",
          dir, dir, dir);
    }
    return base::Ok();
  }

  base::Status installBinary() {
    const std::string& src = cfg_.Exe;
    const std::string& dst = cfg_.Bin;
    // Nothing is copied when the installed executable itself runs the installer, under its own
    // path or through a link.
    if (src.empty() || src == dst || d_.fs->SameFile(src, dst)) return base::Ok();
    if (auto st = d_.fs->MkdirAll(parentDir(dst), 0755); !st) return st;
    // The copy goes beside dst because rename works only within one file system. The rename
    // replaces dst in one step, and a process still running the old file keeps it.
    std::string tmp = dst + ".new";
    base::Status st =
        cfg_.CopyBinary ? cfg_.CopyBinary(src, tmp, 0755) : d_.fs->CopyFile(src, tmp, 0755);
    if (!st) return base::Fail(base::Errorf("copy {} to {}: {}", src, dst, st.error()));
    if (auto rn = d_.fs->Rename(tmp, dst); !rn) {
      (void)d_.fs->Remove(tmp);
      return rn;
    }
    return base::Ok();
  }

  // Failures are dropped because a rule may simply not exist, as on a first install.
  void deleteFirewall() {
    for (const auto& r : kRules) (void)d_.firewall->Delete(r.name);
  }

  // Deletes first, so that a repeated install adds no second copies and a changed public port
  // replaces the old one. With PublicPort 443 the entry with port 0 becomes TCP 443.
  base::Status firewall() {
    deleteFirewall();
    for (const auto& r : kRules) {
      platform::FirewallRule fr{r.name, r.protocol, r.port == 0 ? cfg_.PublicPort : r.port,
                                r.profiles, r.program ? cfg_.Bin : ""};
      if (auto st = d_.firewall->Add(fr); !st) return st;
    }
    return base::Ok();
  }

  const Config cfg_;
  Deps d_;
};

}  // namespace

std::string String(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kRunning:
      return "running";
    case State::kStopping:
      return "stopping";
    default:
      return "not installed";
  }
}

std::unique_ptr<FS> NewOSFS() { return std::make_unique<OSFS>(); }

// For /opt/tarnwick/tarnwick the last slash is at index 13, which gives /opt/tarnwick; a bare name
// gives an empty string.
std::string parentDir(const std::string& path) {
  size_t i = path.find_last_of("/\\");
  return i == std::string::npos ? std::string() : path.substr(0, i);
}

// Depends on cfg alone and changes nothing, so Install can have the registration checked before
// the stop and hand over the same value afterwards.
platform::WinConfig Registration(const Config& cfg) {
  using std::chrono::seconds;
  platform::WinConfig w;
  w.Exe = cfg.Bin;
  w.Args = {"serve", "--data", cfg.Data};
  w.DisplayName = platform::kServiceName;
  w.Description = fmt::format("Tarnwick print server (admin UI on port {})", kAdminPort);
  w.DelayedAutoStart = true;
  // One entry per restart, each without delay: five crashes within the window are answered at
  // once, and the next one gets the failure command.
  w.Restarts.assign(kQuickRestarts, seconds(0));
  w.ResetPeriod = kRestartWindow;
  // The previous executable finishes or undoes an update in flight (the
  // installed one may be the release that keeps crashing); without one, as
  // on a fresh install or after a rollback, or when it fails (an older one
  // may not know --recover), the installed executable does. Either ends
  // with the service started again.
  // The folders are words of their own, quoted for the unit as the
  // service's command line is, and reach the script as $0, $1 and $2
  // whatever characters they hold.
  w.FailureCommand = {"/bin/sh", "-c",    kRecoveryScript, parentDir(cfg.Bin) + "/" + kPrevName,
                      cfg.Bin,   cfg.Data};
  // The program folder is included because the executable swap of updates takes place there.
  w.WritablePaths = {cfg.Data, parentDir(cfg.Bin)};
  return w;
}

platform::Runner SystemRunner(std::string dir, platform::Runner inner) {
  return [dir = std::move(dir), inner = std::move(inner)](const std::string& prog,
                                                          const std::vector<std::string>& args) {
    // A name with a separator is already a path and passes unchanged; a bare one such as systemctl
    // is joined to dir, so PATH plays no part.
    if (prog.find_first_of("/\\") != std::string::npos) return inner(prog, args);
    return inner(platform::Join(dir, prog), args);
  };
}

std::unique_ptr<Manager> newWinService(Config cfg, Deps deps) {
  return std::make_unique<winService>(std::move(cfg), std::move(deps));
}

std::unique_ptr<Manager> New(Config cfg) {
  Deps d;
  d.fs = NewOSFS();
  // Offline wins when both flags are set, as it does in the early returns at the end of Install.
  platform::UnitMode mode = cfg.Offline        ? platform::UnitMode::kOffline
                            : cfg.KeepDisabled ? platform::UnitMode::kKeepDisabled
                                               : platform::UnitMode::kNormal;
  d.scm = platform::NewSystemdSCM(
      platform::UnitDir(), SystemRunner(platform::SystemDir(), platform::ExecRunner), {}, mode);
  d.firewall = platform::NewFirewall();
  d.ownerAdmin = platform::OwnerAdmin;
  d.trusted = platform::OwnerTrusted;
  d.findReparse = platform::FindReparse;
  d.restrict = platform::RestrictToAdmins;
  return newWinService(std::move(cfg), std::move(d));
}

}  // namespace tarnwick::service
