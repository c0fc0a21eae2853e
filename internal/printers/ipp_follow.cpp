// Following a job at an IPP printer until it has ended there: what each
// answer means, and the loop of questions with its pauses.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/job_identity.h"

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

namespace {
constexpr int64_t kMarkLimit = int64_t(1) << 50;
}  // namespace

HostClock hostClock() {
  static const std::string bootID = [] {
    std::string id;
    if (const char* env = std::getenv("TARNWICK_BOOT_ID"); env && *env) {
      id = env;
    } else if (std::ifstream in("/proc/sys/kernel/random/boot_id"); in) {
      std::getline(in, id);
    }
    // Kept in the mark's text: nothing there but what a boot id holds.
    std::erase_if(
        id, [](char c) { return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-'); });
    return id.substr(0, 64);
  }();
  HostClock out{bootID, std::nullopt};
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
    out.SinceBootMs = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  return out;
}

std::string JobMark::Text() const {
  std::string out;
  auto add = [&](std::string_view key, const std::string& value) {
    if (!out.empty()) out += ';';
    out += key;
    out += '=';
    out += value;
  };
  auto num = [&](std::string_view key, const std::optional<int64_t>& v) {
    if (v) add(key, std::to_string(*v));
  };
  num("up", UpAtSend);
  num("created", Created);
  num("ptime", PrinterTime);
  num("pboot", PrinterBoot);
  if (!HostBoot.empty()) add("host", HostBoot);
  num("since", HostSinceMs);
  num("at", WallAt);
  if (Whole) add("whole", "1");
  if (!UUID.empty()) add("uuid", UUID);
  return out;
}

JobMark JobMark::Parse(std::string_view text) {
  JobMark m;
  auto number = [](std::string_view v) -> std::optional<int64_t> {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    // No clock of ours or a printer's comes near; the rule multiplies them.
    if (n > kMarkLimit || n < -kMarkLimit) return std::nullopt;
    return n;
  };
  while (!text.empty()) {
    if (text.starts_with("uuid=")) {
      m.UUID = std::string(text.substr(5));
      break;
    }
    const size_t semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
      if (key == "up") m.UpAtSend = number(value);
      if (key == "created") m.Created = number(value);
      if (key == "ptime") m.PrinterTime = number(value);
      if (key == "pboot") m.PrinterBoot = number(value);
      if (key == "host") m.HostBoot = std::string(value);
      if (key == "since") m.HostSinceMs = number(value);
      if (key == "at") m.WallAt = number(value);
      if (key == "whole") m.Whole = value == "1";
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return m;
}

namespace {

// A printer-current-time before this is a clock never set.
constexpr int64_t kClockSet = 1577836800;  // 2020-01-01

// The margin of whole-second clocks and of the time the questions take,
// and of two clocks that run at slightly different rates.
int64_t marginMs(int64_t spanMs) { return 2000 + std::abs(spanMs) / 200; }

// How far a printer's clock may be from ours and still be taken for one
// that runs with ours: a clock set by hand drifts by minutes, while local
// time is off by an hour or more, and a clock that starts again at each
// boot by far more.
constexpr int64_t kClockNearMs = 5 * 60 * 1000;

// The step of our wall clock that a send time of the previous version's
// rows is given room for (a correction by the time service).
constexpr int64_t kWallStepMs = 5000;

}  // namespace

bool printedWhole(const PrinterJob& a, int64_t copies) {
  if (a.Impressions && *a.Impressions > 0 && a.ImpressionsDone &&
      *a.ImpressionsDone >= *a.Impressions * std::max<int64_t>(copies, 1))
    return true;
  return a.Sheets && *a.Sheets > 0 && a.SheetsDone && *a.SheetsDone >= *a.Sheets;
}

Restart restartSince(const JobMark& mark, const ClocksNow& now) {
  if (!now.UpTime || *now.UpTime < 0) return Restart::kUnknown;
  // An up-time that fell is a boot since, whatever any clock says: a clock
  // that starts again at each boot, or that stepped, cannot hide it.
  if (mark.UpAtSend && *now.UpTime < *mark.UpAtSend) return Restart::kYes;
  const int64_t upNowMs = *now.UpTime * 1000;
  // The time since the send by this machine's clock, which never steps.
  std::optional<int64_t> sinceMs;
  bool sinceTheMark = false;
  if (!mark.HostBoot.empty() && mark.HostBoot == now.Host.BootID && mark.HostSinceMs &&
      now.Host.SinceBootMs && *now.Host.SinceBootMs >= *mark.HostSinceMs) {
    sinceMs = *now.Host.SinceBootMs - *mark.HostSinceMs;
    sinceTheMark = true;
  } else if (now.SinceSend) {
    sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(*now.SinceSend).count();
  }
  if (sinceMs) {
    // Up all along, the printer's up-time has grown by the time since the
    // mark was taken; the steady time counts from before the printer told
    // its up-time, so it is held against the time alone.
    const int64_t upAllAlongMs =
        sinceTheMark && mark.UpAtSend ? *mark.UpAtSend * 1000 + *sinceMs : *sinceMs;
    return upNowMs + marginMs(*sinceMs) < upAllAlongMs ? Restart::kYes : Restart::kNo;
  }
  if (mark.WallAt) {
    // The printer's own clock, only where it ran with ours: near our wall
    // clock at the send (not local time, not a clock that starts again at
    // each boot, not one never set) and over a span near ours since. Then a
    // restart is a boot later than the send: an up-time below the time its
    // clock says has passed.
    if (!mark.PrinterTime || !now.PrinterTime || !now.Wall) return Restart::kUnknown;
    const int64_t printerSpanMs = (*now.PrinterTime - *mark.PrinterTime) * 1000;
    const int64_t wallSpanMs = (*now.Wall - *mark.WallAt) * 1000;
    const bool withOurs = *mark.PrinterTime >= kClockSet &&
                          std::abs(*mark.PrinterTime - *mark.WallAt) * 1000 <= kClockNearMs;
    if (!withOurs || std::abs(printerSpanMs - wallSpanMs) > marginMs(wallSpanMs) + 3000)
      return Restart::kUnknown;
    return upNowMs + marginMs(printerSpanMs) < printerSpanMs ? Restart::kYes : Restart::kNo;
  }
  // A mark of the previous version keeps none of these clocks: the send's
  // time by our wall clock (the row's), against the printer's up-time, with
  // room for a step of that clock since. Up all along, the up-time has
  // grown by the time passed; a boot before the send leaves an up-time
  // longer than that time.
  if (!now.SentAt || !now.Wall || *now.Wall < *now.SentAt) return Restart::kUnknown;
  const int64_t wallSpanMs = (*now.Wall - *now.SentAt) * 1000;
  const int64_t slackMs = marginMs(wallSpanMs) + kWallStepMs;
  if (upNowMs + slackMs < mark.UpAtSend.value_or(0) * 1000 + wallSpanMs) return Restart::kYes;
  if (upNowMs >= wallSpanMs + slackMs) return Restart::kNo;
  return Restart::kUnknown;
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

std::string HoldingReasons(const std::vector<std::string>& reasons) {
  std::vector<std::string_view> found;
  for (std::string_view kw : reasons) {
    for (std::string_view end : {"-error", "-warning", "-report"}) {
      if (kw.ends_with(end)) {
        kw.remove_suffix(end.size());
        break;
      }
    }
    if (holds(kw) && std::find(found.begin(), found.end(), kw) == found.end()) found.push_back(kw);
  }
  std::string out;
  for (std::string_view f : found) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

std::string holdingReasons(const PrinterJob& answer, const std::vector<std::string>& printer) {
  std::vector<std::string> both = answer.Reasons;
  both.insert(both.end(), printer.begin(), printer.end());
  std::string out = HoldingReasons(both);
  if (out.empty() && answer.State == kJobHeld) out = "job-held";
  if (out.empty() && answer.State == kJobStopped) out = "printer-stopped";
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
  JobMark mark = JobMark::Parse(kept.Mark);
  const bool cutSend = sendingMark(kept.Mark);
  const std::string sentName = jobName(kept.Title);
  const base::Duration first = std::max<base::Duration>(limits_.followFirst, base::Duration(1));
  base::Duration pause = first;
  std::string shown;
  // The last answer about our job said it had printed all of it: a restart
  // before the printer said completed lost nothing. Kept in the mark, so
  // that a start after a power cut that took the printer too knows it.
  bool& whole = mark.Whole;
  auto silence = [&](const base::Error& err) {
    return base::WrapErrors(
        fmt::format("ipp {}: no answer about job {} for {}; it may have printed: {}", uri, kept.ID,
                    base::FormatDuration(limits_.followSilence), err.Text()),
        {ErrEndedAtPrinter});
  };
  // A document cut as it went out (a stop, a crash) is no whole job: the
  // printer's job is cancelled first, so that it never prints the part it
  // has as the whole, and then followed to its end. One past cancelling
  // (printing the part) is followed all the same.
  bool cancelTook = false;
  auto cancelCut = [&] {
    KeptJob ours = kept;
    ours.CancelTook = [&] {
      cancelTook = true;
      if (kept.CancelTook) kept.CancelTook();
    };
    (void)Cancel(ctx, uri, ours);
  };
  const auto cutFollowed = steady::now();
  bool toldHeld = false;
  if (cutSend) cancelCut();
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
      // A printer that cannot be reached at all (off, restarting) is the
      // caller's to wait for, as for any printer that is away: asked at its
      // pace, its return is noticed in seconds rather than at the next
      // retry, and the job is followed there again (Resume) first.
      if (Unreachable(answer.error())) return base::Fail(answer.error());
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
        // Completed with only part of the document: a printer that took
        // the cut for the end printed that part as if it were the whole.
        if (cutSend)
          return base::Fail(base::WrapErrors(
              fmt::format("ipp {}: the printer completed job {} with only part of its "
                          "document; it printed in part",
                          uri, kept.ID),
              {ErrEndedAtPrinter}));
        return Resumed::kPrinted;
      case FollowStep::kEnded:
        // A document cut as it went out, which the printer ended having
        // printed none of it: nothing of it is on paper.
        if (cutSend && answer->ImpressionsDone && *answer->ImpressionsDone == 0 &&
            (!answer->SheetsDone || *answer->SheetsDone == 0))
          return Resumed::kSendAgain;
        if (cutSend)
          return base::Fail(base::WrapErrors(
              fmt::format("ipp {}: the printer {} job {}, whose document was cut as it went out; "
                          "it may have printed in part: {}",
                          uri, answer->State == kJobCanceled ? "cancelled" : "aborted", kept.ID,
                          printerReasons(*answer)),
              {ErrEndedAtPrinter}));
        return base::Fail(
            base::WrapErrors(fmt::format("ipp {}: the printer {} job {}: {}", uri,
                                         answer->State == kJobCanceled ? "cancelled" : "aborted",
                                         kept.ID, printerReasons(*answer)),
                             {ErrEndedAtPrinter}));
      case FollowStep::kNotFound: {
        ClocksNow now;
        // Taken before the question: the time since counts no more than the
        // printer's up-time has grown.
        now.Host = hostClock();
        now.Wall = base::ToUnix(base::Now());
        if (!base::IsZero(kept.SentAt)) now.SentAt = base::ToUnix(kept.SentAt);
        if (kept.SentSteady)
          now.SinceSend =
              std::chrono::duration_cast<base::Duration>(steady::now() - *kept.SentSteady);
        auto clock = Clock(ctx, uri);
        now.UpTime = answer->UpTime;
        if (clock) {
          if (!now.UpTime) now.UpTime = clock->UpTime;
          // Its clock as of the up-time we hold, so that its boot is the
          // one its own answer gives.
          if (clock->UpTime && clock->Time && now.UpTime)
            now.PrinterTime = *clock->Time - *clock->UpTime + *now.UpTime;
        } else if (!now.UpTime) {
          if (ctx.Done()) return base::Fail(ctx.Err());
          if (firstOnly && !asked) return base::Fail(clock.error());
          pause = limits_.followRetry;
          continue;
        }
        // Gone from a printer that has been up all along: it printed the
        // job and purged it. Gone with a restart: it never will. Gone with
        // no telling which: neither said, the owner looks.
        if (whole) return Resumed::kPrinted;
        const Restart restart = restartSince(mark, now);
        // A document cut as it went out never printed whole: gone from a
        // printer up all along (or no telling), it may have printed in part.
        if (cutSend && restart != Restart::kYes)
          return base::Fail(base::WrapErrors(
              fmt::format("ipp {}: the printer no longer knows job {}, whose document was cut "
                          "as it went out; it may have printed in part",
                          uri, kept.ID),
              {ErrEndedAtPrinter}));
        switch (restart) {
          case Restart::kNo:
            return Resumed::kPrinted;
          case Restart::kYes:
            return Resumed::kSendAgain;
          case Restart::kUnknown:
            return base::Fail(base::WrapErrors(
                fmt::format("ipp {}: the printer no longer knows job {} and could not tell "
                            "whether it printed it; print it again if it is missing",
                            uri, kept.ID),
                {ErrEndedAtPrinter}));
        }
        return Resumed::kSendAgain;
      }
      case FollowStep::kAskLater:
        if (firstOnly && !asked) return base::Fail(statusError(uri, answer->Status, ""));
        pause = std::min<base::Duration>(std::max(pause, first) * 2, limits_.followMax);
        continue;
      case FollowStep::kWait: {
        // A cut job the printer still holds after its cancel waits for an
        // end of its upload that may never come: a printer that never heard
        // the cut keeps it as still receiving. The wait is bounded; one the
        // printer has not begun printing, whose cancel it took, then goes
        // again whole, and any other may have printed in part.
        if (cutSend) {
          const std::string state = jobStateName(answer->State);
          if (!toldHeld) {
            toldHeld = true;
            if (kept.CutHeld) kept.CutHeld(state, limits_.cutSettle);
          }
          if (steady::now() - cutFollowed >= limits_.cutSettle) {
            const bool begun = answer->State == kJobProcessing || answer->State == kJobStopped ||
                               answer->ImpressionsDone.value_or(0) > 0 ||
                               answer->SheetsDone.value_or(0) > 0;
            if (!begun && !cancelTook) cancelCut();
            if (!begun && cancelTook) return Resumed::kSendAgain;
            return base::Fail(base::WrapErrors(
                begun ? fmt::format("ipp {}: the printer still holds job {} ({}) {} after the "
                                    "cancel of its document cut as it went out; it may have "
                                    "printed in part",
                                    uri, kept.ID, state, base::FormatDuration(limits_.cutSettle))
                      : fmt::format("ipp {}: the printer did not take the cancel of job {}, whose "
                                    "document was cut as it went out, and still holds it ({}); "
                                    "it may print in part",
                                    uri, kept.ID, state),
                {ErrEndedAtPrinter}));
          }
        }
        if (const bool all = printedWhole(*answer, kept.Copies); all != whole) {
          whole = all;
          if (kept.Marked) kept.Marked(cutSend ? sendingMarkText(mark) : mark.Text());
        }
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
