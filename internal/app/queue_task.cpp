/*
 * Builds the queue's converter on the shared renderer and runs one dispatcher thread over a
 * recovered, purged queue. Recovery and purge finish before the thread starts, so a failure in
 * either returns with nothing running. stop then cancels the dispatcher's own context and joins
 * its thread.
 */
#include "internal/app/queue_task.h"

#include <utility>

#include "internal/base/log.h"
#include "internal/convert/convert.h"

namespace tarnwick::app {

queue::Converter converterOf(rendererHolder& rend) {
  return [&rend](const base::Context& ctx, const std::string& path, std::string_view format,
                 const model::Caps& caps,
                 const convert::Options& opts) -> base::Result<convert::Output> {
    auto r = rend.get(ctx);
    if (!r) return base::Fail(r.error());
    return convert::Prepare(ctx, **r, path, format, caps, opts);
  };
}

base::Result<std::unique_ptr<queueTask>> queueTask::start(const base::Context& ctx,
                                                          store::Store& st,
                                                          const std::string& spool,
                                                          rendererHolder& rend,
                                                          printers::BackendFactory backends) {
  std::unique_ptr<queueTask> t(new queueTask());
  // Set before env_ makes the default factory, and kept in the heap-allocated task so that its
  // address stays put.
  t->env_.Renderer = [&rend](const base::Context& c) { return rend.get(c); };
  if (!backends) backends = t->env_.Factory();
  t->q_ =
      queue::Queue::New(st, spool, converterOf(rend), std::move(backends), base::log::Default());
  if (auto s = t->q_->Recover(); !s) return base::Failf("app: recover jobs: {}", s.error());
  if (auto s = t->q_->Purge(base::Now()); !s) return base::Failf("app: purge: {}", s.error());

  // Cut loose from ctx's end, so only cancel_ ends the dispatcher.
  auto [qctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  t->cancel_ = cancel;
  queue::Queue* q = t->q_.get();
  t->runner_.Go([q, qctx] { q->Run(qctx); });
  return t;
}

void queueTask::stop() {
  // Still empty when start failed early and the destructor calls stop.
  if (cancel_) cancel_();
  runner_.Wait();
}

}  // namespace tarnwick::app
