// The updates card's side of the admin site (updates.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/http/mux.h"
#include "internal/web/admin/updates_data.h"
#include "internal/web/admin/view.h"

namespace tarnwick::web::admin {

class server;
struct session;

// The card's record, or nothing when the site has no updater.
[[nodiscard]] std::optional<updatesData> updatesView(server& s, const std::string& lang);
// The update banners of a signed-in printers page, in their order.
[[nodiscard]] std::vector<banner> updateBanners(server& s, const std::string& lang);
// The settings page (stored site values) with an error under status.
void updatesRender(server& s, http::ResponseWriter& w, const session& sess, const std::string& lang,
                   int status, std::string_view errorKey, std::string detail);
[[nodiscard]] base::Status registerUpdates(server& s);

}  // namespace tarnwick::web::admin
