// Each TW_CASE is code the builder must refuse at compile time (see
// CMakeLists.txt); case 0 is the same code written the right way.
#include <string>

#include "internal/web/html/html.h"

namespace h = tarnwick::web::html;

void page(const std::string& input) {
#if TW_CASE == 0
  auto e = h::Element("a")
               .Attr("href", h::URL::Path("/printers/{}/probe", input))
               .Attr("class", input)
               .Flag("hidden")
               .Text(input)
               .Add(h::Trusted("<b>constant</b>"));
  h::Element p("p");
  p.Add(h::Style("p{margin:0}"));
  (void)e;
#elif TW_CASE == 1   // an address attribute with text
  (void)h::Element("a").Attr("href", input);
#elif TW_CASE == 2   // an address attribute with a literal
  (void)h::Element("a").Attr("href", "javascript:alert(1)");
#elif TW_CASE == 3   // an event handler
  (void)h::Element("a").Attr("onclick", "x");
#elif TW_CASE == 4   // inline style
  (void)h::Element("a").Attr("style", "color:red");
#elif TW_CASE == 5   // a script element
  (void)h::Element("script");
#elif TW_CASE == 6   // a style element except through Style(Trusted)
  (void)h::Element("style");
#elif TW_CASE == 7   // an element name from input
  (void)h::Element(input.c_str());
#elif TW_CASE == 8   // Trusted from input
  (void)h::Trusted(input.c_str());
#elif TW_CASE == 9   // Trusted from a run-time string_view
  (void)h::Trusted(std::string_view(input));
#elif TW_CASE == 10  // a URL literal that is not our path
  (void)h::URL::Path("//evil.example/");
#elif TW_CASE == 11  // a URL literal with another scheme
  (void)h::URL::Path("javascript:alert(1)");
#elif TW_CASE == 12  // a URL attribute name for text through Flag
  (void)h::Element("form").Flag("action");
#elif TW_CASE == 13  // a part right after the leading "/": empty, it makes "//..."
  (void)h::URL::Path("/{}/x", input);
#elif TW_CASE == 14  // fewer parts than placeholders
  (void)h::URL::Path("/printers/{}/probe/{}", input);
#elif TW_CASE == 15  // more parts than placeholders
  (void)h::URL::Path("/printers", input);
#endif
}
