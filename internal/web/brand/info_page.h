// The printer information page: what a person sees when opening a
// printer's address (GET /p/{key}/{slug}) in a browser, in English, Arabic
// (right to left) or Turkish.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web::brand {

// The three texts of the page in one language.
struct InfoTexts {
  std::string_view Ready;     // status while idle
  std::string_view Printing;  // status while a job prints
  std::string_view Powered;   // before the product's name in the footer
};

// The page's language from an Accept-Language header: the first item whose
// primary tag (before ";" and "-", lower-cased, blanks trimmed) is "ar",
// "en" or "tr"; quality values play no part. "en" when none is.
[[nodiscard]] std::string_view InfoLang(std::string_view acceptLanguage);

// The texts of lang ("ar", "en" or "tr"; any other gives English).
[[nodiscard]] const InfoTexts& InfoWords(std::string_view lang);

// What the page shows. Head and CSS are trusted HTML and CSS; every other
// field is escaped when rendered.
struct InfoData {
  std::string Lang;         // ar, en or tr
  std::string Dir;          // rtl for ar, else ltr
  std::string Name;         // the printer's display name (may be empty)
  std::string Status;       // the ready or printing text
  std::string StatusClass;  // ok, or busy while printing
  std::string Powered;
  std::string Version;
  std::string Head;
  std::string CSS;
};

// The page data for a printer named name in lang, busy when a job of the
// printer is printing (IPP printer state 4): the language's texts, the
// program's version, PublicHead and PublicCSS.
[[nodiscard]] InfoData NewInfoData(std::string_view lang, std::string_view name, bool printing);

// The whole HTML5 page for d. Never fails.
[[nodiscard]] std::string RenderInfo(const InfoData& d);

}  // namespace tarnwick::web::brand
