// The updates card's record, put into the settings page's data.
#pragma once

#include <string>

#include "internal/update/updater.h"

namespace tarnwick::web::admin {

struct updatesData {
  update::Status St;  // the updater's report, all fields
  bool CanApply = false;
  std::string ResultText;
  bool ResultBad = false;
  std::string Released;  // the offer's release date, YYYY-MM-DD local
  std::string StaleWarn;
};

}  // namespace tarnwick::web::admin
