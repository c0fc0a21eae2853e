// The parsed capabilities of each printer, kept with the text they were
// parsed from, so that reading a printer whose caps column has not changed
// does not parse its JSON again. Private to the store; every use runs with
// the store's mutex held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/printer.h"

namespace tarnwick::store {

class CapsMemo {
 public:
  // The capabilities of printer id stored as text: the kept ones when text
  // is what they were parsed from, else text parsed (and kept when valid).
  [[nodiscard]] base::Result<model::Caps> Parse(int64_t id, std::string_view text);

 private:
  // More printers than this and the memo starts again: a bound, not a size
  // any installation reaches.
  static constexpr size_t kMaxPrinters = 1024;
  struct entry {
    std::string text;
    model::Caps caps;
  };
  std::map<int64_t, entry> byID_;
};

}  // namespace tarnwick::store
