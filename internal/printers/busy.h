// A printer that is there but cannot take a job just now: it says it is
// busy with another job, that its service is unavailable for a while, or
// that it does not accept jobs. The job queue waits for such a printer and
// sends the same job again instead of counting a failed attempt.
//
// Busy keeps no state and may be called from any thread at once; a
// StateReporter is used like the backend it belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarnwick::printers {

// Wrapped by a backend's error when the printer answered that it cannot
// take a job now; the error's own text stays the printer's answer.
inline const base::Error ErrBusy = base::NewError("printers: the printer is busy");

// Whether err is or wraps ErrBusy.
[[nodiscard]] inline bool Busy(const base::Error& err) { return base::Is(err, ErrBusy); }

// What a printer says of itself: its printer-state (3 idle, 4 processing,
// 5 stopped) and its printer-state-reasons as it gives them, "none" left out.
struct Condition {
  int32_t State = 0;
  std::vector<std::string> Reasons;
};

// The reason said for a printer that could not be reached.
inline constexpr std::string_view kOfflineReport = "offline-report";

// Those of a printer's (or a job's) state reasons that hold a job at the
// printer until someone sees to it (out of paper, a jam, a door open,
// paused), without their "-error", "-warning" or "-report" ending, each
// once, in their order, joined by ", " ("media-empty, cover-open"); ""
// when none does.
[[nodiscard]] std::string HoldingReasons(const std::vector<std::string>& reasons);

// The error of StateReporter::Condition for a printer that cannot be asked
// for its reasons (not that it could not be reached).
inline const base::Error ErrNoCondition =
    base::NewError("printers: the printer cannot tell its condition");

// What a backend offers besides Print when its printer can say cheaply
// whether it would take a job now (reach it with dynamic_cast).
class StateReporter {
 public:
  virtual ~StateReporter() = default;
  // True when the printer says it is idle and accepting jobs, false when
  // it says it is printing, stopped or not accepting jobs; an error when
  // it could not be asked or did not say. ctx ends the question.
  [[nodiscard]] virtual base::Result<bool> Ready(const base::Context& ctx) = 0;
  // The printer's state and reasons (one question); an error wrapping
  // ErrNoCondition when it cannot tell them, any other error when it could
  // not be asked. ctx ends the question.
  [[nodiscard]] virtual base::Result<Condition> StateOf(const base::Context& ctx) {
    (void)ctx;
    return base::Fail(ErrNoCondition);
  }
};

}  // namespace tarnwick::printers
