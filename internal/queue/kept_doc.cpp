// The prepared documents kept between the sends of a job to a printer that
// answered busy, so that each answer does not cost a conversion.
#include <unistd.h>

#include "internal/queue/attempt.h"
#include "internal/queue/queue.h"

namespace tarnwick::queue {

std::shared_ptr<Queue::keptDoc> Queue::detachKept(int64_t jobID) {
  std::lock_guard<std::mutex> lock(keptMu_);
  auto it = kept_.find(jobID);
  if (it == kept_.end()) return nullptr;
  std::shared_ptr<keptDoc> k = std::move(it->second);
  kept_.erase(it);
  return k;
}

std::optional<Queue::prepared> Queue::takePrepared(int64_t jobID, const model::Printer& p) {
  std::shared_ptr<keptDoc> k = detachKept(jobID);
  if (!k) return std::nullopt;
  // Made for the printer as it was: an edit (its capabilities, its
  // language) may want another document.
  if (k->printer != p || (!k->doc.output.empty() && ::access(k->doc.output.c_str(), R_OK) != 0)) {
    k->doc.cleanup();
    return std::nullopt;
  }
  return std::move(k->doc);
}

void Queue::keepPrepared(int64_t jobID, const model::Printer& p, prepared doc) {
  auto k = std::make_shared<keptDoc>(keptDoc{p, std::move(doc)});
  const std::string output = k->doc.output;
  std::shared_ptr<keptDoc> old;
  {
    std::lock_guard<std::mutex> lock(keptMu_);
    auto& slot = kept_[jobID];
    old = std::move(slot);
    slot = std::move(k);
  }
  if (old && old->doc.output != output) old->doc.cleanup();
}

void Queue::dropPrepared(int64_t jobID) {
  if (std::shared_ptr<keptDoc> k = detachKept(jobID)) k->doc.cleanup();
}

void Queue::dropAllPrepared() {
  std::map<int64_t, std::shared_ptr<keptDoc>> all;
  {
    std::lock_guard<std::mutex> lock(keptMu_);
    all.swap(kept_);
  }
  for (auto& [id, k] : all) k->doc.cleanup();
}

}  // namespace tarnwick::queue
