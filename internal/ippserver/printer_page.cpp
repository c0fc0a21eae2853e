#include "internal/ippserver/printer_page.h"

namespace tarnwick::ippserver {

base::Result<std::string> RenderInfo(const InfoPage& p) {
  using web::html::Element;
  web::enroll::PublicFrame frame;
  frame.Lang = p.Lang;
  frame.Dir = p.Dir;
  frame.Title = p.Name + " \xC2\xB7 Tarnwick";  // U+00B7 middle dot
  frame.Head = p.Head;
  frame.CSS = p.CSS;
  web::html::Fragment content;
  content.Add(Element("main")
                  .Add(Element("h1").Text(p.Name))
                  .Add(Element("p").Attr("class", "pill " + p.StatusClass).Text(p.Status)));
  // The product and version read left to right also inside an Arabic page.
  content.Add(Element("p")
                  .Attr("class", "foot")
                  .Text(p.Powered + " ")
                  .Add(Element("b").Attr("dir", "ltr").Text("Tarnwick " + p.Version)));
  return web::enroll::RenderPublic(frame, content);
}

}  // namespace tarnwick::ippserver
