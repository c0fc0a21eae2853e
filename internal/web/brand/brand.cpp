/*
 * Looks assets up by name in one map and serves them over HTTP. The map is filled from the
 * embedded array on first use and holds views into it, so no bytes are copied and every result
 * stays valid for the life of the program. The handler cuts the route prefix off the path, checks
 * the name, and only then reads the map through Asset, as Icon does too.
 */
#include "internal/web/brand/brand.h"

#include <map>
#include <string>

#include "internal/http/serve_content.h"
#include "internal/web/brand/assets_embed.h"

namespace tarnwick::web::brand {

namespace {

using Files = std::map<std::string_view, std::string_view, std::less<>>;

// A function-local static is initialised once even when threads race to it, and nothing changes
// the map afterwards, so readers need no lock.
const Files& files() {
  static const Files table = [] {
    Files t;
    for (size_t i = 0; i < embedded::kFileCount; ++i) {
      const embedded::File& f = embedded::kFiles[i];
      // The view takes its length from the record, so zero bytes inside an image do not cut it
      // short.
      t.emplace(f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
    }
    return t;
  }();
  return table;
}

void emptyNotFound(http::ResponseWriter& w) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(http::kStatusNotFound);
}

}  // namespace

const AssetSet& PublicAssets() {
  static const AssetSet set = {
      "PlusJakartaSans-VF.woff2",   "ScheherazadeNew-Regular.woff2",
      "ScheherazadeNew-Bold.woff2", "OFL.txt",
      "OFL-PlusJakartaSans.txt",    "tarnwick-logo.svg",
      "tarnwick-favicon.svg",       "favicon-32.png",
      "apple-touch-icon.png",
  };
  return set;
}

std::optional<std::string_view> Asset(std::string_view name) {
  const Files& t = files();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> AssetNames() {
  std::vector<std::string_view> names;
  for (const auto& [name, data] : files()) names.push_back(name);
  return names;
}

std::optional<std::string_view> Icon(int size) {
  switch (size) {
    case 48:
      return Asset("icon-48.png");
    case 128:
      return Asset("icon-128.png");
    case 512:
      return Asset("icon-512.png");
    default:
      return std::nullopt;
  }
}

http::Handler Handler(std::optional<AssetSet> allow) {
  return [allow = std::move(allow)](http::ResponseWriter& w, http::ServerRequest& r) {
    std::string_view name = r.url.path;
    // "/static/" has 8 characters, so "/static/OFL.txt" leaves "OFL.txt". A path without the
    // prefix keeps its leading slash and is refused below.
    if (name.starts_with("/static/")) name.remove_prefix(8);
    // Names are checked before the folder is looked at, so nothing outside
    // the allowed set can be probed for on the public listener.
    if (name.empty() || name.find('/') != std::string_view::npos ||
        (allow && !allow->contains(name))) {
      emptyNotFound(w);
      return;
    }
    auto data = Asset(name);
    if (!data) {
      http::NotFound(w, r);
      return;
    }
    w.Headers().Set("Cache-Control", "public, max-age=86400");
    http::ServeContent(w, r, name, base::Time{}, *data);
  };
}

}  // namespace tarnwick::web::brand
