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

  // Else each printer already added is asked, all at once: one that does
  // not answer holds the add for the limit, not once for each printer.
  auto [askCtx, cancel] = base::WithTimeout(ctx, kAskLimit);
  std::vector<std::string> said(others.size());
  {
    auto ask = [&](size_t i) {
      auto info = identify(askCtx, others[i]->URI);
      if (info) said[i] = uuidKey(info->UUID);
    };
    base::ThreadGroup asking;
    for (size_t i = 0; i < others.size(); i++) {
      // Without a thread the printer is asked here, within the same limit.
      if (!asking.Go([&ask, i] { ask(i); })) ask(i);
    }
    asking.Wait();
  }
  cancel();
  for (size_t i = 0; i < others.size(); i++)
    if (said[i] == want) return *others[i];
  return std::nullopt;
}

}  // namespace tarnwick::web::admin
