// What printers say of their condition (out of paper, jammed, stopped, off),
// asked for those who show it and bounded in how often a printer is asked.
// Whoever asks is answered from what the printer last said: the question
// itself goes on on the askers' threads, so that a printer that is slow or
// silent holds up nobody.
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
// Questions under way at once: a printer that does not answer takes one
// asker for as long as its question lasts, and the others go on asking
// the other printers.
constexpr int kConditionAskers = 4;

bool keyword(std::string_view k) {
  if (k.empty() || k.size() > kMaxKeyword) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

constexpr int32_t kPrinterStopped = 5;

// A printer switched off, unplugged or gone from the network.
PrinterCondition notAnswering() { return {true, true, {std::string(printers::kOfflineReport)}, 0}; }

}  // namespace

PrinterCondition Queue::Condition(const model::Printer& p) {
  return std::move(Conditions({p}).front());
}

std::vector<PrinterCondition> Queue::Conditions(const std::vector<model::Printer>& ps) {
  std::unique_lock lock(condMu_);
  // What is known of p's own row, or nothing.
  auto known = [&](const model::Printer& p) -> const PrinterCondition* {
    auto it = conds_.find(p.ID);
    return it != conds_.end() && it->second.askedAt && it->second.asked == p ? &it->second.cond
                                                                             : nullptr;
  };
  // A first question that lasts tells more than "nothing known": idle it
  // is not.
  auto silent = [&](const model::Printer& p) {
    auto it = conds_.find(p.ID);
    return it != conds_.end() && it->second.startedAt &&
           timing_.mono() - *it->second.startedAt >= timing_.conditionSilent;
  };
  auto answer = [&] {
    std::vector<PrinterCondition> out;
    out.reserve(ps.size());
    for (const auto& p : ps) {
      const PrinterCondition* c = known(p);
      if (c != nullptr)
        out.push_back(*c);
      else if (silent(p))
        out.push_back(notAnswering());
      else
        out.push_back(PrinterCondition{});
    }
    return out;
  };
  if (condAskers_ == 0) return answer();
  bool asked = false;
  for (const auto& p : ps) {
    if (conds_.size() >= kMaxConditions && !conds_.contains(p.ID)) conds_.clear();
    condEntry& e = conds_[p.ID];
    if (e.asking) continue;
    const base::Duration every = e.changed ? timing_.conditionSoonest : timing_.conditionEvery;
    if (e.askedAt && e.asked == p && timing_.mono() - *e.askedAt < every) continue;
    e.asking = true;
    condWanted_.push_back(p);
    asked = true;
  }
  if (asked) condCv_.notify_all();
  // Only a printer nothing is known of yet is waited for, and briefly: an
  // answer at hand may be a little old, but it is there now.
  condCv_.wait_for(lock, timing_.conditionWait, [&] {
    if (condAskers_ == 0) return true;
    return std::all_of(ps.begin(), ps.end(), [&](const model::Printer& p) {
      auto it = conds_.find(p.ID);
      return it == conds_.end() || !it->second.asking || known(p) != nullptr;
    });
  });
  return answer();
}

void Queue::conditionChanged(int64_t printerID) {
  std::lock_guard lock(condMu_);
  if (auto it = conds_.find(printerID); it != conds_.end()) it->second.changed = true;
}

void Queue::startConditionAskers(const base::Context& ctx) {
  for (int i = 0; i < kConditionAskers; i++) {
    {
      // Open for questions from here, so that none that comes before the
      // thread runs is passed over.
      std::lock_guard lock(condMu_);
      condAskers_++;
    }
    if (auto st = wg_.Go([this, ctx] { askConditions(ctx); }); !st) {
      logWarn("queue: no thread to ask printers their condition", {{"err", st.error()}});
      std::lock_guard lock(condMu_);
      if (--condAskers_ == 0) stopAskingLocked();
      return;
    }
  }
}

void Queue::stopAskingLocked() {
  condWanted_.clear();
  for (auto& [id, e] : conds_) {
    e.asking = false;
    e.startedAt.reset();
  }
  condCv_.notify_all();
}

void Queue::askConditions(const base::Context& ctx) {
  // startConditionAskers has counted this thread in condAskers_.
  auto unregister = base::AfterFunc(ctx, [this] {
    std::lock_guard lock(condMu_);
    condCv_.notify_all();
  });
  base::ScopeExit stop([&] {
    unregister();
    std::lock_guard lock(condMu_);
    if (--condAskers_ == 0) stopAskingLocked();
  });
  for (;;) {
    model::Printer p;
    {
      std::unique_lock lock(condMu_);
      condCv_.wait(lock, [&] { return ctx.Done() || !condWanted_.empty(); });
      if (ctx.Done()) return;
      p = std::move(condWanted_.front());
      condWanted_.erase(condWanted_.begin());
      if (auto it = conds_.find(p.ID); it != conds_.end()) it->second.startedAt = timing_.mono();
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
        c.State = got->State;
        c.Stopped = got->State == kPrinterStopped;
        for (auto& r : got->Reasons) {
          if (c.Reasons.size() == kMaxReasons) break;
          if (keyword(r) && std::find(c.Reasons.begin(), c.Reasons.end(), r) == c.Reasons.end())
            c.Reasons.push_back(std::move(r));
        }
      } else if (ctx.Done()) {
        return;
      } else if (connectError(got.error()) || base::Is(got.error(), base::ErrDeadlineExceeded)) {
        c = notAnswering();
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
    it->second.startedAt.reset();
    condCv_.notify_all();
  }
}

}  // namespace tarnwick::queue
