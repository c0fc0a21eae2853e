// A print job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace tarnwick::model {

// Job states. A cancelled job is failed with the error text "canceled".
inline constexpr std::string_view kStateCreated = "created";  // Create-Job arrived, no document yet
inline constexpr std::string_view kStateReceiving = "receiving";  // document being spooled
inline constexpr std::string_view kStatePending = "pending";      // waiting for a worker
inline constexpr std::string_view kStatePrinting = "printing";    // a worker holds it
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";
// The error text of a cancelled job.
inline constexpr std::string_view kErrCanceled = "canceled";
// The error text of a job created for a document that did not come in time.
inline constexpr std::string_view kErrNoDocument = "aborted: no document";
// The error text of a printing job whose printer holds it and has not
// ended it yet begins with this, followed by the printer's reasons.
inline constexpr std::string_view kWaitingAtPrinter = "waiting at the printer: ";

// Job sources.
inline constexpr std::string_view kSourceIPP = "ipp";
inline constexpr std::string_view kSourceOdoo = "odoo";

// A raw TCP print destination named directly by an Odoo job.
struct RawTarget {
  std::string Host;
  int64_t Port = 0;

  bool operator==(const RawTarget&) const = default;
};

// One print job (a row of the store's jobs table).
struct Job {
  int64_t ID = 0;  // also its IPP job id
  std::string UserName;
  std::string DeviceLabel;
  std::string Source;  // ipp or odoo
  int64_t DeviceID = 0;
  int64_t OdooLinkID = 0;
  int64_t OdooJobID = 0;
  int64_t PrinterID = 0;  // 0 for an Odoo job with Raw set
  std::string Title;
  std::string Format;
  std::string SpoolPath;
  int64_t Size = 0;
  std::string State;
  std::string Error;
  int64_t Attempts = 0;
  base::Time CreatedAt{};
  base::Time NextTryAt{};
  std::optional<base::Time> DoneAt;
  std::string Media;
  std::string Sides;
  std::string ColorMode;
  int64_t Copies = 0;
  std::string PageRanges;
  std::optional<RawTarget> Raw;
  // Attempts the process did not survive: one is added as an attempt
  // starts and taken back when it ends in the usual way, so what stays
  // counts the attempts cut short by a crash or a forced stop.
  int64_t Crashes = 0;
  // The id of the job at the spooler or printer that holds the whole
  // document (a CUPS job, an IPP printer's job-id), kept while its outcome
  // is not known, so that a later start follows that job instead of sending
  // the document again; 0 when there is none.
  int64_t SpoolerJobID = 0;
  // When the spooler or printer took that job (the zero time when not
  // known): a printer that has restarted since has lost it.
  base::Time SpoolerSentAt{};
  // What tells that job apart from a later one the printer gives the same
  // id (the IPP client's text), or empty when the printer told nothing.
  std::string SpoolerJobMark;
  // An Odoo job whose outcome went back to the poller that submitted it,
  // which reports it. A failed row without it ended after its poller had
  // let it go (handed to a worker, or found by the recovery at a start):
  // Odoo still waits to hear of it.
  bool OdooReported = false;
  // Sends of the job that a printer took and then lost (it restarted and
  // no longer knew it), over every attempt and every start: after
  // kLostSends of them the job fails rather than print again and again
  // on a printer that keeps restarting.
  int64_t LostSends = 0;

  bool operator==(const Job&) const = default;
};

}  // namespace tarnwick::model
