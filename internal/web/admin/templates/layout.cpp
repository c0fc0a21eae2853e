// layout: the document around every page, and the blocks that several pages
// share (the site fields, the language selection, the csrf field).
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

// Wraps a page's content in the full HTML document and supplies form parts that pages place in
// their own forms. layout writes the head, then the top bar for a signed-in user or a plain logo
// header, then the messages and the content inside main. Everything is read from the view: its
// texts, language, sign-in state, banners and CSRF value. Messages that belong to a form are not
// shown here but left to that form, so ErrorForm and NoticeForm decide where a message appears.
struct navEntry {
  std::string_view name;
  URL href;
};

// An entry's name serves twice: it is compared with v.Nav to mark the current page, and it ends
// the text key, so "jobs" is labelled by "nav.jobs". A v.Nav that matches no entry marks none.
Element topBar(const view& v) {
  const navEntry entries[] = {{"printers", URL::Path("/printers")},
                              {"devices", URL::Path("/devices")},
                              {"jobs", URL::Path("/jobs")},
                              {"odoo", URL::Path("/odoo")},
                              {"settings", URL::Path("/settings")}};
  Element nav("nav");
  nav.Attr("class", "nav");
  for (const auto& e : entries) {
    Element a("a");
    a.Attr("href", e.href);
    if (e.name == v.Nav) a.Attr("class", "on").Attr("aria-current", "page");
    a.Text(v.T("nav." + std::string(e.name)));
    nav.Add(std::move(a));
  }
  // Signing out is a post with the CSRF field, not a link, so that merely following or preloading
  // an address does not end the session.
  Element out = Element("form")
                    .Attr("class", "logout")
                    .Attr("method", "post")
                    .Attr("action", URL::Path("/logout"))
                    .Add(csrfField(v))
                    .Add(Element("button")
                             .Attr("type", "submit")
                             .Attr("class", "linkish")
                             .Text(v.T("nav.logout")));
  return Element("header")
      .Attr("class", "top")
      .Add(Element("div")
               .Attr("class", "top-in")
               .Add(Element("a")
                        .Attr("class", "brand")
                        .Attr("href", URL::Path("/printers"))
                        .Add(Element("img")
                                 .Attr("src", URL::Path("/static/tarnwick-logo-dark.svg"))
                                 .Attr("alt", "Tarnwick")
                                 .Attr("width", 134)
                                 .Attr("height", 28)))
               .Add(std::move(nav))
               .Add(std::move(out)));
}

// Danger sets the look and the role together: screen readers announce an alert at once and a
// status when they are idle.
Element bannerBlock(const view& v, const banner& b) {
  Element div("div");
  div.Attr("class", b.Danger ? "banner danger" : "banner")
      .Attr("role", b.Danger ? "alert" : "status");
  Element text("span");
  text.Attr("class", "banner-text").Add(said(b.Text));
  // Under the words, as the cards show a system's error: a left-to-right
  // line of its own, which an Arabic sentence around it cannot reorder.
  if (!b.Detail.empty())
    text.Add(Element("code").Attr("class", "tech").Attr("dir", "ltr").Text(b.Detail));
  div.Add(std::move(text));
  // Link is text and must parse as a path; if it does not, the link is dropped and the banner
  // still shows. LinkText is a text key, whereas b.Text is shown as words already made.
  if (!b.Link.empty()) {
    if (auto u = URL::ParsePath(b.Link))
      div.Add(Element("a").Attr("href", *u).Text(v.T(b.LinkText)));
  }
  // Dismiss follows the same rule: without a path that parses there is no button.
  if (!b.Dismiss.empty()) {
    if (auto u = URL::ParsePath(b.Dismiss)) {
      div.Add(Element("form")
                  .Attr("method", "post")
                  .Attr("action", *u)
                  .Add(csrfField(v))
                  .Add(Element("button")
                           .Attr("type", "submit")
                           .Attr("class", "secondary small")
                           .Text(v.T("banner.dismiss"))));
    }
  }
  return div;
}

// forID must equal the id of the input inside, or a click on the label does not reach it. The
// input may come already wrapped by invalid. An empty hint adds no paragraph.
Element field(std::string_view label, std::string_view forID, Element input,
              std::string_view hint = {}) {
  Element div("div");
  div.Attr("class", "field");
  div.Add(Element("label").Attr("for", forID).Text(label));
  div.Add(std::move(input));
  if (!hint.empty()) div.Add(Element("p").Attr("class", "hint").Add(said(hint)));
  return div;
}

}  // namespace

Element csrfField(const view& v) {
  return Element("input").Attr("type", "hidden").Attr("name", "csrf").Attr("value", v.CSRF);
}

// selected is passed in and need not be v.Lang. If it matches no code, no option is flagged and
// the browser shows the first one. The fixed id "lang" allows one such selection per page.
Element langSelect(const view& v, std::string_view selected) {
  Element sel("select");
  sel.Attr("id", "lang").Attr("name", "lang");
  for (const auto& l : v.Langs) {
    sel.Add(Element("option")
                .Attr("value", l.Code)
                .Attr("lang", l.Code)
                .Flag("selected", l.Code == selected)
                .Text(l.Name));
  }
  return sel;
}

// down may be null, which means there is no port failure to show. The caller supplies the form
// element around these fields, and the CSRF field with it.
Fragment sitefields(const view& v, const siteForm& site, const portDown* down) {
  // "public_port_down" is the id of the error block added below, and is passed only when that
  // block exists; change the two together. The port is built ahead of the chain because the block
  // still has to be added to it.
  Element port = field(v.T("settings.port"), "public_port",
                       invalid(v, "public_port",
                               Element("input")
                                   .Attr("id", "public_port")
                                   .Attr("name", "public_port")
                                   .Attr("value", site.Port)
                                   .Attr("inputmode", "numeric")
                                   .Attr("dir", "ltr"),
                               down ? "public_port_down" : ""),
                       v.T("settings.port_hint"));
  // Added to the finished field, so the block stands under the port's hint.
  if (down) {
    port.Add(
        Element("div")
            .Attr("class", "error")
            .Attr("id", "public_port_down")
            .Add(Element("p").Add(said(Sprintf(v.T("settings.port_down"), {int64_t{down->Port}}))))
            .Add(Element("pre").Attr("dir", "ltr").Text(down->Error)));
  }
  return Fragment()
      .Add(field(v.T("settings.host"), "public_host",
                 invalid(v, "public_host",
                         Element("input")
                             .Attr("id", "public_host")
                             .Attr("name", "public_host")
                             .Attr("value", site.Host)
                             .Attr("placeholder", "print.example.com")
                             .Attr("autocapitalize", "off")
                             .Attr("autocomplete", "off")
                             .Attr("spellcheck", "false")
                             .Attr("dir", "ltr")),
                 v.T("settings.host_hint")))
      .Add(std::move(port))
      .Add(field(v.T("settings.email"), "acme_email",
                 invalid(v, "acme_email",
                         Element("input")
                             .Attr("id", "acme_email")
                             .Attr("name", "acme_email")
                             .Attr("type", "email")
                             .Attr("value", site.Email)
                             .Attr("autocapitalize", "off")
                             .Attr("dir", "ltr"))));
}

// v.Title is a text key; its text is both the heading and the start of the window title, as in
// "Printers · Tarnwick".
std::string layout(const view& v, const Fragment& content) {
  std::string title = v.T(v.Title);
  // The charset comes first because browsers look for it only near the start of the document.
  auto head = Element("head")
                  .Add(Element("meta").Attr("charset", "utf-8"))
                  .Add(Element("meta")
                           .Attr("name", "viewport")
                           .Attr("content", "width=device-width, initial-scale=1"))
                  .Add(Element("meta").Attr("name", "theme-color").Attr("content", "#111418"))
                  .Add(Element("title").Text(title + " · Tarnwick"))
                  .Add(v.Head())
                  .Add(Element("link")
                           .Attr("rel", "stylesheet")
                           .Attr("href", URL::Path("/static/style.css")));
  Element body("body");
  body.Attr("class", v.LoggedIn ? "app" : "solo");
  // Without a sign-in there is no navigation and no sign-out form, just the logo.
  if (v.LoggedIn) {
    body.Add(topBar(v));
  } else {
    body.Add(Element("header")
                 .Attr("class", "solo-head")
                 .Add(Element("img")
                          .Attr("src", URL::Path("/static/tarnwick-logo.svg"))
                          .Attr("alt", "Tarnwick")
                          .Attr("width", 192)
                          .Attr("height", 40)));
  }
  Element main("main");
  main.Add(Element("h1").Text(title));
  // The order in main is notice, banners, error, content. A notice with a NoticeForm is skipped
  // here.
  if (!v.Notice.empty() && v.NoticeForm.empty())
    main.Add(Element("p").Attr("class", "notice").Attr("role", "status").Add(said(v.Notice)));
  for (const auto& b : v.Banners) main.Add(bannerBlock(v, b));
  // An error that belongs to a form is shown in that form's card.
  if (!v.Error.empty() && v.ErrorForm.empty()) main.Add(errorBlock(v));
  main.Add(content);
  body.Add(std::move(main));
  // dir sets the direction of the whole page; parts such as addresses and error texts set their
  // own "ltr" against it.
  return html::Document(Element("html")
                            .Attr("lang", v.Lang)
                            .Attr("dir", v.Dir)
                            .Add(std::move(head))
                            .Add(std::move(body)));
}

}  // namespace tarnwick::web::admin::templates
