// How the store writes and reads times, lists and missing rows; private to
// the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::store {

// The stored text of a time: UTC, RFC 3339, whole seconds, "Z". The zero
// time is written as "0001-01-01T00:00:00Z", as earlier versions wrote it.
[[nodiscard]] std::string ts(base::Time t);
// ts of the time, or nullopt (NULL) when absent.
[[nodiscard]] std::optional<std::string> tsPtr(const std::optional<base::Time>& t);
// Stored text to a time; empty text gives the zero time.
[[nodiscard]] base::Result<base::Time> parseTS(std::string_view text);
// Nullable stored text to an optional time; NULL or empty gives nullopt.
[[nodiscard]] base::Result<std::optional<base::Time>> parsePtr(
    const std::optional<std::string>& text);
// The generic names sorted in byte order, quoted and joined by commas.
[[nodiscard]] const std::string& genericList();
// The SQL condition on reported_name that is true for a generic name.
[[nodiscard]] const std::string& genericCondition();

// A JSON array of integers ("[]" when empty) and back (null gives empty).
[[nodiscard]] std::string idsJSON(const std::vector<int64_t>& ids);
[[nodiscard]] base::Result<std::vector<int64_t>> parseIDs(std::string_view text);

}  // namespace tarnwick::store
