// The queue's timing and retry constants. Internal to the queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/base/time.h"
#include "internal/model/job.h"

namespace tarnwick::queue {

// A failed attempt that may pass is tried again this much later...
inline constexpr base::Duration kRetryDelay = std::chrono::seconds(30);
// ...while the job is at most this old (counted from its creation).
inline constexpr base::Duration kRetryWindow = std::chrono::hours(1);
// How long, from the stop signal, the sends under way may go on to their
// end before what is left of them is cut: with the cut itself and the rest
// of the way out, well inside the service's 30 s bound for a stop. The
// phones' sends and an Odoo send under way share it.
inline constexpr base::Duration kSendsGrace = std::chrono::seconds(20);
// A job found printing at start-up was cut short by a crash or a power cut;
// it is tried again only while fewer of its attempts than this ended that
// way, so that a document that kills the process fails instead of looping.
// Attempts that failed in the usual way do not count here.
inline constexpr int64_t kCrashAttempts = 3;
// A printer that loses the job it took (it restarted) is sent it again at
// once; after this many lost sends of one job (counted over its attempts
// and the server's starts, Job::LostSends) the job fails instead.
inline constexpr int64_t kLostSends = 3;
// A created job that gets no document within this time is aborted.
inline constexpr base::Duration kCreatedGrace = std::chrono::seconds(60);
// Job rows older than this are deleted.
inline constexpr base::Duration kKeepJobs = std::chrono::hours(24 * 90);
// A sender may have this many jobs waiting for their document (created,
// not yet sent): a phone sends each document right after it created the
// job, so a few at once are plenty; more are refused as busy.
inline constexpr int64_t kCreatedPerSender = 16;
// What the row of such a job counts for in its sender's share of the spool:
// a page of the database with its index entries and its journal's copy.
inline constexpr int64_t kCreatedRowBytes = 4096;
// A sender that holds more than little stops this much before the reserve:
// the store's journal pages for the rows of the jobs taken meanwhile come
// on top of their documents, and must not eat into it.
inline constexpr int64_t kStoreMargin = int64_t{512} << 10;
// The abort of stale created jobs and the purge of old rows end or delete
// at most this many rows at a time, so that a backlog of any size costs
// neither memory nor a long hold of the store.
inline constexpr int64_t kCleanBatch = 256;
// SubmitOdoo stops waiting for a busy printer this long before its budget
// ends; a job it hands to the workers gets this long for the write.
inline constexpr base::Duration kOdooRetryMargin = std::chrono::seconds(5);
// How often an Odoo submission that waits for its printer's lock looks
// whether the printer's worker found its job waiting there.
inline constexpr base::Duration kOdooLockStep = std::chrono::milliseconds(250);

// A printer that says it is busy is sent the same job again, not counted as
// an attempt, after a pause that starts here and doubles at each busy
// answer in a row...
inline constexpr base::Duration kBusyFirstPause = std::chrono::seconds(1);
// ...up to the retry delay. The pause ends early when the printer, seen at
// work, says it is idle again, or when its row changes; both are looked at
// this often...
inline constexpr base::Duration kBusyCheckEvery = std::chrono::milliseconds(500);
// ...and a printer gets this long to say what state it is in.
inline constexpr base::Duration kBusyAskLimit = std::chrono::seconds(5);

// A spooler or printer gets this long to take back a cancelled job's copy.
inline constexpr base::Duration kWithdrawLimit = std::chrono::seconds(10);
// How long a cancel of a job being sent waits for the printer to cancel
// it there before the send is cut all the same.
inline constexpr base::Duration kCancelFirstLimit = std::chrono::seconds(2);

// The pause after the n-th busy answer in a row (n from 0).
[[nodiscard]] constexpr base::Duration busyPause(int n) {
  base::Duration d = kBusyFirstPause;
  for (int i = 0; i < n && d < kRetryDelay; i++) d *= 2;
  return std::min(d, kRetryDelay);
}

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
