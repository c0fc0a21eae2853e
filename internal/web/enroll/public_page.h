// The look and frame shared by the public pages (the enrollment page and the
// printer information page of the IPP print service): the icon links of the
// page head, the style sheet, and the document every public page stands in.
//
// Everything here is constant or builds a fresh page; any thread may call.
#pragma once

#include <string>

#include "internal/web/html/html.h"

namespace tarnwick::web::enroll {

// The head's icon links: the SVG favicon, the 32x32 PNG favicon and the touch
// icon, all under /static/.
[[nodiscard]] html::Trusted PublicHead();

// The style sheet of the public pages (the content of their <style>
// element): web fonts, card, notes, larger Arabic type, and the heading,
// status pill and footer of the printer information page.
[[nodiscard]] html::Trusted PublicCSS();

// What the frame of a public page shows around its content.
struct PublicFrame {
  std::string Lang;         // ar, en or tr
  std::string Dir = "ltr";  // rtl for ar
  std::string Title;        // the window title, escaped
  html::Trusted Head = PublicHead();
  html::Trusted CSS = PublicCSS();
};

// The whole HTML5 document: html with f's language and direction; a head
// with character set utf-8, a viewport of device width at scale 1, robots
// "noindex", theme colour "#F5F6F4", the title, Head and a style element
// holding CSS; a body with the logo /static/tarnwick-logo.svg (class logo,
// alternative text "Tarnwick", 168 by 35) followed by content.
[[nodiscard]] std::string RenderPublic(const PublicFrame& f, const html::Fragment& content);

}  // namespace tarnwick::web::enroll
