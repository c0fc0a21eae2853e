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
  kLetter,  // an ASCII letter (lower case) or digit, kept as it is; in the
            // printer's name also a '?' or a letter outside ASCII
  kLatin,   // a Latin letter outside ASCII: the printer may keep it, replace
            // it by '?' or by an ASCII letter or two, or drop it
  kOther,   // any other letter outside ASCII, or a '?': kept, replaced by
            // '?'s, or dropped
  kCut,     // in the printer's name only: "..." or U+2026, a cut of any length
            // (or its end inside a letter)
};
struct NameUnit {
  NameKind kind;
  char c = 0;         // kLetter: the ASCII letter, or '?'
  char32_t r = 0;     // a letter outside ASCII, as it is
  uint8_t bytes = 1;  // of its UTF-8 form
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
      if (r.r == 0x2026 || brokenEnd) {
        out.push_back({NameKind::kCut});
      } else if (!base::IsSpaceRune(r.r)) {
        out.push_back({NameKind::kLetter, 0, r.r});
      }
      if (brokenEnd) break;
      continue;
    }
    if (base::IsSpaceRune(r.r)) continue;
    const bool latin = (r.r >= 0xC0 && r.r <= 0x24F) || (r.r >= 0x1E00 && r.r <= 0x1EFF);
    out.push_back({latin ? NameKind::kLatin : NameKind::kOther, 0, r.r,
                   static_cast<uint8_t>(std::max<size_t>(r.len, 1))});
  }
  return out;
}

// How a printer kept the letters outside Latin of a name, the same for all
// of them: dropped, each as itself or one '?', or each UTF-8 byte as a '?'.
enum class OtherAs : uint8_t { kDropped, kLetter, kBytes };

// The runs of a name between its spaces, each as the number of its letters
// (letters) or of their bytes; cut: got ended in a cut mark, the last run
// may be short.
struct Words {
  std::vector<size_t> letters, bytes;
  bool cut = false;
};

// Our name's words when all its letters are outside Latin (Arabic,
// Cyrillic, Chinese...); nullopt when any is not.
std::optional<Words> otherWords(std::string_view name) {
  Words w;
  bool inWord = false;
  while (!name.empty()) {
    const base::Rune r = base::DecodeRune(name);
    name.remove_prefix(std::max<size_t>(r.len, 1));
    if (base::IsSpaceRune(r.r)) {
      inWord = false;
      continue;
    }
    const bool latin = (r.r >= 0xC0 && r.r <= 0x24F) || (r.r >= 0x1E00 && r.r <= 0x1EFF);
    if (r.r < 0x80 || latin) return std::nullopt;
    if (!inWord) {
      w.letters.push_back(0);
      w.bytes.push_back(0);
      inWord = true;
    }
    w.letters.back()++;
    w.bytes.back() += std::max<size_t>(r.len, 1);
  }
  if (w.letters.empty()) return std::nullopt;
  return w;
}

// The runs of '?' of a printer's name that holds nothing else but spaces
// (and a cut mark at its end); nullopt when it holds anything else.
std::optional<std::vector<size_t>> questionRuns(std::string_view got, bool& cut) {
  cut = false;
  std::vector<size_t> runs;
  bool inRun = false;
  while (!got.empty()) {
    if (got.starts_with("...") || got.starts_with("\u2026")) {
      const std::string_view rest =
          got.substr(got.find_first_not_of(".\u2026") == std::string_view::npos
                         ? got.size()
                         : got.find_first_not_of(".\u2026"));
      if (!base::TrimSpace(rest).empty()) return std::nullopt;
      cut = true;
      break;
    }
    const base::Rune r = base::DecodeRune(got);
    got.remove_prefix(std::max<size_t>(r.len, 1));
    if (base::IsSpaceRune(r.r)) {
      inRun = false;
      continue;
    }
    if (r.r != '?') return std::nullopt;
    if (!inRun) runs.push_back(0);
    inRun = true;
    runs.back()++;
  }
  return runs;
}

// A name of ours wholly outside Latin that the printer kept as '?'s only:
// its runs must stand where our words stood, each as many as the word's
// letters, or each as many as their bytes; a cut mark may end it early.
bool sameQuestionMarks(const Words& want, const std::vector<size_t>& runs, bool cut) {
  for (const auto* sizes : {&want.letters, &want.bytes}) {
    if (runs.size() > sizes->size() || (!cut && runs.size() != sizes->size())) continue;
    bool fits = true;
    for (size_t i = 0; i < runs.size() && fits; i++) {
      const bool last = i + 1 == runs.size();
      fits = runs[i] == (*sizes)[i] || (cut && last && runs[i] < (*sizes)[i]);
    }
    if (fits) return true;
  }
  return false;
}

// The most of want that have can stand for with the letters outside Latin
// kept as as says (the case of ASCII letters, spaces and punctuation
// aside, Latin letters replaced or dropped, cuts of any length); -1 when
// have cannot come of want.
int kept(const std::vector<NameUnit>& want, const std::vector<NameUnit>& have, OtherAs as) {
  // A Latin letter outside ASCII comes to at most this many of the
  // printer's (its UTF-8 bytes each as '?', or a spelling in ASCII).
  constexpr size_t kWidest = 4;
  // told[j][i]: the most of want[i..] that have[j..] can stand for; -1
  // when have[j..] cannot come of it. best[j][i]: the most of told[j][i..].
  const size_t w = want.size() + 1, h = have.size();
  std::vector<int16_t> told((h + 1) * w, -1), best((h + 1) * w, -1);
  auto at = [w](std::vector<int16_t>& t, size_t j, size_t i) -> int16_t& { return t[j * w + i]; };
  for (size_t j = h + 1; j-- > 0;) {
    for (size_t i = w; i-- > 0;) {
      int16_t& t = at(told, j, i);
      if (j == h) {
        // The printer's name ends here; a letter it dropped may come last.
        size_t k = i;
        while (k < want.size() && (want[k].kind == NameKind::kLatin ||
                                   (want[k].kind == NameKind::kOther && as == OtherAs::kDropped)))
          k++;
        t = static_cast<int16_t>(k);
      } else if (have[j].kind == NameKind::kCut) {
        t = at(best, j + 1, i);
      } else if (i < want.size() && want[i].kind == NameKind::kLetter) {
        if (have[j].c != 0 && have[j].c == want[i].c) t = at(told, j + 1, i + 1);
      } else if (i < want.size() && want[i].kind == NameKind::kOther) {
        const size_t n = as == OtherAs::kDropped ? 0 : as == OtherAs::kLetter ? 1 : want[i].bytes;
        bool fits = j + n <= h;
        for (size_t k = 0; k < n && fits; k++) {
          const NameUnit& u = have[j + k];
          // Kept as itself it is that very letter, not any other.
          fits = u.kind == NameKind::kLetter &&
                 (u.c == '?' || (as == OtherAs::kLetter && u.r != 0 && u.r == want[i].r));
        }
        if (fits) t = at(told, j + n, i + 1);
      } else if (i < want.size()) {
        for (size_t n = 0; n <= kWidest && j + n <= h; n++) {
          if (n > 0) {
            const NameUnit& last = have[j + n - 1];
            if (last.kind == NameKind::kCut) break;
          }
          t = std::max(t, at(told, j + n, i + 1));
        }
      }
      at(best, j, i) = std::max(t, i + 1 < w ? at(best, j, i + 1) : int16_t{-1});
    }
  }
  return at(told, 0, 0);
}

}  // namespace

bool sameJobName(std::string_view sent, std::string_view got) {
  // No more than a job-name's 255 bytes is sent (jobName), which also keeps
  // the table below small.
  sent = cutUTF8(sent, 255);
  const std::vector<NameUnit> want = nameUnits(sent, false), have = nameUnits(got, true);
  // More of the printer's letters than ours could give: plainly another
  // name (and the match below stays small for any name a printer sends).
  constexpr size_t kWidest = 4;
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
  // A name wholly outside Latin kept as '?'s: its words tell what little
  // they can, where they stood and as long as they were.
  if (const auto words = otherWords(sent)) {
    bool cut = false;
    if (const auto runs = questionRuns(got, cut)) return sameQuestionMarks(*words, *runs, cut);
  }
  int most = -1;
  for (const OtherAs as : {OtherAs::kLetter, OtherAs::kBytes, OtherAs::kDropped}) {
    most = std::max(most, kept(want, have, as));
    if (static_cast<size_t>(std::max(most, 0)) == want.size()) break;
  }
  if (most < 0) return false;
  const size_t k = static_cast<size_t>(most);
  return k == want.size() || (want.size() > kShort && 2 * k > want.size()) || k >= kLongRun;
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

namespace {

// Whether a listed job can be one our send made, leaving its time aside:
// it names a user, ours, and a name, one that can be ours, and no other
// row of ours holds or had it. A printer that keeps a job's user or name
// to itself tells nothing, and such a job is never taken for ours.
bool mayBeOurs(const ListedJob& j, const OurSend& send) {
  if (send.User.empty() || j.User != send.User) return false;
  const std::string_view sent = base::TrimSpace(send.Name), got = base::TrimSpace(j.Name);
  if (sent.empty() || got.empty() || !sameJobName(sent, got)) return false;
  return std::ranges::find(send.Others, j.ID) == send.Others.end();
}

int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -ceilDiv(-a, b); }

}  // namespace

std::optional<int64_t> unansweredJob(const std::vector<ListedJob>& jobs, const OurSend& send,
                                     const UpWindow& window) {
  std::optional<int64_t> found;
  for (const ListedJob& j : jobs) {
    if (!mayBeOurs(j, send)) continue;
    if (!j.Created || *j.Created < window.From || (window.To && *j.Created > *window.To)) continue;
    // Two that fit: either may be ours, and a guess could follow another's
    // job to its end. None is taken; the send may have printed.
    if (found) return std::nullopt;
    found = j.ID;
  }
  return found;
}

std::optional<UpWindow> upWindowOfSend(const JobMark& mark, std::optional<int64_t> tookMs,
                                       int64_t upNow, const HostClock& host, int64_t wallNow) {
  std::optional<int64_t> sinceMs;
  // The resolution of the clock the time since is read on: the boot clock
  // counts milliseconds, the wall clock of the mark whole seconds.
  int64_t resolutionMs = 0;
  // How far a restart of the printer may hide in the clocks' margins: the
  // wall clock may have stepped.
  int64_t bootSlackMs = 0;
  if (!mark.HostBoot.empty() && mark.HostBoot == host.BootID && mark.HostSinceMs &&
      host.SinceBootMs && *host.SinceBootMs >= *mark.HostSinceMs) {
    sinceMs = *host.SinceBootMs - *mark.HostSinceMs;
  } else if (mark.WallAt && wallNow >= *mark.WallAt) {
    // Another boot of this machine (or no boot id): the wall clock.
    sinceMs = (wallNow - *mark.WallAt) * 1000;
    resolutionMs = 1000;
    bootSlackMs = 60'000;
  }
  if (!sinceMs) return std::nullopt;
  // The time since is read once the printer has told its up-time, so it is
  // never shorter than the printer's span; a whole-second up-time and
  // time-at-creation lose less than a second, which the rounding below
  // takes. Beyond that only the rates of the two clocks may differ (100
  // parts in a million is ten times what a quartz clock drifts). A wider
  // window would take a job of ours made just before the send, or one of
  // a later send made after this one gave up.
  const int64_t driftMs = *sinceMs / 10'000;
  UpWindow w;
  w.From = upNow - ceilDiv(*sinceMs + driftMs + resolutionMs, 1000);
  if (tookMs) w.To = upNow - floorDiv(*sinceMs - *tookMs - driftMs - resolutionMs, 1000);
  // A restart is taken only beyond any doubt: the document is then sent
  // again.
  const int64_t bootMarginMs = 2000 + bootSlackMs + *sinceMs / 200;
  w.BootedSince = upNow * 1000 + bootMarginMs < *sinceMs;
  return w;
}

std::optional<int64_t> unnamedJob(const std::vector<ListedJob>& jobs, const OurSend& send,
                                  std::optional<int64_t> madeFrom) {
  // Without the time the send began by the printer's clock, nothing tells
  // our job from an older one of ours that the printer still holds.
  if (!madeFrom) return std::nullopt;
  const ListedJob* found = nullptr;
  for (const ListedJob& j : jobs) {
    if (j.State < kJobPending || j.State > kJobStopped || !mayBeOurs(j, send)) continue;
    if (!j.Created || *j.Created < *madeFrom) continue;
    // Our send made the first job of ours since it began; a later one is
    // a later send's (the next job of this printer goes once ours is out).
    if (!found || *j.Created < *found->Created ||
        (*j.Created == *found->Created && j.ID < found->ID))
      found = &j;
  }
  if (!found) return std::nullopt;
  return found->ID;
}

}  // namespace tarnwick::printers
