// The Odoo pollers: one per enabled Odoo link. A poller offers Odoo the
// enabled printers of its link's site, prints the jobs Odoo hands back one
// after another through the queue's synchronous SubmitOdoo, reports each
// outcome, and keeps the link's last success and last error up to date.
//
// Threads: Run is one poller's whole life on the caller's thread; several
// pollers run at once and share only the store and the queue.
#pragma once

#include <functional>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/http/client.h"
#include "internal/model/job.h"
#include "internal/model/odoo_link.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"

namespace tarnwick::odoo {

// Time budget of one poll's jobs.
inline constexpr base::Duration kBatch = std::chrono::seconds(80);
// Largest document printed.
inline constexpr int64_t kMaxDocument = 50LL << 20;

// What a poller depends on besides the store and the queue; tests replace
// parts of it.
struct Env {
  base::Clock now = base::Now;
  // Waits d or until ctx ends; false when ctx ended first.
  std::function<bool(const base::Context& ctx, base::Duration d)> wait;
  // The HTTP client of the poller's Odoo client; none: 30 s per call.
  std::optional<http::Client> http;
  // Prints one job (the queue's SubmitOdoo when unset).
  std::function<base::Status(const base::Context& ctx, model::Job job, std::string_view doc,
                             base::Time deadline)>
      submit;
  base::Duration batch = kBatch;
};

// Runs the poller of link until ctx ends. q must outlive it.
void Run(const base::Context& ctx, store::Store& st, queue::Queue* q, model::OdooLink link);
void RunWith(const base::Context& ctx, store::Store& st, queue::Queue* q, model::OdooLink link,
             Env env);

// The wait after a cycle: 30 s after a refused token; else 2 s doubled for
// each failed cycle in a row (failures), at most 30 s.
[[nodiscard]] base::Duration Backoff(const base::Error& err, int failures);

}  // namespace tarnwick::odoo
