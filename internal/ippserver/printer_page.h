// The printer information page: what a person sees when opening a
// printer's address (GET /p/{key}/{slug}) in a browser, in English, Arabic
// (right to left) or Turkish. The caller picks the language and its texts.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/web/enroll/public_page.h"
#include "internal/web/html/html.h"

namespace tarnwick::ippserver {

// What the page shows. Head and CSS are written unchanged (the shared public
// look by default); every other field is escaped.
struct InfoPage {
  std::string Lang = "en";  // ar, en or tr
  std::string Dir = "ltr";  // rtl for ar
  std::string Name;         // the printer's display name (may be empty)
  std::string Status;       // what the phone is told of the printer (printerStatus)
  std::string StatusClass;  // ok, busy (at work, or held) or stop (stopped, not answering)
  std::string Powered;      // the text before the product's name in the footer
  std::string Version;      // the program's version
  web::html::Trusted Head = web::enroll::PublicHead();
  web::html::Trusted CSS = web::enroll::PublicCSS();
};

// The whole HTML5 page for p in the frame of the public pages: its language
// and direction, the title "name · Tarnwick", the icon links and style, the
// logo, a card with the name as heading and the status pill, and the footer
// with the product and version in bold, always left to right. It does not
// fail today; the result keeps room for a page that can.
[[nodiscard]] base::Result<std::string> RenderInfo(const InfoPage& p);

}  // namespace tarnwick::ippserver
