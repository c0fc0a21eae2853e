// A guard that runs a function when the scope it stands in ends, however it
// ends (return, early return through TW_RETURN_IF_ERROR, or the end of the
// block). Guards in one scope run in the reverse order of their declaration.
#pragma once

#include <utility>

namespace tarnwick::base {

// ScopeExit release([&] { unlock(); });
template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace tarnwick::base
