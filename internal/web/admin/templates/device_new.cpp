// device_new: the new-device form, and the page that shows a new or renewed
// enrollment link with its QR code. Data is a devicesData.
#include <algorithm>

#include "internal/web/admin/records.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

// key names the text, "action.done" or "action.back", and cls the look; the target is the device
// list in either case.
Element backLink(const view& v, std::string_view key, std::string_view cls) {
  return Element("a").Attr("class", cls).Attr("href", URL::Path("/devices")).Text(v.T(key));
}

// The page after a device was created or renewed. QR and LinkURL may be unset and are dereferenced
// further down, so a missing one becomes an error before any markup is built.
base::Result<Fragment> linkPage(const view& v, const devicesData& d) {
  if (!d.QR || !d.LinkURL) return base::Failf("templates: device_new: the link is missing");
  Element card("section");
  card.Attr("class", "card enroll").Add(Element("h2").Add(Element("bdi").Text(d.Device)));
  // A renewal has ended the phone's key: it is cut off until it has this link.
  if (d.Renewal)
    card.Add(Element("p")
                 .Attr("class", "notice")
                 .Attr("role", "status")
                 .Text(v.T("device.renewed_notice")));
  // card is moved from here, so anything optional, such as the renewal notice, has to be added to
  // it earlier.
  return Fragment().Add(
      std::move(card)
          .Add(Element("img")
                   .Attr("class", "qr")
                   .Attr("src", *d.QR)
                   .Attr("alt", v.T("device.qr_alt"))
                   .Attr("width", 320)
                   .Attr("height", 320))
          .Add(Element("p").Text(v.T("device.instructions")))
          .Add(Element("p")
                   .Attr("class", "enroll-link")
                   .Add(Element("a")
                            .Attr("id", "enroll-link")
                            .Attr("href", *d.LinkURL)
                            .Attr("dir", "ltr")
                            .Text(d.Link)))
          // The same link in a field of its own, to select and copy in one go.
          .Add(Element("input")
                   .Attr("class", "enroll-copy")
                   .Attr("value", d.Link)
                   .Attr("aria-label", v.T("device.link_hint"))
                   .Attr("dir", "ltr")
                   .Flag("readonly"))
          .Add(Element("p").Attr("class", "hint").Text(v.T("device.link_hint")))
          .Add(
              Element("p").Attr("class", "enroll-done").Add(backLink(v, "action.done", "button"))));
}

// One checkbox for each printer, all named "printer", so the form sends one value for each ticked
// box and none when nothing is ticked.
Element printerChoice(const view& v, const devicesData& d) {
  // The id is also the field name that invalid compares with the view's ErrorField. On a match the
  // whole fieldset is marked and points to the form's error text.
  Element set = invalid(v, "printers", Element("fieldset").Attr("id", "printers"));
  set.Add(Element("legend").Text(v.T("device.printers")));
  if (d.Printers.empty()) set.Add(Element("p").Attr("class", "muted").Text(v.T("printer.none")));
  for (const model::Printer& p : d.Printers) {
    // Keeps the choice when the form is shown again. With printers 1, 2, 3 and a selection of 2
    // and 5, box 2 is ticked and 5 has no box, so it is not sent again.
    bool ticked = std::find(d.Selected.begin(), d.Selected.end(), p.ID) != d.Selected.end();
    set.Add(Element("label")
                .Attr("class", "check")
                .Add(Element("input")
                         .Attr("type", "checkbox")
                         .Attr("name", "printer")
                         .Attr("value", p.ID)
                         .Flag("checked", ticked))
                .Add(Element("span").Add(outside(p.Name))));
  }
  set.Add(Element("p").Attr("class", "hint").Text(v.T("device.printers_hint")));
  return set;
}

}  // namespace

// Picks one of three pages by Created and Renewal: the link, the way back alone, or the empty or
// refilled form. Data of another type ends in the error that data returns.
base::Result<Fragment> device_new(const view& v) {
  TW_ASSIGN_OR_RETURN(const devicesData* d, data<devicesData>(v, "device_new"));
  // Has to come before the Renewal test: a renewal that succeeded has both flags set, and would
  // otherwise show only the way back and lose its link.
  if (d->Created) return linkPage(v, *d);
  // A renewal that could not make a link: the error and the way back only.
  if (d->Renewal)
    return Fragment().Add(Element("p").Add(backLink(v, "action.back", "button secondary")));
  // "new-device" ties three things together: the fragment in the action, the card's id that it
  // scrolls to, and the form name under which formError looks for a message. Changing one alone
  // would lose the error or the scroll position.
  Element form = postForm(v, URL::Path("/devices/new#new-device"));
  form.Attr("class", "card")
      .Attr("id", "new-device")
      .Add(onceField(d->Once))
      .Add(formError(v, "new-device"));
  // The label's target, the input's id and the name given to invalid must all stay "name", or the
  // label and the error mark come loose from the field. The maxlength limits typing in the browser
  // only, so it does not bound what a request can carry.
  form.Add(formField(v.T("device.name"), "name",
                     invalid(v, "name",
                             Element("input")
                                 .Attr("id", "name")
                                 .Attr("name", "name")
                                 .Attr("value", d->Name)
                                 .Attr("placeholder", v.T("device.name_placeholder"))
                                 .Attr("maxlength", 100)),
                     v.T("device.name_hint")))
      .Add(printerChoice(v, *d))
      .Add(Element("div")
               .Attr("class", "actions")
               .Add(Element("button").Attr("type", "submit").Text(v.T("device.create")))
               .Add(backLink(v, "action.back", "button secondary")));
  return Fragment().Add(std::move(form));
}

}  // namespace tarnwick::web::admin::templates
