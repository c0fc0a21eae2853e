// Cancellation contexts: cancel, deadline, without-cancel, after-func.
//
// A Context is a cheap shared handle. It ends when it is cancelled, when its
// deadline passes or when its parent ends; once ended, Err() says why
// (ErrCanceled or ErrDeadlineExceeded) and stays so. All operations are safe
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::base {

class Context {
 public:
  // A context that never ends.
  static Context Background();
  // Background() by another name, for calls not yet given one.
  static Context TODO() { return Background(); }

  // Whether the context has ended.
  [[nodiscard]] bool Done() const;
  // Nil until the context ends; then ErrCanceled or ErrDeadlineExceeded
  // (possibly wrapped in a cause given to the cancel function).
  [[nodiscard]] Error Err() const;
  // The earliest deadline of this context and its parents, if any.
  [[nodiscard]] std::optional<MonoTime> Deadline() const;
  // The time left until the deadline (zero when passed), if any.
  [[nodiscard]] std::optional<Duration> Remaining() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d passes; true when the context ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoTime t) const;

  // Keyed values carried by the context (and by WithoutCancel children).
  [[nodiscard]] std::shared_ptr<const void> Value(const void* key) const;

  struct Node;

 private:
  friend class ContextAccess;
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// Ends a context made by WithCancel/WithDeadline/WithTimeout. Safe to call
// more than once and from any thread.
using CancelFunc = std::function<void()>;

[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// Keeps the parent's values but not its end (nor its deadline).
[[nodiscard]] Context WithoutCancel(const Context& parent);
// A child that carries one more keyed value.
[[nodiscard]] Context WithValue(const Context& parent, const void* key,
                                std::shared_ptr<const void> value);

// Runs fn once ctx ends, on the thread that ends it (at once, on the calling
// thread, if it already has ended); fn must be quick and must not block (close
// a socket, notify a condition). The returned function unregisters fn and
// answers true when it did so before fn was started; when fn has started on
// another thread it waits for fn to return, so that what fn uses may be freed
// once it returns. Do not call it while holding a lock that fn takes.
[[nodiscard]] std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

// Waits for d or until ctx ends; returns ctx.Err() when it ended first.
Status Sleep(const Context& ctx, Duration d);

// An injected sleep (tests hand in one that returns at once).
using SleepFunc = std::function<Status(const Context&, Duration)>;

}  // namespace tarnwick::base
