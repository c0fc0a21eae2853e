// What a phone is told of a job the printer holds or that was cancelled
// (job-state-message), in the phone's language.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::ippserver {

// The language of the phone's texts for a request's
// attributes-natural-language: "ar", "tr" by its primary subtag (any letter
// case), "en" for every other or none.
[[nodiscard]] std::string_view messageLang(std::string_view naturalLanguage);

// The message for a job the printer holds, reasons being the printer's
// keywords joined by ", " ("media-empty, cover-open"): "Waiting at the
// printer: out of paper, the cover is open" in lang (as messageLang gives
// it); a keyword without a text of its own shows as it is.
[[nodiscard]] std::string waitingMessage(std::string_view lang, std::string_view reasons);

// The message for a cancelled job in lang: "Cancelled", as the jobs page says.
[[nodiscard]] std::string_view cancelledMessage(std::string_view lang);

}  // namespace tarnwick::ippserver
