/*
 * Builds the printer page in one pass, appending piece by piece to a single string from the
 * doctype down. The plain text fields go through EscapeHTML on the way in, while Head and CSS are
 * copied as they stand.
 */
#include "internal/web/brand/info_page.h"

namespace tarnwick::web::brand {

base::Result<std::string> RenderInfo(const InfoPage& p) {
  const std::string name = EscapeHTML(p.Name);
  std::string h;
  h.reserve(p.CSS.size() + p.Head.size() + 1024);
  h += "<!DOCTYPE html>\n<html lang=\"" + EscapeHTML(p.Lang) + "\" dir=\"" + EscapeHTML(p.Dir) +
       "\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta name=\"robots\" content=\"noindex\">\n"
       "<meta name=\"theme-color\" content=\"#F5F6F4\">\n";
  h += "<title>" + name + " \xC2\xB7 Tarnwick</title>\n";
  // Copied raw because escaping would turn its link tags into visible text, so nothing taken from
  // a printer may be put into Head.
  h += p.Head;
  h += "\n<style>";
  h += p.CSS;
  h += "</style>\n</head>\n<body>\n";
  h += "<img class=\"logo\" src=\"/static/tarnwick-logo.svg\" alt=\"Tarnwick\" width=\"168\" "
       "height=\"35\">\n";
  h += "<main>\n<h1>" + name + "</h1>\n";
  h += "<p class=\"pill " + EscapeHTML(p.StatusClass) + "\">" + EscapeHTML(p.Status) + "</p>\n";
  h += "</main>\n";
  // The product and version read left to right also inside an Arabic page.
  h += "<p class=\"foot\">" + EscapeHTML(p.Powered) + " <b dir=\"ltr\">Tarnwick " +
       EscapeHTML(p.Version) + "</b></p>\n";
  h += "</body>\n</html>\n";
  return h;
}

}  // namespace tarnwick::web::brand
