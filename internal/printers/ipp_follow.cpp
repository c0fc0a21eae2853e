// Following a job at an IPP printer until it has ended there: what each
// answer means, and the loop of questions with its pauses.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/base/context.h"
#include "internal/printers/ipp_internal.h"

namespace tarnwick::printers {

FollowStep followStep(const PrinterJob& answer) {
  if (answer.Status >= 0x0400) {
    if (busyStatus(answer.Status)) return FollowStep::kAskLater;
    if (answer.Status == kStatusNotFound || answer.Status == kStatusGone)
      return FollowStep::kNotFound;
    // No such operation, or any other refusal of the question: the printer
    // cannot tell of its jobs, and it took the document.
    return FollowStep::kDone;
  }
  switch (answer.State) {
    case kJobPending:
    case kJobHeld:
    case kJobProcessing:
    case kJobStopped:
      return FollowStep::kWait;
    case kJobCanceled:
    case kJobAborted:
      return FollowStep::kEnded;
    default:  // completed, or no state to tell
      return FollowStep::kDone;
  }
}

bool restartedSince(base::Time sentAt, base::Time now, std::optional<int64_t> upTime) {
  if (base::IsZero(sentAt) || !upTime || *upTime < 0) return false;
  const base::Time started = now - std::chrono::seconds(*upTime);
  return started > sentAt + std::chrono::seconds(2);
}

std::string jobStateName(int32_t state) {
  switch (state) {
    case kJobPending:
      return "pending";
    case kJobHeld:
      return "pending-held";
    case kJobProcessing:
      return "processing";
    case kJobStopped:
      return "processing-stopped";
    case kJobCanceled:
      return "canceled";
    case kJobAborted:
      return "aborted";
    case kJobCompleted:
      return "completed";
    default:
      return std::to_string(state);
  }
}

std::string printerReasons(const PrinterJob& answer) {
  std::string out;
  for (const auto& r : answer.Reasons) {
    if (r.empty() || r == "none") continue;
    if (!out.empty()) out += ", ";
    out += r;
  }
  if (out.empty()) out = jobStateName(answer.State);
  if (!answer.Message.empty()) out += " (" + std::string(cutUTF8(answer.Message, 255)) + ")";
  return out;
}

base::Result<Resumed> IPPClient::Follow(const base::Context& ctx, const std::string& uri,
                                        const KeptJob& kept, bool firstOnly) {
  // An id IPP cannot carry was never a printer's job-id.
  if (kept.ID <= 0 || kept.ID > INT32_MAX) return Resumed::kSendAgain;
  using steady = std::chrono::steady_clock;
  auto lastAnswer = steady::now();
  const base::Duration first = std::max<base::Duration>(limits_.followFirst, base::Duration(1));
  base::Duration pause = first;
  std::string shown;
  for (bool asked = false;; asked = true) {
    if (asked) {
      if (auto slept = base::Sleep(ctx, pause); !slept) return base::Fail(slept.error());
    }
    auto answer = AskJob(ctx, uri, kept.ID);
    if (!answer) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (firstOnly && !asked) return base::Fail(answer.error());
      const auto silent = steady::now() - lastAnswer;
      if (silent >= limits_.followSilence)
        return base::Fail(base::WrapErrors(
            fmt::format("ipp {}: no answer about job {} for {}; it may have printed: {}", uri,
                        kept.ID, base::FormatDuration(limits_.followSilence),
                        answer.error().Text()),
            {ErrEndedAtPrinter}));
      pause = limits_.followRetry;
      continue;
    }
    lastAnswer = steady::now();
    switch (followStep(*answer)) {
      case FollowStep::kDone:
        return Resumed::kPrinted;
      case FollowStep::kEnded:
        return base::Fail(
            base::WrapErrors(fmt::format("ipp {}: the printer {} job {}: {}", uri,
                                         answer->State == kJobCanceled ? "cancelled" : "aborted",
                                         kept.ID, printerReasons(*answer)),
                             {ErrEndedAtPrinter}));
      case FollowStep::kNotFound: {
        auto up = UpTime(ctx, uri);
        if (!up) {
          if (ctx.Done()) return base::Fail(ctx.Err());
          if (firstOnly && !asked) return base::Fail(up.error());
          pause = limits_.followRetry;
          continue;
        }
        // Gone from a printer that has been up all along: it printed the
        // job and purged it. Gone with a restart: it never will.
        return restartedSince(kept.SentAt, base::Now(), *up) ? Resumed::kSendAgain
                                                             : Resumed::kPrinted;
      }
      case FollowStep::kAskLater:
        if (firstOnly && !asked) return base::Fail(statusError(uri, answer->Status, ""));
        pause = std::min<base::Duration>(std::max(pause, first) * 2, limits_.followMax);
        continue;
      case FollowStep::kWait:
        if (std::string reasons = printerReasons(*answer); reasons != shown) {
          shown = reasons;
          if (kept.Waiting) kept.Waiting(shown);
        }
        if (pause >= limits_.followRetry) pause = first;
        if (asked) pause = std::min<base::Duration>(pause * 2, limits_.followMax);
        continue;
    }
  }
}

}  // namespace tarnwick::printers
