// The jobs page's hint for a stored error text, and the words for what
// holds a printer that the jobs and printers pages share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::web::admin {

class server;
struct PrinterCondition;

// The translated hint for the error text of our job number job, sent to the
// printer of that name (or address): what happened and what the owner can
// do (see ownerWords), or empty.
[[nodiscard]] std::string jobHint(const server& s, std::string_view lang, std::string_view error,
                                  std::string_view printer = {}, int64_t job = 0);

// What holds a job at its printer (printer keywords joined by ", ", as
// stored after "waiting at the printer: ") in lang: "out of paper, paper jam".
[[nodiscard]] std::string waitingWords(const server& s, std::string_view lang,
                                       std::string_view reasons);

// What a printer says of itself now, in lang, as the printers page shows
// it: "not answering" when it could not be reached, else what holds jobs
// there ("out of paper"), else "stopped"; empty when it says none of these
// or nothing is known of it.
[[nodiscard]] std::string conditionNow(const server& s, std::string_view lang,
                                       const PrinterCondition& c);

}  // namespace tarnwick::web::admin
