// The asset files as the build embedded them (assets_embed.cpp is written
// by embed.cmake). Internal to the brand package.
#pragma once

#include <cstddef>

namespace tarnwick::web::brand::embedded {

struct File {
  const char* name;  // base name, e.g. "icon-48.png"
  const unsigned char* data;
  size_t size;
};

// kFileCount entries, sorted by name.
extern const File kFiles[];
extern const size_t kFileCount;

}  // namespace tarnwick::web::brand::embedded
