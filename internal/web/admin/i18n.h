// The admin UI's texts in its three languages, and the printf-style filling
// of their placeholders.
//
// The catalogues are the embedded files i18n/ar.json, i18n/en.json and
// i18n/tr.json, each a flat JSON object from key to text. They are read once
// at start-up and read only afterwards, so any thread may translate.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace tarnwick::web::admin {

// The language codes, in the order the language choices show them.
inline constexpr std::string_view kLangCodes[] = {"ar", "en", "tr"};

// Whether code is ar, en or tr.
[[nodiscard]] bool validLang(std::string_view code);
// The native name of a language: "العربية", "English", "Türkçe".
[[nodiscard]] std::string_view langName(std::string_view code);
// What joins names in a list: ", ", in Arabic "، ".
[[nodiscard]] inline std::string_view namesSeparator(std::string_view lang) {
  return lang == "ar" ? "، " : ", ";
}

using Catalog = std::map<std::string, std::string, std::less<>>;

class Texts {
 public:
  // The catalogues of every language from the embedded files; an undecodable
  // file gives "i18n/<code>.json: <decoder's error>".
  [[nodiscard]] static base::Result<Texts> Load();
  // The catalogues from JSON texts given by language code (for tests).
  [[nodiscard]] static base::Result<Texts> FromJSON(
      const std::map<std::string, std::string>& files);

  // The text of key in lang; else in English; else the key itself, after the
  // warn line "admin: missing translation".
  [[nodiscard]] std::string T(std::string_view lang, std::string_view key) const;
  [[nodiscard]] const Catalog* Table(std::string_view lang) const;

 private:
  std::map<std::string, Catalog, std::less<>> tables_;
};

// One value for a placeholder: %s takes text, %d a number.
using FmtArg = std::variant<std::string, int64_t>;

// Fills the printf verbs of text: %s, %d, %% and the explicit argument
// indexes %[n]s and %[n]d (1-based), which let a translation name its
// arguments in another order. A verb without its argument shows as
// "%!s(MISSING)" / "%!d(MISSING)", a text given to %d as "%!d(string=...)".
[[nodiscard]] std::string Sprintf(std::string_view text, const std::vector<FmtArg>& args);

}  // namespace tarnwick::web::admin
