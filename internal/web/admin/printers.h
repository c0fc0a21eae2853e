// The printer pages and the found-printers card, inside the package: what
// the two source files (printers.cpp, found.cpp) share.
#pragma once

#include <optional>
#include <string>

#include "internal/web/admin/printer_view.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

// The printers page's view: every configured printer with its target, the
// add form's defaults and, with a finder, the found printers not yet added.
// False after answering the error page itself when the store fails.
[[nodiscard]] bool printersView(server& s, http::ResponseWriter& w, const session& sess,
                                const std::string& lang, view& v, printersData& d);
// Renders the printers page with d as its data.
void renderPrinters(server& s, http::ResponseWriter& w, int status, view v, printersData d);

// The found-printers banner of the pages under the printers entry.
[[nodiscard]] std::optional<banner> foundBanner(server& s, const std::string& lang);

[[nodiscard]] base::Status registerFound(server& s);

}  // namespace tarnwick::web::admin
