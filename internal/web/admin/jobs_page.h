// The jobs page's hint for a stored error text.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web::admin {

class server;

// The translated hint for a job's error text: the partial-print hint with
// the copies printed and the copies in all, the raw-driver hint, the
// printer that did not answer with what its connection met, or empty.
[[nodiscard]] std::string jobHint(const server& s, std::string_view lang, std::string_view error);

}  // namespace tarnwick::web::admin
