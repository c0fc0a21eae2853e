// What a phone is told of its jobs (job-state-message) and of its printer
// (the information page), in the phone's language: the causes the owner's
// pages tell, in the phone's words, and never an address, port or URI of
// the shop's inside, nor a job number of the printer's.
#pragma once

#include <string>
#include <string_view>

#include "internal/ippserver/service.h"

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

// The reasons (keywords joined by ", ") in words, as waitingMessage says
// them after its lead.
[[nodiscard]] std::string reasonWords(std::string_view lang, std::string_view reasons);

// The message for a cancelled job in lang: "Cancelled", as the jobs page says.
[[nodiscard]] std::string_view cancelledMessage(std::string_view lang);

// Why a job that waits for its printer (pending, or printing while the
// printer does not answer) has not printed yet, from what the printer says
// of itself now (c) and what the job's last attempt met there (its stored
// error text): what holds the printer (out of paper), that it does not
// answer or has stopped, that it is busy with another job. "" when nothing
// holds it up. printing: the job's worker holds it, so that the printer at
// work is no reason.
[[nodiscard]] std::string pendingMessage(std::string_view lang, const PrinterCondition& c,
                                         std::string_view lastError, bool printing = false);

// The message for a failed job whose stored error text is error (not a
// cancellation): its cause in lang, then what the printer itself said of
// it where it said something and that holds no address.
[[nodiscard]] std::string failedMessage(std::string_view lang, std::string_view error);

// The status pill of the printer's page: what the phone is told of the
// printer (state 3 idle, 4 processing, 5 stopped, and what the printer says
// of itself), in lang; Class is "ok", "busy" (at work, or held for paper
// and the like) or "stop" (stopped, or not answering).
struct StatusWords {
  std::string Text;
  std::string_view Class;
};
[[nodiscard]] StatusWords printerStatus(std::string_view lang, int32_t state,
                                        const PrinterCondition& c);

// Whether text names a place of the shop's inside: a URI, an IP address, a
// host and port, or a local host name (".local", ".lan", ".home", ".internal").
[[nodiscard]] bool namesInsideAddress(std::string_view text);

}  // namespace tarnwick::ippserver
