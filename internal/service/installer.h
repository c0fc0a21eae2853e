// The service installer: puts the executable in place as the system service
// "Tarnwick" and removes it again.
//
// Everything that touches the system goes through seams that New fills: the
// file-system operations, the service manager, the firewall, and the folder
// checks. The installer keeps no state between calls; one operation at a
// time, on the calling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/firewall.h"
#include "internal/platform/scm.h"

namespace tarnwick::service {

inline constexpr int64_t kAdminPort = 8631;
inline constexpr int64_t kMDNSPort = 5353;
// Kept beside the installed executable by the executable swap of updates.
inline constexpr char kPrevName[] = "tarnwick-prev";
// The recovery command's script, run by /bin/sh with the previous
// executable as $0, the installed one as $1 and the data folder as $2. The
// previous one finishes or undoes an update in flight and starts the
// service again; without one, or when it fails (an older one may not know
// --recover), the installed one does.
inline constexpr char kRecoveryScript[] =
    "if [ -x \"$0\" ]; then \"$0\" update --finish --recover --data \"$2\" && exit 0; fi; "
    "exec \"$1\" update --finish --recover --data \"$2\"";
// A crashed server is started again at once, however often it crashes
// after it had come up; only a crash loop, a server started this many
// times more within the window below, is handed to the recovery command,
// which starts it again itself after a pause that grows with each round.
inline constexpr int kQuickRestarts = 5;
inline constexpr std::chrono::seconds kRestartWindow{10};

using CopyFunc =
    std::function<base::Status(const std::string& src, const std::string& dst, mode_t mode)>;

struct Config {
  std::string Exe;   // the running executable; empty: nothing to copy
  std::string Bin;   // where the executable is installed
  std::string Data;  // the installed service's data folder
  std::string Logs;  // the log folder, made with the data folder
  int64_t PublicPort = 8443;
  CopyFunc CopyBinary;  // empty: the file-system seam's CopyFile
  // Package upgrades: the units are refreshed but not enabled, and the
  // service is started again only when it was running before.
  bool KeepDisabled = false;
  // Image builds: the units and files are written and the service enabled
  // for the next boot without asking a service manager; nothing is started.
  bool Offline = false;
};

// kStopping: on its way down (being stopped, or its main process gone while
// the manager ends the rest); it serves nobody, so it is not running.
enum class State { kNotInstalled = 0, kStopped = 1, kRunning = 2, kStopping = 3 };
// "not installed", "stopped", "running", "stopping"; any other value "not
// installed".
[[nodiscard]] std::string String(State s);

// The file-system operations of the installer.
class FS {
 public:
  virtual ~FS() = default;
  // Copies to dst (created or truncated with mode), flushed to disk; on a
  // failure dst is removed.
  [[nodiscard]] virtual base::Status CopyFile(const std::string& src, const std::string& dst,
                                              mode_t mode) = 0;
  [[nodiscard]] virtual bool Exists(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status MkdirAll(const std::string& path, mode_t mode) = 0;
  [[nodiscard]] virtual base::Status Remove(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status RemoveAll(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual bool SameFile(const std::string& a, const std::string& b) = 0;
};
// The real file system.
[[nodiscard]] std::unique_ptr<FS> NewOSFS();

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual base::Status Install() = 0;
  [[nodiscard]] virtual base::Status Start() = 0;
  [[nodiscard]] virtual base::Result<State> Status() = 0;
  [[nodiscard]] virtual base::Status Stop() = 0;
  [[nodiscard]] virtual base::Status Uninstall(bool purge) = 0;
  // Ends every process of the service at once and waits until it is
  // stopped: for a service that does not stop when asked.
  [[nodiscard]] virtual base::Status Kill() = 0;
};

// The seams of the installer. The four checks are optional: an empty one
// skips its step of Install.
struct Deps {
  std::unique_ptr<FS> fs;
  std::unique_ptr<platform::SCM> scm;
  std::unique_ptr<platform::Firewall> firewall;
  std::function<base::Result<bool>(const std::string&)> ownerAdmin;
  std::function<base::Result<bool>(const std::string&)> trusted;
  std::function<base::Result<std::string>(const std::string&)> findReparse;
  // Leaves the data folder to the trusted accounts only.
  std::function<base::Status(const std::string&)> restrict;
};

// The product's manager: the real file system, systemd (unit files under
// platform::UnitDir(), systemctl from the system folder), this machine's
// firewall and the platform's folder checks. Changes nothing by itself.
[[nodiscard]] std::unique_ptr<Manager> New(Config cfg);
[[nodiscard]] std::unique_ptr<Manager> newWinService(Config cfg, Deps deps);

// The registration that Install writes for cfg.
[[nodiscard]] platform::WinConfig Registration(const Config& cfg);

// A runner that resolves a bare program name in dir and calls inner.
[[nodiscard]] platform::Runner SystemRunner(std::string dir, platform::Runner inner);

// Everything before the last '/' or '\'.
[[nodiscard]] std::string parentDir(const std::string& path);

}  // namespace tarnwick::service
