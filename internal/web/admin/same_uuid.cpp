// The printer already added that a new IPP printer says it is: the same
// printer-uuid at another address (its host name, its IPv6 address).
#include "internal/web/admin/same_uuid.h"

#include <set>

#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace tarnwick::web::admin {

namespace {

// How long the printers already added are asked who they are, together:
// the owner waits this long at most for a printer that does not answer.
constexpr auto kAskLimit = std::chrono::seconds(3);

// What each printer says it is (uuidKey; empty when it does not answer),
// all asked at once: one that does not answer holds the caller for the
// limit, not once for each printer.
std::vector<std::string> askAll(const base::Context& ctx,
                                const std::vector<const model::Printer*>& printers,
                                const identifyFunc& identify) {
  auto [askCtx, cancel] = base::WithTimeout(ctx, kAskLimit);
  std::vector<std::string> said(printers.size());
  {
    auto ask = [&](size_t i) {
      auto info = identify(askCtx, printers[i]->URI);
      if (info) said[i] = uuidKey(info->UUID);
    };
    base::ThreadGroup asking;
    for (size_t i = 0; i < printers.size(); i++) {
      // Without a thread the printer is asked here, within the same limit.
      if (!asking.Go([&ask, i] { ask(i); })) ask(i);
    }
    asking.Wait();
  }
  cancel();
  return said;
}

}  // namespace

std::string uuidKey(std::string_view uuid) {
  std::string u = base::ToLower(base::TrimSpace(uuid));
  if (std::string_view(u).starts_with("urn:uuid:")) u.erase(0, 9);
  return u;
}

std::optional<model::Printer> samePrinterByUUID(const base::Context& ctx, const model::Printer& p,
                                                std::string_view uuid,
                                                const std::vector<model::Printer>& stored,
                                                const std::vector<discovery::Found>& found,
                                                const identifyFunc& identify) {
  const std::string want = uuidKey(uuid);
  if (want.empty()) return std::nullopt;
  std::vector<const model::Printer*> others;
  for (const auto& q : stored)
    if (q.Kind == model::kKindIPP && !(p.ID != 0 && q.ID == p.ID) && q.URI != p.URI)
      others.push_back(&q);
  // The found list already says who answers at its addresses.
  std::set<std::string, std::less<>> keys;
  for (const auto& f : found)
    if (uuidKey(f.UUID) == want)
      for (auto& k : foundIDs(f))
        if (!k.starts_with("host:")) keys.insert(std::move(k));
  for (const model::Printer* q : others)
    for (const auto& k : printerIDs(*q))
      if (keys.contains(k)) return *q;

  // Else each printer already added is asked, all at once.
  std::vector<std::string> said = askAll(ctx, others, identify);
  for (size_t i = 0; i < others.size(); i++)
    if (said[i] == want) return *others[i];
  return std::nullopt;
}

void uuidMemory::remember(const std::string& uri, std::string_view uuid) {
  std::string key = uuidKey(uuid);
  if (uri.empty() || key.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  said_[uri] = {std::move(key), now_()};
}

std::map<int64_t, std::string> uuidMemory::known(const std::vector<model::Printer>& stored) {
  std::map<int64_t, std::string> out;
  const base::Time t = now_();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& p : stored) {
    if (p.Kind != model::kKindIPP) continue;
    auto it = said_.find(p.URI);
    if (it != said_.end() && !it->second.uuid.empty() && t - it->second.at < kKeep)
      out[p.ID] = it->second.uuid;
  }
  return out;
}

void uuidMemory::learn(const base::Context& ctx, const std::vector<model::Printer>& stored,
                       const std::vector<discovery::Found>& found, const identifyFunc& identify) {
  bool announced = false;
  for (const auto& row : unadded(found, stored, known(stored))) announced |= !row.UUID.empty();
  if (!announced) return;
  std::vector<const model::Printer*> ask;
  {
    const base::Time t = now_();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : stored) {
      if (p.Kind != model::kKindIPP || p.URI.empty()) continue;
      auto it = said_.find(p.URI);
      bool kept =
          it != said_.end() && t - it->second.at < (it->second.uuid.empty() ? kRetry : kKeep);
      if (!kept) ask.push_back(&p);
    }
    // Only the latest answer of each address is worth keeping.
    for (auto it = said_.begin(); it != said_.end();)
      it = t - it->second.at >= kKeep ? said_.erase(it) : std::next(it);
  }
  if (ask.empty()) return;
  std::vector<std::string> said = askAll(ctx, ask, identify);
  const base::Time t = now_();
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < ask.size(); i++) said_[ask[i]->URI] = {said[i], t};
}

}  // namespace tarnwick::web::admin
