// Following a job at an IPP printer until it has ended there: what each
// answer means, and the loop of questions with its pauses.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "internal/base/context.h"
#include "internal/base/text.h"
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

bool restartedSince(std::optional<int64_t> upAtSend, std::optional<int64_t> upNow,
                    std::optional<base::Duration> sinceSend) {
  if (!upNow || *upNow < 0) return false;
  if (upAtSend && *upAtSend >= 0 && *upNow < *upAtSend) return true;
  return sinceSend && std::chrono::seconds(*upNow) + std::chrono::seconds(2) < *sinceSend;
}

std::string JobMark::Text() const {
  std::string out;
  auto add = [&](std::string part) {
    if (!out.empty()) out += ';';
    out += part;
  };
  if (UpAtSend) add("up=" + std::to_string(*UpAtSend));
  if (Created) add("created=" + std::to_string(*Created));
  if (!UUID.empty()) add("uuid=" + UUID);
  return out;
}

JobMark JobMark::Parse(std::string_view text) {
  JobMark m;
  auto number = [](std::string_view v) -> std::optional<int64_t> {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  };
  while (!text.empty()) {
    if (text.starts_with("uuid=")) {
      m.UUID = std::string(text.substr(5));
      break;
    }
    const size_t semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    if (part.starts_with("up=")) m.UpAtSend = number(part.substr(3));
    if (part.starts_with("created=")) m.Created = number(part.substr(8));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return m;
}

bool ourJob(const JobMark& mark, std::string_view sentName, const PrinterJob& answer) {
  if (!mark.UUID.empty() && !answer.UUID.empty()) return mark.UUID == answer.UUID;
  // A printer may cut a long name, or the spaces around it; never one that
  // differs.
  const std::string_view sent = base::TrimSpace(sentName), got = base::TrimSpace(answer.Name);
  if (!sent.empty() && !got.empty() && !sent.starts_with(got)) return false;
  if (mark.Created && answer.Created) return *mark.Created == *answer.Created;
  return !restartedSince(mark.UpAtSend, answer.UpTime);
}

namespace {

bool holds(std::string_view kw) {
  static constexpr std::string_view kHolding[] = {
      "media-empty",         "media-needed",       "door-open",        "cover-open",
      "interlock-open",      "input-tray-missing", "output-area-full", "toner-empty",
      "marker-supply-empty", "marker-waste-full",  "paused",           "moving-to-paused",
      "printer-stopped",     "job-password-wait",  "job-held",         "job-hold-until-specified"};
  for (std::string_view h : kHolding)
    if (kw == h) return true;
  return kw.find("jam") != std::string_view::npos || kw.starts_with("job-held-");
}

}  // namespace

std::string holdingReasons(const PrinterJob& answer, const std::vector<std::string>& printer) {
  std::vector<std::string> found;
  auto look = [&](std::string_view kw) {
    for (std::string_view end : {"-error", "-warning", "-report"}) {
      if (kw.ends_with(end)) {
        kw.remove_suffix(end.size());
        break;
      }
    }
    if (holds(kw) && std::find(found.begin(), found.end(), kw) == found.end())
      found.emplace_back(kw);
  };
  for (const auto& r : answer.Reasons) look(r);
  for (const auto& r : printer) look(r);
  if (found.empty() && answer.State == kJobHeld) found.emplace_back("job-held");
  if (found.empty() && answer.State == kJobStopped) found.emplace_back("printer-stopped");
  std::string out;
  for (const auto& f : found) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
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
  if (kept.SilentSince) lastAnswer = std::min<base::MonoTime>(lastAnswer, *kept.SilentSince);
  const JobMark mark = JobMark::Parse(kept.Mark);
  const std::string sentName = jobName(kept.Title);
  const base::Duration first = std::max<base::Duration>(limits_.followFirst, base::Duration(1));
  base::Duration pause = first;
  std::string shown;
  auto silence = [&](const base::Error& err) {
    return base::WrapErrors(
        fmt::format("ipp {}: no answer about job {} for {}; it may have printed: {}", uri, kept.ID,
                    base::FormatDuration(limits_.followSilence), err.Text()),
        {ErrEndedAtPrinter});
  };
  for (bool asked = false;; asked = true) {
    if (asked) {
      if (auto slept = base::Sleep(ctx, pause); !slept) return base::Fail(slept.error());
    }
    auto answer = AskJob(ctx, uri, kept.ID);
    if (!answer) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      const bool tooLong = steady::now() - lastAnswer >= limits_.followSilence;
      if (tooLong) return base::Fail(silence(answer.error()));
      if (firstOnly && !asked) return base::Fail(answer.error());
      pause = limits_.followRetry;
      continue;
    }
    lastAnswer = steady::now();
    FollowStep step = followStep(*answer);
    // Another job under our old id tells that ours is gone from there.
    const bool stranger = answer->Status < 0x0400 && !ourJob(mark, sentName, *answer);
    if (stranger) step = FollowStep::kNotFound;
    switch (step) {
      case FollowStep::kDone:
        return Resumed::kPrinted;
      case FollowStep::kEnded:
        return base::Fail(
            base::WrapErrors(fmt::format("ipp {}: the printer {} job {}: {}", uri,
                                         answer->State == kJobCanceled ? "cancelled" : "aborted",
                                         kept.ID, printerReasons(*answer)),
                             {ErrEndedAtPrinter}));
      case FollowStep::kNotFound: {
        std::optional<int64_t> upNow = answer->UpTime;
        if (!upNow) {
          auto up = UpTime(ctx, uri);
          if (!up) {
            if (ctx.Done()) return base::Fail(ctx.Err());
            if (firstOnly && !asked) return base::Fail(up.error());
            pause = limits_.followRetry;
            continue;
          }
          upNow = *up;
        }
        std::optional<base::Duration> since;
        if (kept.SentSteady)
          since = std::chrono::duration_cast<base::Duration>(steady::now() - *kept.SentSteady);
        // Gone from a printer that has been up all along: it printed the
        // job and purged it. Gone with a restart: it never will.
        return restartedSince(mark.UpAtSend, upNow, since) ? Resumed::kSendAgain
                                                           : Resumed::kPrinted;
      }
      case FollowStep::kAskLater:
        if (firstOnly && !asked) return base::Fail(statusError(uri, answer->Status, ""));
        pause = std::min<base::Duration>(std::max(pause, first) * 2, limits_.followMax);
        continue;
      case FollowStep::kWait: {
        // A printer out of paper may say so only of itself; one that
        // cannot tell leaves the job's own reasons.
        std::vector<std::string> printer;
        if (auto r = PrinterReasons(ctx, uri)) printer = std::move(*r);
        if (std::string reasons = holdingReasons(*answer, printer); reasons != shown) {
          shown = reasons;
          if (kept.Waiting) kept.Waiting(shown);
        }
        if (pause >= limits_.followRetry) pause = first;
        if (asked) pause = std::min<base::Duration>(pause * 2, limits_.followMax);
        continue;
      }
    }
  }
}

}  // namespace tarnwick::printers
