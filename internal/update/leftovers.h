// What updates leave in the update folder once they no longer need it: the
// downloaded releases ("tarnwick-<version>"), partial downloads
// (".download-<hex>") and the finisher copies that the hand-off starts
// ("updater-<12 hex>"), each tens of megabytes. A finisher copy that runs
// holds a shared lock on its own file (HoldOwnCopy), and a removal skips a
// file so held. Stateless; any thread may call.
#pragma once

#include <set>
#include <string>

#include "internal/base/time.h"

namespace tarnwick::update {

inline constexpr char kDownloadPrefix[] = "tarnwick-";
inline constexpr char kPartialPrefix[] = ".download-";
inline constexpr char kCopyPrefix[] = "updater-";

// Whether name is one of the files above.
[[nodiscard]] bool LeftoverName(std::string_view name);

// Removes every leftover in dir except the names in keep, those changed
// less than minAge before now, and finisher copies that run. The names
// removed, for the log.
std::set<std::string> RemoveLeftovers(const std::string& dir, const std::set<std::string>& keep,
                                      base::Duration minAge = base::Duration::zero(),
                                      base::Time now = base::Now());

// The release file that dir's pending request names, or empty when there is
// no request, it cannot be read, it has another id than a non-empty id, or
// its file is no plain download name.
[[nodiscard]] std::string RequestedRelease(const std::string& dir, std::string_view id = {});

// Whether path is a finisher copy that the hand-off made in helperDir.
[[nodiscard]] bool HandoffCopy(const std::string& path, const std::string& helperDir);

// Takes a shared lock on the running finisher copy at path for as long as
// the returned descriptor stays open, so that no removal takes the file
// from under it. -1 when it cannot be opened.
[[nodiscard]] int HoldOwnCopy(const std::string& path);

}  // namespace tarnwick::update
