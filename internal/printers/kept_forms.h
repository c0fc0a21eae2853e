// Whether this release can read what a job's row keeps of the job a spooler
// or printer holds (the id and its mark), whichever release wrote it. Each
// release knows the forms of its own and of the releases before it; a form
// it does not know is what a later release wrote (a rollback, a downgrade),
// and its meaning is not known here: such a job may have printed, and it is
// never sent again on a guess. Keeps no state; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::printers {

// True for no id at all (0); for a spooler's job id (kind system, positive,
// no mark); and for an IPP printer's (kinds ipp and usb-ipp): a job-id
// IPP can carry, with no mark or with a mark this release writes (the
// printer's clocks and the job's identity, optionally after "cut" or
// "sending"), or kUnansweredJob with an unanswered mark. Key=value parts
// of a mark that this release does not know are read as the marks'
// format allows (skipped); a word of its own, another negative id, an id
// on a printer of a kind that names no jobs, or a mark on a spooler's job
// are not known.
[[nodiscard]] bool KnownKept(std::string_view kind, int64_t id, std::string_view mark);

// Whether a kept mark says that only part of its job's document may have
// reached the printer: it was still being sent ("sending"), or an
// unanswered send had sent part of it.
[[nodiscard]] bool PartSentKept(std::string_view mark);

// Whether the release before this one reads the kept job as this one means
// it, so that a rollback may leave it to that release as it is: no id; a
// spooler's job id; an IPP printer's job-id with no mark, with the
// printer's clocks and the job's identity, or after "cut"; kUnansweredJob
// with an unanswered mark that tells how long the send took and names no
// user of its own. Not a "sending" mark (that release takes the printer's
// "completed" of a document cut as it went out for the whole document), a
// send under way with no took (it would take a job made at any later time
// for ours), nor a user of our own (it would take another client's job of
// the same name for ours); nor any form KnownKept does not know.
[[nodiscard]] bool EarlierReadsKept(std::string_view kind, int64_t id, std::string_view mark);

}  // namespace tarnwick::printers
