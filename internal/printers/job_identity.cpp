// Which of a printer's jobs is ours: see job_identity.h.
#include "internal/printers/job_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/printers/ipp_transport.h"

namespace tarnwick::printers {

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

std::vector<ListedJob> listedJobs(const ippwire::Message& answer) {
  std::vector<ListedJob> out;
  for (const ippwire::Group& g : answer.Groups) {
    if (g.Tag != ippwire::kJobAttributes) continue;
    ippwire::Message one;
    one.Groups.push_back(g);
    ListedJob j;
    j.ID = intValue(one, ippwire::kJobAttributes, "job-id");
    j.Name = firstText(one, "job-name");
    j.Created = firstInt(one, "time-at-creation");
    j.State = intValue(one, ippwire::kJobAttributes, "job-state");
    j.User = firstText(one, "job-originating-user-name");
    if (j.ID > 0) out.push_back(std::move(j));
  }
  return out;
}

std::optional<int64_t> unansweredJob(const std::vector<ListedJob>& jobs, std::string_view sentName,
                                     const UpWindow& window) {
  const std::string_view sent = base::TrimSpace(sentName);
  std::optional<int64_t> best;
  std::optional<int64_t> bestCreated;
  for (const ListedJob& j : jobs) {
    const std::string_view got = base::TrimSpace(j.Name);
    if (sent.empty() || got.empty() || !sameJobName(sent, got)) continue;
    if (!j.Created || *j.Created < window.From || (window.To && *j.Created > *window.To)) continue;
    if (!best || *j.Created < *bestCreated || (*j.Created == *bestCreated && j.ID < *best)) {
      best = j.ID;
      bestCreated = j.Created;
    }
  }
  return best;
}

std::optional<UpWindow> upWindowOfSend(const JobMark& mark, std::optional<int64_t> tookMs,
                                       int64_t upNow, const HostClock& host, int64_t wallNow) {
  std::optional<int64_t> sinceMs;
  int64_t slackMs = 0;
  if (!mark.HostBoot.empty() && mark.HostBoot == host.BootID && mark.HostSinceMs &&
      host.SinceBootMs && *host.SinceBootMs >= *mark.HostSinceMs) {
    sinceMs = *host.SinceBootMs - *mark.HostSinceMs;
  } else if (mark.WallAt && wallNow >= *mark.WallAt) {
    // Another boot of this machine (or no boot id): the wall clock, which
    // may have stepped; its margin is wider.
    sinceMs = (wallNow - *mark.WallAt) * 1000;
    slackMs = 60'000;
  }
  if (!sinceMs) return std::nullopt;
  // Whole-second up-times and the questions' time, and clocks that run at
  // slightly different rates: the window opens early and closes late
  // rather than miss the job.
  const int64_t marginMs = 2000 + slackMs + *sinceMs / 200;
  UpWindow w;
  w.From = upNow - (*sinceMs + marginMs + 999) / 1000;
  w.BootedSince = upNow * 1000 + marginMs < *sinceMs;
  if (tookMs) w.To = upNow - (*sinceMs - *tookMs - marginMs) / 1000;
  return w;
}

std::optional<int64_t> unnamedJob(const std::vector<ListedJob>& jobs, std::string_view sentName,
                                  std::optional<int64_t> madeFrom) {
  std::optional<int64_t> found;
  for (const ListedJob& j : jobs) {
    if (j.State < kJobPending || j.State > kJobStopped) continue;
    if (!j.Name.empty() && !sameJobName(sentName, j.Name)) continue;
    if (!j.User.empty() && j.User != kUser) continue;
    if (madeFrom && j.Created && *j.Created < *madeFrom) continue;
    if (!found || j.ID > *found) found = j.ID;
  }
  return found;
}

}  // namespace tarnwick::printers
