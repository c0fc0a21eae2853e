/*
 * Keeps authentications of one stamp at a time under a mutex: Get answers only at that stamp, and
 * Put moves to a newer one by emptying the map.
 */
#include "internal/ippserver/auth_cache.h"

namespace tarnwick::ippserver {

std::shared_ptr<const devices::Authenticated> authCache::Get(int64_t stamp,
                                                             std::string_view keyHash,
                                                             std::string_view slug) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (stamp != stamp_) return nullptr;
  auto it = byKey_.find(keyLess::view(keyHash, slug));
  if (it == byKey_.end()) return nullptr;
  return it->second;
}

void authCache::Put(int64_t stamp, std::string keyHash, std::string slug,
                    std::shared_ptr<const devices::Authenticated> a) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (stamp < stamp_) return;
  // A full map is emptied too, even at the same stamp: with 4096 pairs kept, the next Put leaves
  // only its own.
  if (stamp > stamp_ || byKey_.size() >= kMaxEntries) {
    byKey_.clear();
    stamp_ = stamp;
  }
  byKey_.insert_or_assign({std::move(keyHash), std::move(slug)}, std::move(a));
}

}  // namespace tarnwick::ippserver
