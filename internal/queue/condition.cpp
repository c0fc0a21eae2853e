// What printers say of their condition (out of paper, jammed, stopped, off),
// asked for those who show it and bounded in how often a printer is asked.
#include <algorithm>

#include "internal/base/scope.h"
#include "internal/printers/busy.h"
#include "internal/queue/attempt.h"
#include "internal/queue/queue.h"
#include "internal/queue/rules.h"

namespace tarnwick::queue {

namespace {

// More printers than this and the conditions start again.
constexpr size_t kMaxConditions = 4096;
constexpr size_t kMaxReasons = 16;
constexpr size_t kMaxKeyword = 255;

bool keyword(std::string_view k) {
  if (k.empty() || k.size() > kMaxKeyword) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

constexpr int32_t kPrinterStopped = 5;

}  // namespace

PrinterCondition Queue::Condition(const model::Printer& p) {
  std::unique_lock lock(condMu_);
  if (!condAsker_) {
    auto it = conds_.find(p.ID);
    return it != conds_.end() && it->second.asked == p ? it->second.cond : PrinterCondition{};
  }
  if (conds_.size() >= kMaxConditions && !conds_.contains(p.ID)) conds_.clear();
  condEntry& e = conds_[p.ID];
  if (!e.asking) {
    const base::MonoTime now = timing_.mono();
    const base::Duration every = e.changed ? timing_.conditionSoonest : timing_.conditionEvery;
    const bool due = !e.askedAt || e.asked != p || now - *e.askedAt >= every;
    if (due) {
      e.asking = true;
      condWanted_.push_back(p);
      condCv_.notify_all();
    }
  }
  if (e.asking) {
    // The entry stays: entries go only when a new printer finds the map
    // full, and no question is under way for a cleared one.
    condCv_.wait_for(lock, timing_.conditionWait, [&] {
      auto it = conds_.find(p.ID);
      return !condAsker_ || it == conds_.end() || !it->second.asking;
    });
  }
  auto it = conds_.find(p.ID);
  if (it == conds_.end() || it->second.asked != p) return {};
  return it->second.cond;
}

void Queue::conditionChanged(int64_t printerID) {
  std::lock_guard lock(condMu_);
  if (auto it = conds_.find(printerID); it != conds_.end()) it->second.changed = true;
}

void Queue::askConditions(const base::Context& ctx) {
  // Run has set condAsker_.
  auto unregister = base::AfterFunc(ctx, [this] {
    std::lock_guard lock(condMu_);
    condCv_.notify_all();
  });
  base::ScopeExit stop([&] {
    unregister();
    std::lock_guard lock(condMu_);
    condAsker_ = false;
    condWanted_.clear();
    for (auto& [id, e] : conds_) e.asking = false;
    condCv_.notify_all();
  });
  for (;;) {
    model::Printer p;
    {
      std::unique_lock lock(condMu_);
      condCv_.wait(lock, [&] { return ctx.Done() || !condWanted_.empty(); });
      if (ctx.Done()) return;
      p = std::move(condWanted_.front());
      condWanted_.erase(condWanted_.begin());
    }
    PrinterCondition c;
    auto backend = backendOf(p);
    auto* reporter = backend ? dynamic_cast<printers::StateReporter*>(backend->get()) : nullptr;
    if (reporter) {
      auto [actx, cancel] = base::WithTimeout(ctx, kBusyAskLimit);
      auto got = reporter->StateOf(actx);
      cancel();
      if (got) {
        c.Known = true;
        c.Stopped = got->State == kPrinterStopped;
        for (auto& r : got->Reasons) {
          if (c.Reasons.size() == kMaxReasons) break;
          if (keyword(r) && std::find(c.Reasons.begin(), c.Reasons.end(), r) == c.Reasons.end())
            c.Reasons.push_back(std::move(r));
        }
      } else if (ctx.Done()) {
        return;
      } else if (connectError(got.error()) || base::Is(got.error(), base::ErrDeadlineExceeded)) {
        // Switched off, unplugged or gone from the network.
        c.Known = true;
        c.Stopped = true;
        c.Reasons = {"offline-report"};
      }
    }
    std::lock_guard lock(condMu_);
    auto it = conds_.find(p.ID);
    if (it == conds_.end()) continue;
    it->second.asked = std::move(p);
    it->second.cond = std::move(c);
    it->second.askedAt = timing_.mono();
    it->second.changed = false;
    it->second.asking = false;
    condCv_.notify_all();
  }
}

}  // namespace tarnwick::queue
