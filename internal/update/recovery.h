// The pause of the service's recovery command. The service manager runs the
// recovery command once the quick restarts after crashes are used up; the
// command finishes any update in flight and then starts the service again,
// after a pause that grows with each round that follows closely on the
// last, so that a server that keeps crashing keeps coming back without
// hammering. One recovery process at a time (the unit runs once).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::update {

inline constexpr char kRecoveryFile[] = "recovery.json";

struct RecoveryRound {
  int round = 0;         // 0 for the first round after a quiet hour
  base::Duration pause;  // before the service is started again
};

// The first pause, its ceiling, and the quiet time after which the rounds
// are counted from the first again.
inline constexpr std::chrono::seconds kRecoveryFirstPause{5};
inline constexpr std::chrono::seconds kRecoveryMaxPause{300};
inline constexpr std::chrono::hours kRecoveryQuiet{1};

// Counts this round in recovery.json in stateDir and gives its pause: the
// first pause, doubled for each earlier round that came less than the quiet
// time before the next one, up to the ceiling. A missing or unreadable
// record counts as no earlier round; a failure to record this one is
// returned with the round as it would have been.
[[nodiscard]] std::pair<RecoveryRound, base::Error> NextRecoveryRound(const std::string& stateDir,
                                                                      base::Time now);

}  // namespace tarnwick::update
