// The files the build embeds in the admin UI (embedded.cpp is written by
// embed.cmake): the style sheet static/style.css and the text catalogues
// i18n/ar.json, i18n/en.json and i18n/tr.json. Read-only data.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick::web::admin {

namespace embedded {
struct File {
  const char* name;  // path under internal/web/admin, e.g. "i18n/en.json"
  const unsigned char* data;
  size_t size;
};
extern const File kFiles[];
extern const size_t kFileCount;
}  // namespace embedded

// The bytes of the embedded file of that name; nullopt when there is none.
[[nodiscard]] inline std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  for (size_t i = 0; i < embedded::kFileCount; i++) {
    if (name == embedded::kFiles[i].name)
      return std::string_view(reinterpret_cast<const char*>(embedded::kFiles[i].data),
                              embedded::kFiles[i].size);
  }
  return std::nullopt;
}

}  // namespace tarnwick::web::admin
