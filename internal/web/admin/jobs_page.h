// The jobs page's hint for a stored error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::web::admin {

class server;

// The translated hint for the error text of our job number job, sent to the
// printer of that name (or address): what happened and what the owner can
// do (see ownerWords), or empty.
[[nodiscard]] std::string jobHint(const server& s, std::string_view lang, std::string_view error,
                                  std::string_view printer = {}, int64_t job = 0);

// What holds a job at its printer (printer keywords joined by ", ", as
// stored after "waiting at the printer: ") in lang: "out of paper, paper jam".
[[nodiscard]] std::string waitingWords(const server& s, std::string_view lang,
                                       std::string_view reasons);

}  // namespace tarnwick::web::admin
