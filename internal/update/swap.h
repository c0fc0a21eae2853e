// The executable swap, the update lock and the trust check of the paths an
// update touches. They run in the finisher's process (elevated); the lock
// probe also runs inside the server. Nothing here is shared between threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarnwick::update {

// What the finisher needs of the machine.
class System {
 public:
  virtual ~System() = default;
  // Makes newPath the installed executable, keeping the old one as the
  // previous executable.
  [[nodiscard]] virtual base::Status Install(const std::string& newPath) = 0;
  [[nodiscard]] virtual base::Status Restart() = 0;
  // Stops the service and puts the previous executable back (also when the
  // stop failed: the failure is logged).
  [[nodiscard]] virtual base::Status Restore() = 0;
  // Removes the left-overs of a finished update; may do nothing.
  virtual void Cleanup() {}
};

// The swap by renames only, beside Bin.
class RenameSwap : public System {
 public:
  std::string Bin;
  std::string Prev;  // empty: Bin + ".old"
  std::function<base::Status()> RestartFunc;
  std::function<base::Status()> StopFunc;  // empty: Restore stops nothing

  [[nodiscard]] base::Status Install(const std::string& newPath) override;
  [[nodiscard]] base::Status Restart() override;
  [[nodiscard]] base::Status Restore() override;
  void Cleanup() override;
  [[nodiscard]] std::string prev() const { return Prev.empty() ? Bin + ".old" : Prev; }
};

// A held lock, or got == false when another holder has it.
struct Lock {
  bool got = false;
  std::function<void()> release;  // releases and closes; safe to call once
};
// Takes the exclusive lock of the file at path without waiting. With create
// the file is opened for writing and made (mode 0600) when missing; without
// it only an existing file is opened, and a missing file counts as free.
[[nodiscard]] base::Result<Lock> tryLock(const std::string& path, bool create);

// The error for a path that an unprivileged user could change.
struct untrustedError {
  std::string path, why, fix;
  [[nodiscard]] std::string Message() const;
};

// The trust test of one path: trusted or not (the platform's OwnerTrusted).
using OwnerTrustedFunc = std::function<base::Result<bool>(const std::string&)>;

// No error when every existing path passes ownerTrusted; the first failing
// path gives an untrustedError with its repair command.
[[nodiscard]] base::Status RootOwned(const std::vector<std::string>& paths,
                                     const OwnerTrustedFunc& ownerTrusted);

}  // namespace tarnwick::update
