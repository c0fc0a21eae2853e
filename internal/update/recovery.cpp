/*
 * Works out how long to wait before the next service start by reading the last round from a small
 * JSON record, raising or resetting the count, and writing the new record back. The caller gets a
 * usable pause even when that write fails.
 */
#include "internal/update/recovery.h"

#include <nlohmann/json.hpp>

#include "internal/base/io.h"
#include "internal/platform/known.h"
#include "internal/update/handoff.h"

namespace tarnwick::update {

using json = nlohmann::ordered_json;

std::pair<RecoveryRound, base::Error> NextRecoveryRound(const std::string& stateDir,
                                                        base::Time now) {
  std::string path = platform::Join(stateDir, kRecoveryFile);
  int earlier = -1;  // the round recorded last, -1 for none
  if (auto text = base::io::ReadFile(path)) {
    try {
      json j = json::parse(*text);
      auto last = base::ParseRFC3339(j.value("last", ""));
      int rounds = j.value("round", -1);
      // A clock set back makes the record useless, and so does a quiet hour.
      if (last && *last <= now && now - *last < kRecoveryQuiet) earlier = rounds;
    } catch (const json::exception&) {
    }
  }
  RecoveryRound r;
  r.round = earlier < 0 ? 0 : std::min(earlier + 1, 1 << 16);
  base::Duration pause = kRecoveryFirstPause;
  // Round 3 gives 5, 10, 20, 40 seconds. Round 6 reaches 320 and is cut to 300 below; stopping at
  // the ceiling keeps high rounds from overflowing.
  for (int i = 0; i < r.round && pause < kRecoveryMaxPause; ++i) pause *= 2;
  r.pause = std::min<base::Duration>(pause, kRecoveryMaxPause);
  json j;
  j["round"] = r.round;
  j["last"] = formatTimeNano(now);
  base::Error err;
  if (auto st = writeJSON(path, finishJSON(j.dump(2)), 0600); !st) err = st.error();
  return {r, err};
}

}  // namespace tarnwick::update
