/*
 * Runs one renderer start on a background thread and hands the result to callers, who block on a
 * one-shot context until that start has ended, well or badly. After that mu_ orders everything:
 * the stored pointer is read, filled by a retry, or dropped at close. Once closed_ is set, no
 * renderer is stored or handed out.
 */
#include "internal/app/renderer_holder.h"

#include "internal/base/log.h"

namespace tarnwick::app {

rendererHolder::rendererHolder(StartFunc start)
    : start_(start ? std::move(start) : StartFunc([](const base::Context& ctx) {
        return render::Renderer::New(ctx);
      })) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ready_ = ctx;
  fireReady_ = cancel;
}

std::unique_ptr<rendererHolder> rendererHolder::startRenderer(const base::Context& ctx,
                                                              StartFunc start) {
  std::unique_ptr<rendererHolder> h(new rendererHolder(std::move(start)));
  rendererHolder* self = h.get();
  if (auto st = self->thread_.Go([self, ctx] { self->background(ctx); }); !st) {
    // The first job starts the renderer instead.
    base::log::Warn("app: PDF renderer failed to start; retrying on the next job",
                    {{"err", st.error()}});
    // No thread will fire this now, and get would otherwise wait until its caller's context ended.
    self->fireReady_();
  }
  return h;
}

rendererHolder::~rendererHolder() {
  // Closing first makes a start still running close its own renderer; the join keeps self valid
  // for that thread.
  close();
  thread_.Wait();
}

void rendererHolder::background(base::Context ctx) {
  auto began = std::chrono::steady_clock::now();
  auto r = start_(ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!r) {
      base::log::Error("app: PDF renderer failed to start; retrying on the next job",
                       {{"err", r.error()}});
    } else if (closed_) {
      (void)(*r)->Close();
    } else {
      r_ = *r;
      // The added 500 µs makes the truncating cast round: 1.6 ms becomes 2.1 and logs 2.
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began + std::chrono::microseconds(500));
      base::log::Info("app: PDF renderer ready", {{"took", took}});
    }
  }
  // Fired on failure too, and after r_ is settled, so a woken get sees the outcome.
  fireReady_();
}

base::Result<std::shared_ptr<render::Renderer>> rendererHolder::get(const base::Context& ctx) {
  if (!ready_.Done()) {
    // Wait for whichever ends first: the start or the caller's context.
    auto [both, cancel] = base::WithCancel(ready_);
    auto stop = base::AfterFunc(ctx, cancel);
    both.Wait();
    (void)stop();
    cancel();
    if (!ready_.Done()) return base::Fail(ctx.Err());
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::Fail(base::NewError("app: renderer closed"));
  if (!r_) {
    // Under mu_, so concurrent callers queue and the next finds r_ set; after a failure it stays
    // null and the next get tries again.
    auto r = start_(ctx);
    if (!r) return base::Failf("app: start PDF renderer: {}", r.error());
    r_ = *r;
  }
  return r_;
}

std::shared_ptr<render::Renderer> rendererHolder::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ ? nullptr : r_;
}

void rendererHolder::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  if (r_) {
    (void)r_->Close();
    r_.reset();
  }
}

}  // namespace tarnwick::app
