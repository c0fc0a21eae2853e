// Start-up recovery, the state-guarded failing of a job that intake and
// clean-up share, the abort of stale created jobs, the spool sweep and the
// purge of old rows.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "internal/queue/queue.h"
#include "internal/queue/rules.h"

namespace tarnwick::queue {

namespace {

// The last component of a path ("7.in" of "/data/./spool/7.in").
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // An error other than a missing file counts as there: the job keeps its
  // usual rule.
  return std::filesystem::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory);
}

// A conditional write's outcome as a status: one that found the row moved
// on has nothing left to do.
base::Status written(const base::Result<bool>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace

base::Result<bool> Queue::finish(int64_t id, const std::vector<std::string_view>& from,
                                 std::string_view msg) {
  auto job = st_->JobByID(id);
  if (!job) {
    if (base::Is(job.error(), store::ErrNotFound)) return false;
    return base::Fail(job.error());
  }
  // State, reason and end in one write, with the reserve on a full disk: a
  // crash or a full disk between two writes would leave a failure without
  // its reason, which a later look takes for a decided one.
  TW_ASSIGN_OR_RETURN(bool changed,
                      spare([&] { return st_->FailJobIf(id, from, msg, timing_.now()); }));
  if (!changed) return false;  // moved on meanwhile: left alone
  if (!job->SpoolPath.empty()) ::unlink(job->SpoolPath.c_str());
  ::unlink(spoolPath(id).c_str());
  return true;
}

void Queue::keepReserve() {
  if (auto st = st_->KeepReserve(); !st)
    logWarn("queue: keep the store's reserve", {{"err", st.error()}});
}

base::Status Queue::Recover() {
  keepReserve();
  const base::Time now = timing_.now();
  std::vector<model::Job> left;
  TW_ASSIGN_OR_RETURN(auto printing, st_->JobsInState(model::kStatePrinting));
  TW_ASSIGN_OR_RETURN(auto receiving, st_->JobsInState(model::kStateReceiving));
  for (auto& job : printing) left.push_back(std::move(job));
  for (auto& job : receiving) left.push_back(std::move(job));
  for (const auto& job : left) {
    auto st = recoverJob(job, now);
    if (st) continue;
    // A full disk must not stop a start: the job keeps the state the stop
    // left (nothing takes it meanwhile), and the sweep tries it again.
    if (!base::Is(st.error(), base::ErrNoSpace)) return st;
    logWarn("queue: disk full: an interrupted job is recovered once there is room",
            {{"job", job.ID}, {"err", st.error()}});
    unrecovered_.push_back(job.ID);
  }

  TW_ASSIGN_OR_RETURN(auto unknown, st_->JobsInUnknownStates());
  for (const auto& job : unknown) {
    logWarn(
        "queue: a job in a state this version does not know; failed as one that may have "
        "printed",
        {{"job", job.ID}, {"state", job.State}});
    auto st = written(finish(job.ID, {job.State}, kErrUnknownState));
    if (!st && !base::Is(st.error(), base::ErrNoSpace)) return st;
  }

  if (auto st = abortStale(now); !st) {
    if (!base::Is(st.error(), base::ErrNoSpace)) return st;
    logWarn("queue: disk full: stale jobs are aborted at a later sweep", {{"err", st.error()}});
  }
  return sweepSpool();
}

base::Status Queue::recoverJob(model::Job job, base::Time now) {
  if (job.State == model::kStateReceiving)
    return written(finish(job.ID, {model::kStateReceiving}, kErrInterruptedUpload));
  // A job whose document the spooler or the printer holds (kept id) is
  // followed there by its worker, never sent twice; an Odoo job so too,
  // and its outcome is reported when Odoo offers it again. Such a job
  // that keeps bringing the server down while it is followed still ends
  // after as many crashes as any other, as one that may have printed.
  // Any other Odoo job's poller has given up on it. Any other job is
  // printed again while its document is there, unless the attempts the
  // process did not survive or its age are past the retry rules: the
  // attempt in flight was counted as a crash when the job was claimed, so
  // a document that brings the server down cannot send it into a loop of
  // restarts. Without its document it may have printed whole, and it is
  // not sent again.
  const bool odoo = job.Source == model::kSourceOdoo;
  const bool held = job.SpoolerJobID != 0;
  std::optional<std::string_view> fail;
  if (held) {
    if (job.Crashes >= kCrashAttempts) fail = kErrCrashedWhileHeld;
  } else if (!odoo && !fileExists(spoolPath(job.ID))) {
    fail = kErrGoneAfterPrinting;
  } else if (odoo || !retryAfterCrash(job, now)) {
    fail = kErrInterruptedPrinting;
  }
  if (fail) return written(finish(job.ID, {model::kStatePrinting}, *fail));
  job.State = std::string(model::kStatePending);
  job.NextTryAt = now;
  return written(spare([&] { return st_->UpdateJobIf(job, model::kStatePrinting); }));
}

void Queue::recoverLeft() {
  if (unrecovered_.empty()) return;
  keepReserve();
  const base::Time now = timing_.now();
  std::vector<int64_t> still;
  for (int64_t id : unrecovered_) {
    auto job = st_->JobByID(id);
    if (!job) {
      if (!base::Is(job.error(), store::ErrNotFound)) still.push_back(id);
      continue;
    }
    if (job->State != model::kStatePrinting && job->State != model::kStateReceiving) continue;
    auto st = recoverJob(*job, now);
    if (st) {
      logInfo("queue: interrupted job recovered", {{"job", id}, {"state", job->State}});
      signal();
      continue;
    }
    still.push_back(id);
    if (!base::Is(st.error(), base::ErrNoSpace))
      logError("queue: recover interrupted job", {{"job", id}, {"err", st.error()}});
  }
  unrecovered_ = std::move(still);
}

base::Status Queue::abortStale(base::Time now) {
  // Stored times are whole seconds: a job is more than the grace old when
  // its time is before the cut-off rounded up to a whole second.
  const base::Time cut = now - kCreatedGrace;
  base::Time before = std::chrono::floor<std::chrono::seconds>(cut);
  if (before < cut) before += std::chrono::seconds(1);
  // In batches, each one write: a backlog of any size is ended without
  // being read into memory, and the store is free for others between them.
  // The compare-and-set in the write leaves alone a job whose document
  // arrived meanwhile. A created job has no document yet; a file under its
  // name would be a leftover.
  for (;;) {
    TW_ASSIGN_OR_RETURN(auto ids, spare([&] {
                          return st_->FailCreatedBefore(before, kErrNoDocument, timing_.now(),
                                                        kCleanBatch);
                        }));
    for (int64_t id : ids) ::unlink(spoolPath(id).c_str());
    if (static_cast<int64_t>(ids.size()) < kCleanBatch) return base::Ok();
  }
}

base::Status Queue::sweepSpool() {
  // Compared by file name, not by whole path: the folder may be spelled
  // differently from the paths stored in earlier runs (a trailing slash,
  // "./", a symbolic link), and a pending job's document must never go.
  TW_ASSIGN_OR_RETURN(auto pending, st_->JobsInState(model::kStatePending));
  std::set<std::string> keep;
  for (const auto& job : pending) {
    if (!job.SpoolPath.empty()) keep.insert(baseName(job.SpoolPath));
    keep.insert(baseName(spoolPath(job.ID)));
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(spool_, ec);
  if (ec) return base::Fail(base::ErrnoError("open", spool_, ec.value()));
  std::vector<std::string> drop;
  for (const auto& entry : it) {
    std::error_code sec;
    auto st = entry.symlink_status(sec);
    if (sec || !std::filesystem::is_regular_file(st)) continue;  // folders and others stay
    std::string name = entry.path().filename().string();
    if (!keep.contains(name)) drop.push_back(entry.path().string());
  }
  for (const auto& path : drop) ::unlink(path.c_str());
  return base::Ok();
}

base::Status Queue::Purge(base::Time now) {
  for (;;) {
    auto purged = spare([&] { return st_->PurgeJobsBefore(now - kKeepJobs, kCleanBatch); });
    if (!purged) return base::Failf("queue: purge jobs: {}", purged.error());
    // A row that goes takes its document along; the sweep runs only at start.
    for (int64_t id : *purged) ::unlink(spoolPath(id).c_str());
    if (static_cast<int64_t>(purged->size()) < kCleanBatch) break;
  }
  auto wiped = st_->WipeExpiredEnrollBlobs(now);
  if (!wiped) return base::Failf("queue: wipe enroll blobs: {}", wiped.error());
  return base::Ok();
}

}  // namespace tarnwick::queue
