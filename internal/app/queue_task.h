// The job queue of one run of the server: its converter on top of the
// renderer holder, its start-up (recover, purge, dispatcher) and its stop.
// Internal to app.
#pragma once

#include <memory>
#include <string>

#include "internal/app/renderer_holder.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/printers/backend.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"

namespace tarnwick::app {

// The queue's converter: waits for the shared renderer (so every job waits
// for the renderer's background start, also one whose document then passes
// through unchanged), then converts. rend must outlive it.
[[nodiscard]] queue::Converter converterOf(rendererHolder& rend);

// The queue and the thread that runs its dispatcher.
class queueTask {
 public:
  // Builds the queue over st and the spool folder (which exists) with the
  // converter on top of rend and the printers' backends (whose renderer is
  // rend's), recovers the jobs of the last run and purges old ones, then
  // runs the dispatcher on a child of ctx that keeps its values but not its
  // end: the queue goes on while the listeners drain, until stop. A test may
  // hand in its own backends. Errors: "app: recover jobs: ...", "app: purge:
  // ..."; nothing runs then. st and rend must outlive the task.
  [[nodiscard]] static base::Result<std::unique_ptr<queueTask>> start(
      const base::Context& ctx, store::Store& st, const std::string& spool, rendererHolder& rend,
      printers::BackendFactory backends = nullptr);
  queueTask(const queueTask&) = delete;
  queueTask& operator=(const queueTask&) = delete;
  ~queueTask() { stop(); }

  // For the IPP print service (its Submitter), the Odoo pollers and the
  // updater (Idle). Valid until the task is destroyed.
  [[nodiscard]] queue::Queue& q() { return *q_; }

  // Ends the queue's context and waits until the dispatcher has returned,
  // which it does once every worker has ended. A second call does nothing.
  void stop();

 private:
  queueTask() = default;

  printers::Env env_;  // the factory the queue holds refers to it
  std::unique_ptr<queue::Queue> q_;
  base::CancelFunc cancel_;
  base::ThreadGroup runner_;  // the dispatcher
};

}  // namespace tarnwick::app
