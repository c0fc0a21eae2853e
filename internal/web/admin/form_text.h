// The length of a posted text as the forms' limits count it.
//
// A pure function; any thread may call it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::web::admin {

// The number of Unicode code points of valid UTF-8 text: the forms' limits
// count characters, not bytes.
[[nodiscard]] inline size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) n++;
  return n;
}

}  // namespace tarnwick::web::admin
