// The texts of the enrollment page in its three languages (en, ar, tr).
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tarnwick::web::enroll
