// The queue's timing and retry constants. Internal to the queue.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/time.h"
#include "internal/model/job.h"

namespace tarnwick::queue {

// A failed attempt that may pass is tried again this much later...
inline constexpr base::Duration kRetryDelay = std::chrono::seconds(30);
// ...while the job is at most this old (counted from its creation).
inline constexpr base::Duration kRetryWindow = std::chrono::hours(1);
// A job found printing at start-up was cut short by a crash or a power cut;
// it is tried again only while fewer of its attempts than this ended that
// way, so that a document that kills the process fails instead of looping.
// Attempts that failed in the usual way do not count here.
inline constexpr int64_t kCrashAttempts = 3;
// A created job that gets no document within this time is aborted.
inline constexpr base::Duration kCreatedGrace = std::chrono::seconds(60);
// Job rows older than this are deleted.
inline constexpr base::Duration kKeepJobs = std::chrono::hours(24 * 90);
// SubmitOdoo stops retrying connections this long before its budget ends...
inline constexpr base::Duration kOdooRetryMargin = std::chrono::seconds(5);
// ...and retries them this often.
inline constexpr base::Duration kOdooRetryEvery = std::chrono::seconds(10);

// Whether a failed attempt may be tried again at now (age only; Attempts
// counts the attempt already).
[[nodiscard]] inline bool withinRetryWindow(const model::Job& job, base::Time now) {
  return now - job.CreatedAt <= kRetryWindow;
}

// Whether a job found printing at start-up may print again.
[[nodiscard]] inline bool retryAfterCrash(const model::Job& job, base::Time now) {
  return withinRetryWindow(job, now) && job.Crashes < kCrashAttempts;
}

}  // namespace tarnwick::queue
