// The texts of the enrollment page in its three languages (en, ar, tr).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/http/response.h"

namespace tarnwick::web::enroll {

struct Texts {
  std::string Text;  // the lead sentence
  std::string Note;  // the smaller second sentence; empty for none
};

// Shown with 200 to every client that may not use the code up. An unknown
// language gives the English texts.
[[nodiscard]] const Texts& WrongDeviceTexts(std::string_view lang);
// Shown with 404 for every refusal; Note is empty.
[[nodiscard]] const Texts& InvalidLinkTexts(std::string_view lang);
// Shown with 404 for an address the public side has no page for.
[[nodiscard]] const Texts& NoPageTexts(std::string_view lang);

// Writes the page of t in lang with status (its length declared, so that a
// HEAD answer carries it too); the error of sending it.
[[nodiscard]] base::Status WritePage(http::ResponseWriter& w, int status, std::string_view lang,
                                     const Texts& t);

}  // namespace tarnwick::web::enroll
