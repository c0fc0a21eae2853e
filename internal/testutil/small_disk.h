// A file system of a test's own that it can fill up.
#pragma once

#include <string>

namespace tarnwick::testutil {

// A small tmpfs at path (created if missing; inside the test's private
// mount namespace), unmounted when it goes. Fill fills it until not even a
// byte fits; Free frees it again.
class SmallDisk {
 public:
  explicit SmallDisk(std::string path, std::string size = "16m");
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  void Fill();
  void Free();

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace tarnwick::testutil
