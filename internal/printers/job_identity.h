// Which of a printer's jobs is the one our send made: the name rule that
// tells a job-name the printer kept from the one we sent, the test of a job
// found under our id, the search of the job an unanswered send made, and
// the choice of the job a cancel of a send still going out takes. Nothing
// here talks to a printer: the client asks, these rules decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ippwire/ippwire.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"

namespace tarnwick::printers {

// One job of a printer's job list (Get-Jobs).
struct ListedJob {
  int64_t ID = 0;
  std::string Name;                // job-name, or empty
  std::optional<int64_t> Created;  // time-at-creation
  int32_t State = 0;               // job-state; 0 when not asked or not given
  std::string User{};              // job-originating-user-name, or empty
};
// The jobs of a Get-Jobs answer, those with a job-id (above 0).
[[nodiscard]] std::vector<ListedJob> listedJobs(const ippwire::Message& answer);
// When a printer made a job of a send, by its up-time: from the send's
// start until it gave up on the answer, each widened only by the
// resolution and the drift of the clocks.
struct UpWindow {
  int64_t From = 0;
  std::optional<int64_t> To;  // none: until now
  // The printer booted after the send began, beyond the margin: whatever it
  // had of the document went with its restart, and no job of it is listed.
  bool BootedSince = false;
};
// What tells the job one send of ours made from the printer's other jobs.
struct OurSend {
  std::string Name;  // the job-name sent (jobName)
  // The requesting-user-name it went under: the printer's jobs of another
  // user (another client, another server of ours) are not ours.
  std::string User;
  // The printer's jobs that other rows of ours hold or had.
  std::vector<int64_t> Others{};
};
// The job an unanswered send made, among a printer's jobs: the one of its
// name (sameJobName) and user, held or had by no other row, made within
// window; nullopt when none is, or when more than one is (either may be
// ours, and the send may have printed). A job that does not tell its name,
// its user or when it was made is not taken for ours.
[[nodiscard]] std::optional<int64_t> unansweredJob(const std::vector<ListedJob>& jobs,
                                                   const OurSend& send, const UpWindow& window);
// The window of a send whose start mark holds and that took tookMs (none:
// not known), by the printer's up-time upNow and this machine's clocks now
// (the boot clock under the same boot id, else the wall clock with a wider
// margin); nullopt when the time since cannot be told.
[[nodiscard]] std::optional<UpWindow> upWindowOfSend(const JobMark& mark,
                                                     std::optional<int64_t> tookMs, int64_t upNow,
                                                     const HostClock& host, int64_t wallNow);

// Whether answer (a job found under our id) is the job marked by mark and
// sent under the job name sentName (empty: not known): by job-uuid when
// both give one; else not ours when the printer's up-time shows a restart
// since the send (it numbers its jobs afresh); else by time-at-creation
// when both give one; else not ours when its job-name plainly differs
// from what we sent or keeps too little of it to tell (sameJobName). Ours
// when nothing tells (no name sent or given).
[[nodiscard]] bool ourJob(const JobMark& mark, std::string_view sentName, const PrinterJob& answer);
// Whether a printer's job-name got can be the name sent: the same but for
// the case of ASCII letters, spaces and punctuation, letters outside ASCII
// that the printer replaced ('?', another letter) or dropped, and a cut
// (at the end, or in the middle with "..." or U+2026, or at a byte limit
// inside a letter). A prefix alone is
// not enough: got keeps four letters at the least (all of a shorter name),
// and a cut at the end without a mark keeps all of a name of up to eight
// letters, more than half of a longer one, or twenty letters.
[[nodiscard]] bool sameJobName(std::string_view sent, std::string_view got);
// The job that a Print-Job of ours still being sent made at the printer,
// which names it only in its answer: among the printer's jobs not ended
// there (pending to stopped), of send's name and user and held or had by
// no other row, the earliest made at madeFrom or later by the printer's
// up-time; nullopt when none is, or madeFrom or a job's time is not known.
[[nodiscard]] std::optional<int64_t> unnamedJob(const std::vector<ListedJob>& jobs,
                                                const OurSend& send,
                                                std::optional<int64_t> madeFrom);

}  // namespace tarnwick::printers
