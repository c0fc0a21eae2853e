/*
 * Builds the complete HTML text of a public page from a frame and the caller's content. Two
 * constants hold the icon links and the style sheet; PublicHead and PublicCSS wrap them as trusted
 * markup, and a PublicFrame takes them as its defaults. RenderPublic assembles head and body with
 * the element builder, which escapes the title, language and direction but copies trusted markup
 * as it stands.
 */
#include "internal/web/enroll/public_page.h"

#include <string_view>

namespace tarnwick::web::enroll {

namespace {

// There is no line feed at the end: the builder takes the whole string as one part of the head and
// puts the line break after it.
constexpr std::string_view kHead =
    R"(<link rel="icon" href="/static/tarnwick-favicon.svg" type="image/svg+xml">)"
    "\n"
    R"(<link rel="icon" href="/static/favicon-32.png" sizes="32x32" type="image/png">)"
    "\n"
    R"(<link rel="apple-touch-icon" href="/static/apple-touch-icon.png">)";

// One style for every public page. The Arabic rules (html[lang="ar"]) give
// Scheherazade New the larger size its script needs to read as well as the
// Latin text beside it.
constexpr std::string_view kCSS = R"css(
@font-face{font-family:"Plus Jakarta Sans";src:url(/static/PlusJakartaSans-VF.woff2) format("woff2");font-weight:200 800;font-style:normal;font-display:swap}
@font-face{font-family:"Scheherazade New";src:url(/static/ScheherazadeNew-Regular.woff2) format("woff2");font-weight:400;font-style:normal;font-display:swap}
@font-face{font-family:"Scheherazade New";src:url(/static/ScheherazadeNew-Bold.woff2) format("woff2");font-weight:700;font-style:normal;font-display:swap}
*,*::before,*::after{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;min-height:100vh;min-height:100dvh;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:24px;padding:32px 16px;background:#F5F6F4;color:#111418;font-family:"Plus Jakarta Sans","Scheherazade New",system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:16px;line-height:1.5}
.logo{display:block;width:168px;height:auto}
main{width:100%;max-width:400px;padding:32px 24px;background:#FFFFFF;border:1px solid #E6E8E3;border-radius:16px;box-shadow:0 1px 2px rgba(17,20,24,.04),0 12px 32px rgba(17,20,24,.06);text-align:center}
p{margin:8px 0;font-size:17px}
.note{font-size:15px;color:#5B6159}
h1{margin:0 0 12px;font-size:22px;font-weight:800;letter-spacing:-.01em;line-height:1.3;overflow-wrap:anywhere}
.pill{display:inline-flex;align-items:center;gap:8px;padding:4px 14px;border-radius:999px;font-size:15px;font-weight:600}
.pill::before{content:"";flex:none;width:8px;height:8px;border-radius:50%;background:currentColor}
.pill.ok{color:#156F31;background:#E7F4EA}
.pill.busy{color:#8A5A00;background:#FDF3DC}
.pill.stop{color:#A3261A;background:#FBE9E7}
.foot{margin:0;font-size:13px;color:#5B6159}
.foot b{font-weight:700;color:#111418}
html[lang="ar"] body{font-size:19px;line-height:1.8}
html[lang="ar"] p{font-size:20px}
html[lang="ar"] .note{font-size:18px}
html[lang="ar"] h1{font-size:26px;font-weight:700;letter-spacing:normal}
html[lang="ar"] .pill{font-size:18px}
html[lang="ar"] .foot{font-size:16px}
html[lang="ar"] .foot b{font-size:14px}
)css";

}  // namespace

// Trusted accepts text fixed at compile time, so kHead has to stay constexpr.
html::Trusted PublicHead() { return html::Trusted(kHead); }

// The text enters the style element unescaped, so it must not contain a closing style tag. In the
// body rule, a browser that does not know the dvh unit drops the second min-height and keeps the
// one in vh.
html::Trusted PublicCSS() { return html::Trusted(kCSS); }

// Neither Lang nor Dir is derived from the other: an Arabic page needs both "ar" and "rtl" from
// the caller.
std::string RenderPublic(const PublicFrame& f, const html::Fragment& content) {
  using html::Element;
  auto meta = [](std::string_view name, std::string_view value) {
    return Element("meta").Attr("name", name).Attr("content", value);
  };
  // Parts are written in the order they are added. The character set comes first because browsers
  // look for it near the start of the document.
  auto head = Element("head")
                  .Add(Element("meta").Attr("charset", "utf-8"))
                  .Add(meta("viewport", "width=device-width, initial-scale=1"))
                  .Add(meta("robots", "noindex"))
                  .Add(meta("theme-color", "#F5F6F4"))
                  .Add(Element("title").Text(f.Title))
                  .Add(f.Head)
                  .Add(html::Style(f.CSS));
  // Width and height tell the browser the logo's proportions before the image has loaded, so the
  // content below does not jump. The parts of content become direct children of body, which its
  // flex column spaces 24px apart.
  auto body = Element("body")
                  .Add(Element("img")
                           .Attr("class", "logo")
                           .Attr("src", html::URL::Path("/static/tarnwick-logo.svg"))
                           .Attr("alt", "Tarnwick")
                           .Attr("width", 168)
                           .Attr("height", 35))
                  .Add(content);
  // The language also selects the type size: html[lang="ar"] matches that exact value, so "ar-EG"
  // would get the sizes meant for Latin text.
  return html::Document(Element("html")
                            .Attr("lang", f.Lang)
                            .Attr("dir", f.Dir)
                            .Add(std::move(head))
                            .Add(std::move(body)));
}

}  // namespace tarnwick::web::enroll
