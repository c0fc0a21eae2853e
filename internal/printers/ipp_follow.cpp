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

// A name as its letters are compared: the sent one as a pattern, the
// printer's as what it kept.
enum class NameKind : uint8_t {
  kLetter,  // an ASCII letter (lower case) or digit, kept as it is
  kLatin,   // a Latin letter outside ASCII: the printer may keep it, replace
            // it by '?' or by an ASCII letter or two, or drop it
  kOther,   // any other letter outside ASCII, or a '?': kept, replaced by
            // '?'s, or dropped
  kCut,     // in the printer's name only: "..." or U+2026, a cut of any length
            // (or its end inside a letter)
};
struct NameUnit {
  NameKind kind;
  char c = 0;  // kLetter: the letter; in the printer's name '?' stands for any letter kept
};

std::vector<NameUnit> nameUnits(std::string_view name, bool printers) {
  std::vector<NameUnit> out;
  while (!name.empty()) {
    const base::Rune r = base::DecodeRune(name);
    name.remove_prefix(std::max<size_t>(r.len, 1));
    if (r.r < 0x80) {
      const char c = static_cast<char>(r.r);
      if (std::isalnum(static_cast<unsigned char>(c))) {
        out.push_back({NameKind::kLetter, static_cast<char>(std::tolower(c))});
      } else if (c == '?') {
        out.push_back(printers ? NameUnit{NameKind::kLetter, '?'} : NameUnit{NameKind::kOther});
      } else if (c == '.' && printers && name.starts_with("..")) {
        name.remove_prefix(name.find_first_not_of('.') == std::string_view::npos
                               ? name.size()
                               : name.find_first_not_of('.'));
        out.push_back({NameKind::kCut});
      }
      // Spaces and other punctuation: a printer may change or drop them.
      continue;
    }
    if (printers) {
      // A name that ends inside a letter was cut at a byte limit.
      const bool brokenEnd =
          r.r == 0xFFFD && r.len == 1 && std::all_of(name.begin(), name.end(), [](char b) {
            return (static_cast<unsigned char>(b) & 0xC0) == 0x80;
          });
      out.push_back(r.r == 0x2026 || brokenEnd ? NameUnit{NameKind::kCut}
                                               : NameUnit{NameKind::kLetter, '?'});
      if (brokenEnd) break;
      continue;
    }
    if (base::IsSpaceRune(r.r)) continue;
    const bool latin = (r.r >= 0xC0 && r.r <= 0x24F) || (r.r >= 0x1E00 && r.r <= 0x1EFF);
    out.push_back({latin ? NameKind::kLatin : NameKind::kOther});
  }
  return out;
}

}  // namespace

bool sameJobName(std::string_view sent, std::string_view got) {
  // No more than a job-name's 255 bytes is sent (jobName), which also keeps
  // the table below small.
  const std::vector<NameUnit> want = nameUnits(cutUTF8(sent, 255), false),
                              have = nameUnits(got, true);
  // A letter outside ASCII comes to at most this many of the printer's
  // (its UTF-8 bytes each as '?', or a spelling in ASCII).
  constexpr size_t kWidest = 4;
  // More of the printer's letters than ours could give: plainly another
  // name (and the match below stays small for any name a printer sends).
  const size_t letters = static_cast<size_t>(std::count_if(
      have.begin(), have.end(), [](const NameUnit& u) { return u.kind != NameKind::kCut; }));
  if (letters > kWidest * want.size() || have.size() > 2 * kWidest * want.size() + 8) return false;
  // A name of ours without a letter tells nothing apart.
  if (want.empty()) return true;
  // A prefix alone is not our name: another client's "Invoice" is not our
  // "Invoice INV/2026/0001", nor "r", "-" or "..." our "report.pdf". A
  // printer keeps a few letters at the least, and of its name's end cut
  // without a mark it keeps the most: the longer part of ours, all of a
  // short one, or a long run as a printer that cuts at its limit keeps.
  constexpr size_t kFewest = 4, kShort = 8, kLongRun = 20;
  if (letters < std::min(kFewest, want.size())) return false;
  // told[j][i]: the most of want[i..] that have[j..] can stand for (its
  // letters kept, replaced, dropped or within a cut); -1 when have[j..]
  // cannot come of it. best[j][i]: the most of told[j][i..].
  const size_t w = want.size() + 1, h = have.size();
  std::vector<int16_t> told((h + 1) * w, -1), best((h + 1) * w, -1);
  auto at = [w](std::vector<int16_t>& t, size_t j, size_t i) -> int16_t& { return t[j * w + i]; };
  for (size_t j = h + 1; j-- > 0;) {
    for (size_t i = w; i-- > 0;) {
      int16_t& t = at(told, j, i);
      if (j == h) {
        // The printer's name ends here; a letter it dropped may come last.
        size_t k = i;
        while (k < want.size() && want[k].kind != NameKind::kLetter) k++;
        t = static_cast<int16_t>(k);
      } else if (have[j].kind == NameKind::kCut) {
        t = at(best, j + 1, i);
      } else if (i < want.size() && want[i].kind == NameKind::kLetter) {
        if (have[j].c == want[i].c) t = at(told, j + 1, i + 1);
      } else if (i < want.size()) {
        for (size_t n = 0; n <= kWidest && j + n <= h; n++) {
          if (n > 0) {
            const NameUnit& last = have[j + n - 1];
            if (last.kind == NameKind::kCut) break;
            if (want[i].kind == NameKind::kOther && last.c != '?') break;
          }
          t = std::max(t, at(told, j + n, i + 1));
        }
      }
      at(best, j, i) = std::max(t, i + 1 < w ? at(best, j, i + 1) : int16_t{-1});
    }
  }
  if (at(told, 0, 0) < 0) return false;
  const size_t kept = static_cast<size_t>(at(told, 0, 0));
  return kept == want.size() || (want.size() > kShort && 2 * kept > want.size()) ||
         kept >= kLongRun;
}

bool ourJob(const JobMark& mark, std::string_view sentName, const PrinterJob& answer) {
  if (!mark.UUID.empty() && !answer.UUID.empty()) return mark.UUID == answer.UUID;
  // A printer that restarted numbers its jobs afresh.
  if (restartedSince(mark.UpAtSend, answer.UpTime)) return false;
  if (mark.Created && answer.Created) return *mark.Created == *answer.Created;
  // A printer may keep a name otherwise than we sent it (sameJobName); a
  // job is another's where its name plainly differs, or is only a piece of
  // ours (a cancel must not take another client's job by a prefix).
  const std::string_view sent = base::TrimSpace(sentName), got = base::TrimSpace(answer.Name);
  return sent.empty() || got.empty() || sameJobName(sent, got);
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
  if (cutSend) (void)Cancel(ctx, uri, kept);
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
