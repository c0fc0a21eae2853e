// The look shared by the public pages (the enrollment page and the printer
// information page): the icon links of the page head and the style sheet.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web::brand {

// Trusted HTML for the head of a public page: the SVG favicon, the 32x32
// PNG favicon and the touch icon, all under /static/.
[[nodiscard]] std::string_view PublicHead();

// The trusted style sheet of the public pages (to be put into a <style>
// element): web fonts, card, notes, larger Arabic type, and the heading,
// status pill and footer of the printer information page.
[[nodiscard]] std::string_view PublicCSS();

// s escaped for HTML text and attribute values: & < > " ' and NUL (which
// becomes U+FFFD).
[[nodiscard]] std::string EscapeHTML(std::string_view s);

}  // namespace tarnwick::web::brand
