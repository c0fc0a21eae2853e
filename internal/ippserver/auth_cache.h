// The devices and printers that requests authenticated to, kept so that a
// client printing again does not look its device and printer up in the
// database for every request. What is kept is used only while the store's
// Changes stamp is the one it was read at: any write to the database (this
// server's own, admin-reset's, another server's) drops all of it, so a
// revoked device, a disabled or deleted printer and a changed list of a
// device's printers are refused on the very next request.
//
// Only successes are kept; a refusal is looked up again every time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/devices/service.h"

namespace tarnwick::ippserver {

class authCache {
 public:
  // What was kept for the key hash and slug at stamp; null when nothing
  // was, or only at another stamp. Safe for concurrent use.
  [[nodiscard]] std::shared_ptr<const devices::Authenticated> Get(int64_t stamp,
                                                                  std::string_view keyHash,
                                                                  std::string_view slug) const;
  // Keeps a as read for the key hash and slug at stamp (taken before the
  // read, so that a write racing the read moves the stamp past it). A stamp
  // newer than the kept one drops everything kept; an older one keeps
  // nothing.
  void Put(int64_t stamp, std::string keyHash, std::string slug,
           std::shared_ptr<const devices::Authenticated> a) const;

 private:
  // More pairs than this and the cache starts again: a bound, not a size
  // any installation reaches.
  static constexpr size_t kMaxEntries = 4096;

  using key = std::pair<std::string, std::string>;  // key hash, slug
  // Orders keys and looks them up by views, without copying the request's texts.
  struct keyLess {
    using is_transparent = void;
    using view = std::pair<std::string_view, std::string_view>;
    static view of(const key& k) { return {k.first, k.second}; }
    static view of(const view& v) { return v; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return of(a) < of(b);
    }
  };

  mutable std::mutex mu_;       // guards every member below
  mutable int64_t stamp_ = -1;  // the stamp everything in byKey_ was read at
  mutable std::map<key, std::shared_ptr<const devices::Authenticated>, keyLess> byKey_;
};

}  // namespace tarnwick::ippserver
