// The found-printers card of the printers page: the printers discovery found
// that are not configured yet, each with its one-click add form and, for raw
// printers, Identify; then the search form.
#include <algorithm>

#include "internal/web/admin/printer_view.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

// Turns the result of a printer search into one card of HTML. foundCard decides what stands around
// the list and calls row for each found printer; row describes the printer and puts addForm's form
// beside it. The values of a found printer travel in hidden inputs, so pressing Add posts what the
// page showed. foundRowID(r.Key) ties a row to its outcome: the same id marks the list item, ends
// the address of the Identify post and is compared with v.ErrorForm and v.NoticeForm.
Element hidden(std::string_view name, std::string_view value) {
  return Element("input").Attr("type", "hidden").Attr("name", name).Attr("value", value);
}

// The forms of all rows carry the same d.Once. The address has no row id, unlike that of Identify.
Element addForm(const view& v, const printersData& d, const foundRow& r) {
  // A refused add shows the manual form refilled with the printer's values.
  Element form = postForm(v, URL::Path("/printers/add#add-manual"));
  form.Attr("class", "found-add")
      .Add(onceField(d.Once))
      .Add(hidden("kind", r.Kind))
      .Add(hidden("name", r.Name));
  // The kind decides which fields name the printer. A raw one with port 9100 posts host and port
  // "9100"; a system one posts its URI under the name queue, with no uri field.
  if (r.Kind == "raw") {
    form.Add(hidden("host", r.Host)).Add(hidden("port", std::to_string(r.Port)));
  } else if (r.Kind == "system") {
    form.Add(hidden("queue", r.URI));
  } else {
    form.Add(hidden("uri", r.URI));
    // Here queue comes from Ident and goes along with uri, while for a system printer queue holds
    // the URI.
    if (r.Kind == "usb-ipp") form.Add(hidden("queue", r.Ident));
  }
  return std::move(form)
      .Add(hidden("language", r.Lang))
      .Add(Element("button").Attr("type", "submit").Attr("class", "small").Text(v.T("action.add")));
}

Element row(const view& v, const printersData& d, const foundRow& r) {
  // USB is asked first, so a system printer with USB set is tagged usb. The word ends both the
  // class and the text key: "tag-usb" and "found.usb".
  std::string_view where = r.USB ? "usb" : r.Kind == "system" ? "system" : "network";
  Element name("div");
  name.Attr("class", "found-name").Add(Element("strong").Add(outside(r.Name)));
  // Make "A" and Model "B1" give "A B1", shown only when the name differs from it. Without a Model
  // nothing is added, so a Make alone never shows with its trailing space.
  std::string makeModel = r.Make.empty() ? r.Model : r.Make + " " + r.Model;
  if (!r.Model.empty() && r.Name != makeModel)
    name.Text(" ").Add(Element("small").Attr("class", "muted").Add(outside(makeModel)));
  Element info("div");
  info.Attr("class", "found-info")
      .Add(Element("div")
               .Attr("class", "found-tags")
               .Add(Element("span")
                        .Attr("class", "tag tag-" + std::string(where))
                        .Add(Element("span").Attr("class", "ico").Attr("aria-hidden", "true"))
                        .Text(v.T("found." + std::string(where))))
               .Add(Element("span")
                        .Attr("class", r.Labels ? "tag tag-labels" : "tag")
                        .Text(v.T(r.Labels ? "found.labels" : "found.paper"))))
      .Add(std::move(name))
      .Add(Element("div").Attr("class", "found-target").Attr("dir", "ltr").Text(r.Target));
  if (r.Weak) info.Add(Element("p").Attr("class", "hint warn").Text(v.T("found.weak_ident")));
  if (r.OddPort) info.Add(Element("p").Attr("class", "hint warn").Text(v.T("found.odd_port")));
  Element actions("div");
  actions.Attr("class", "found-actions").Add(addForm(v, d, r));
  std::string id = foundRowID(r.Key);
  if (r.Identify) {
    // Lands on this row, where the outcome of the identification stands.
    actions.Add(postForm(v, URL::Path("/printers/identify#{}", id))
                    .Add(hidden("key", r.Key))
                    .Add(Element("button")
                             .Attr("type", "submit")
                             .Attr("class", "secondary small")
                             .Text(v.T("found.identify"))));
  }
  Element li("li");
  li.Attr("id", id).Add(std::move(info)).Add(std::move(actions));
  // Asked for by the row's id; an empty outcome gets no wrapper.
  Fragment outcome = formOutcome(v, id);
  if (!outcome.Empty()) li.Add(Element("div").Attr("class", "found-outcome").Add(outcome));
  return li;
}

}  // namespace

Element foundCard(const view& v, const printersData& d) {
  Element card("section");
  card.Attr("class", "card").Attr("id", "found").Add(Element("h2").Text(v.T("found.title")));
  // An outcome about a row that is no longer listed stands at the top of the
  // card, under the row's id, so that the post still lands on it.
  bool rowShown = std::any_of(d.Found.begin(), d.Found.end(), [&](const foundRow& r) {
    std::string id = foundRowID(r.Key);
    return id == v.ErrorForm || id == v.NoticeForm;
  });
  // The error's form comes before the notice's, and the break keeps it to one block. Once a listed
  // row matches either id, nothing is put here. Ids without the prefix "found-" are passed over.
  for (const std::string& form : {v.ErrorForm, v.NoticeForm}) {
    if (!rowShown && form.starts_with("found-")) {
      card.Add(Element("div").Attr("id", form).Add(formOutcome(v, form)));
      break;
    }
  }
  Element hint("p");
  hint.Attr("class", "hint").Text(v.T("found.hint"));
  // A default Time means no scan time is known, and the sentence is left out.
  if (d.Scanned != base::Time{})
    hint.Text(" ").Text(v.T("found.scanned")).Text(" ").Add(when(d.Scanned));
  card.Add(std::move(hint));
  // Printers that only announce themselves are not found while the search
  // over mDNS is off: "No new printers found." alone would read as none there.
  if (d.MDNSOff)
    card.Add(Element("div")
                 .Attr("class", "error")
                 .Attr("id", "mdns-off")
                 .Attr("role", "status")
                 .Add(Element("p").Text(v.T("found.mdns_off")))
                 .Add(Element("p").Text(v.T("found.mdns_off_fix")))
                 .Add(Element("code")
                          .Attr("dir", "ltr")
                          .Text("sudo apt-get install avahi-daemon && sudo systemctl enable --now "
                                "avahi-daemon")));
  if (!d.FindError.empty())
    card.Add(Element("div")
                 .Attr("class", "error")
                 .Add(Element("p").Text(v.T("err.browse")))
                 .Add(Element("code").Attr("dir", "ltr").Text(d.FindError)));
  // The list is shown even when an error block stands above it.
  if (!d.Found.empty()) {
    Element list("ul");
    list.Attr("class", "found");
    bool identify = false;
    for (const auto& r : d.Found) {
      list.Add(row(v, d, r));
      // One row that offers Identify is enough for the hint, which then stands once under the
      // list.
      identify = identify || r.Identify;
    }
    card.Add(std::move(list));
    if (identify) card.Add(Element("p").Attr("class", "hint").Text(v.T("found.identify_hint")));
  } else if (d.Searched || d.Finder) {
    // An empty list is called empty only after a search or with a Finder; otherwise the card says
    // nothing about results.
    card.Add(Element("p").Attr("class", "muted").Text(v.T("printer.found_none")));
  }
  card.Add(postForm(v, URL::Path("/printers/find"))
               .Attr("class", "find")
               .Add(Element("button")
                        .Attr("type", "submit")
                        .Attr("class", "secondary")
                        .Text(v.T("printer.find")))
               .Add(Element("p").Attr("class", "hint").Text(v.T("printer.find_hint"))));
  return card;
}

}  // namespace tarnwick::web::admin::templates
