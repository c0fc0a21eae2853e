// The printer information page: what a person sees when opening a
// printer's address (GET /p/{key}/{slug}) in a browser, in English, Arabic
// (right to left) or Turkish. The caller picks the language and its texts.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/web/brand/public_page.h"

namespace tarnwick::web::brand {

// What the page shows. Head and CSS are trusted HTML and CSS (the shared
// public look by default); every other field is escaped when rendered.
struct InfoPage {
  std::string Lang = "en";  // ar, en or tr
  std::string Dir = "ltr";  // rtl for ar
  std::string Name;         // the printer's display name (may be empty)
  std::string Status;       // the ready or printing text
  std::string StatusClass;  // ok, or busy while printing
  std::string Powered;      // the text before the product's name in the footer
  std::string Version;      // the program's version
  std::string Head = std::string(PublicHead());
  std::string CSS = std::string(PublicCSS());
};

// The whole HTML5 page for p: its language and direction, the title "name ·
// Tarnwick", the icon links and style, the logo, a card with the name as
// heading and the status pill, and the footer with the product and version
// in bold, always left to right. It does not fail today; the result keeps
// room for a page that can.
[[nodiscard]] base::Result<std::string> RenderInfo(const InfoPage& p);

}  // namespace tarnwick::web::brand
