#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwick::base {

struct Context::Node {
  // Constant after construction.
  std::shared_ptr<Node> parent;  // for values; also the cancellation parent unless detached
  bool can_end = false;          // Background and WithoutCancel nodes never end
  std::optional<MonoTime> deadline;  // the effective (earliest) deadline
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::atomic<bool> done{false};
  std::mutex mu;  // guards err, callbacks, firing, running*, next_id, timer, parent_unregister
  std::condition_variable cv;
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Taken by End and not started yet; run one at a time on the ending thread.
  std::map<uint64_t, std::function<void()>> firing;
  // The callback End is running now, so that its stop function can wait for it.
  bool running = false;
  uint64_t running_id = 0;
  std::thread::id runner;
  std::condition_variable ran_cv;  // signalled when a callback has returned
  uint64_t next_id = 0;
  Timer timer;
  std::function<bool()> parent_unregister;

  // Ends the node with err; runs its callbacks outside the lock.
  void End(const Error& e) {
    std::function<bool()> unreg;
    Timer deadline_timer;
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      err = e;
      done.store(true);
      firing.swap(callbacks);
      unreg = std::move(parent_unregister);
      runner = std::this_thread::get_id();
      deadline_timer = timer;  // read under the lock: WithDeadline stores it under the lock
      cv.notify_all();
    }
    deadline_timer.Stop();
    if (unreg) unreg();
    for (;;) {
      std::function<void()> fn;
      uint64_t id;
      {
        std::lock_guard lk(mu);
        if (firing.empty()) break;
        auto it = firing.begin();
        id = it->first;
        fn = std::move(it->second);
        firing.erase(it);
        running = true;
        running_id = id;
      }
      fn();
      fn = nullptr;  // what it holds goes before its stop function returns
      {
        std::lock_guard lk(mu);
        running = false;
      }
      ran_cv.notify_all();
    }
  }

  // Registers fn to run when the node ends; runs it at once if it has.
  std::function<bool()> Register(std::function<void()> fn, const std::shared_ptr<Node>& self) {
    if (!can_end) return [] { return true; };
    uint64_t id;
    {
      std::lock_guard lk(mu);
      if (!done.load()) {
        id = next_id++;
        callbacks.emplace(id, std::move(fn));
        std::weak_ptr<Node> weak = self;
        // A callback that has started is waited for (unless this is its own
        // thread), so that the caller may free what it uses once this returns.
        return [weak, id] {
          auto n = weak.lock();
          if (!n) return false;
          std::unique_lock lk(n->mu);
          if (n->callbacks.erase(id) > 0 || n->firing.erase(id) > 0) return true;
          if (n->runner != std::this_thread::get_id())
            n->ran_cv.wait(lk, [&] { return !(n->running && n->running_id == id); });
          return false;
        };
      }
    }
    fn();
    return [] { return false; };
  }
};

class ContextAccess {
 public:
  static const std::shared_ptr<Context::Node>& node(const Context& c) { return c.node_; }
  static Context make(std::shared_ptr<Context::Node> n) { return Context(std::move(n)); }
};

Context Context::Background() {
  static const std::shared_ptr<Node> bg = std::make_shared<Node>();
  return Context(bg);
}

bool Context::Done() const { return node_->done.load(); }

Error Context::Err() const {
  if (!node_->done.load()) return Error();
  std::lock_guard lk(node_->mu);
  return node_->err;
}

std::optional<MonoTime> Context::Deadline() const { return node_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - std::chrono::steady_clock::now();
  if (left < Duration::zero()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

void Context::Wait() const {
  std::unique_lock lk(node_->mu);
  node_->cv.wait(lk, [&] { return node_->done.load(); });
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::WaitUntil(MonoTime t) const {
  std::unique_lock lk(node_->mu);
  return node_->cv.wait_until(lk, t, [&] { return node_->done.load(); });
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key && key) return n->value;
  return nullptr;
}

namespace {

std::shared_ptr<Context::Node> NewChild(const Context& parent, std::optional<MonoTime> deadline) {
  const auto& p = ContextAccess::node(parent);
  auto n = std::make_shared<Context::Node>();
  n->parent = p;
  n->can_end = true;
  n->deadline = p->deadline;
  if (deadline && (!n->deadline || *deadline < *n->deadline)) n->deadline = deadline;
  std::weak_ptr<Context::Node> weak = n;
  std::weak_ptr<Context::Node> weak_parent = p;
  // The parent's callback holds neither node strongly: a finished child must
  // not be kept alive by a long-lived parent.
  auto unreg = p->Register(
      [weak, weak_parent] {
        auto c = weak.lock();
        auto pp = weak_parent.lock();
        if (!c || !pp) return;
        Error e;
        {
          std::lock_guard lk(pp->mu);
          e = pp->err;
        }
        c->End(e);
      },
      p);
  std::lock_guard lk(n->mu);
  if (!n->done.load()) n->parent_unregister = std::move(unreg);
  return n;
}

CancelFunc CancelOf(const std::shared_ptr<Context::Node>& n) {
  std::weak_ptr<Context::Node> weak = n;
  return [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewChild(parent, std::nullopt);
  return {ContextAccess::make(n), CancelOf(n)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  auto n = NewChild(parent, deadline);
  if (n->deadline && !n->done.load()) {
    auto left = *n->deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      n->End(ErrDeadlineExceeded);
    } else {
      std::weak_ptr<Context::Node> weak = n;
      Timer t = AfterFunc(std::chrono::duration_cast<Duration>(left), [weak] {
        if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
      });
      std::lock_guard lk(n->mu);
      n->timer = t;
    }
    // The context may have ended before the timer was stored.
    if (n->done.load()) {
      std::lock_guard lk(n->mu);
      n->timer.Stop();
    }
  }
  return {ContextAccess::make(n), CancelOf(n)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = ContextAccess::node(parent);
  n->can_end = false;
  return ContextAccess::make(n);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const auto& p = ContextAccess::node(parent);
  if (!p->can_end) {
    auto n = std::make_shared<Context::Node>();
    n->parent = p;
    n->key = key;
    n->value = std::move(value);
    return ContextAccess::make(n);
  }
  auto n = NewChild(parent, std::nullopt);
  n->key = key;
  n->value = std::move(value);
  return ContextAccess::make(n);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  const auto& n = ContextAccess::node(ctx);
  return n->Register(std::move(fn), n);
}

Status Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return Ok();
}

}  // namespace tarnwick::base
