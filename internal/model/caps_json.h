// The stored JSON form of Caps.
//
// One object with the keys Formats, Media, DefaultMedia, Color, Duplex,
// Resolutions and SheetBack in that order; each media an object with Name,
// WidthMM and HeightMM. Numbers are written in their shortest decimal form
// (210, 215.9). SheetBack is left out when empty. A list that was never
// filled is written as null, a filled one as an array. Reading accepts both
// forms of a list, takes a missing key as the field's zero value, matches
// keys without regard to case when no key matches exactly, and ignores keys
// it does not know.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/printer.h"

namespace tarnwick::model {

// Fails only for a width or height that is not a finite number.
[[nodiscard]] base::Result<std::string> MarshalCaps(const Caps& caps);
// Fails with the JSON error for text that is not a JSON object of this form.
[[nodiscard]] base::Result<Caps> UnmarshalCaps(std::string_view text);

// A JSON number for v in its shortest form that reads back as v, written as
// the JSON encoders of earlier versions wrote it (fixed notation from 1e-6 up
// to 1e21, else an exponent such as 1e+21 or 1e-7). NaN and infinities fail.
[[nodiscard]] base::Result<std::string> FormatJSONNumber(double v);
// A JSON string literal for s, with <, >, &, U+2028 and U+2029 escaped and
// invalid UTF-8 replaced by U+FFFD, as the earlier versions wrote it.
[[nodiscard]] std::string QuoteJSON(std::string_view s);

}  // namespace tarnwick::model
