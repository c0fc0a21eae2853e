// The static files built into the executable (web fonts with their licence
// texts, the product's logos and icons, the printer icons), their HTTP
// handler under /static/, and the printer icons for the IPP print service.
//
// Everything here is read-only data fixed at build time; every function may
// be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/response.h"

namespace tarnwick::web::brand {

// A set of asset names, compared exactly (case included).
using AssetSet = std::set<std::string, std::less<>>;

// The nine files the public listener serves: the fonts and their licence
// texts, the light logo, the favicons and the touch icon.
[[nodiscard]] const AssetSet& PublicAssets();

// Serves the asset named by the request path after "/static/". An empty
// name, a name with a "/" and, when allow is given, a name outside it get
// 404 with Content-Length 0 and no body; other names are served with
// Cache-Control "public, max-age=86400", their content type and byte
// ranges, or get the static-file 404 when no such file exists. Mount it
// under "GET /static/" (HEAD is answered too); the public side passes
// PublicAssets(), the admin UI nothing.
[[nodiscard]] http::Handler Handler(std::optional<AssetSet> allow = std::nullopt);

// The printer icon PNG of 48, 128 or 512 pixels; nullopt for any other size.
// The bytes live as long as the program.
[[nodiscard]] std::optional<std::string_view> Icon(int size);

// The bytes of the asset of that name; nullopt when there is none.
[[nodiscard]] std::optional<std::string_view> Asset(std::string_view name);
// Every asset name, sorted.
[[nodiscard]] std::vector<std::string_view> AssetNames();

}  // namespace tarnwick::web::brand
