// printer_edit: the form of one printer, and for IPP printers the form that
// reads its capabilities again. Data is an editData.
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/printer_view.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

// A USB identity, shown but never posted.
Element identity(const view& v, std::string_view ident) {
  // There is no input element in this block, so a browser has nothing to send back for it. An
  // empty ident becomes a dash, which keeps the labelled row from looking broken.
  return Element("div")
      .Attr("class", "field")
      .Add(Element("span").Attr("class", "label").Text(v.T("printer.usb_identity")))
      .Add(Element("code")
               .Attr("class", "ident")
               .Attr("dir", "ltr")
               .Text(ident.empty() ? "—" : ident));
}

// A paper size's label: sizes and names that read alike in every language
// stay as they are (left to right), a name of its own is translated.
Element mediaLabel(const view& v, std::string_view label, bool envelope) {
  // The two trade sizes most offered, named differently in each language.
  if (label == "Letter") return Element("span").Text(v.T("media.letter"));
  if (label == "Legal") return Element("span").Text(v.T("media.legal"));
  // isolateRun marks the name inside the translated sentence and said turns that mark into a bdi,
  // so a left-to-right name does not disturb a right-to-left sentence. Letter and Legal have
  // already returned above, even when envelope is set.
  if (envelope)
    return Element("span").Add(said(Sprintf(v.T("media.envelope"), {isolateRun(label)})));
  // Any other label, such as "A4", is shown unchanged.
  return Element("span").Attr("dir", "ltr").Text(label);
}

}  // namespace

// Builds one form with every editable field, filled from the stored printer, and for the two IPP
// kinds adds a second form below it. The fields of all kinds are always written out, and only
// their starting values and labels depend on the stored kind.
base::Result<Fragment> printer_edit(const view& v) {
  // Returns the error at once when v.Data holds another type. On success d points into the view's
  // data and is not owned here.
  TW_ASSIGN_OR_RETURN(const editData* d, data<editData>(v, "printer_edit"));
  const model::Printer& p = d->P;
  Element kind("select");
  kind.Attr("id", "kind").Attr("name", "kind");
  for (const auto& k : d->Kinds) kind.Add(option(k, v.T("kind." + k), p.Kind));

  // The name "edit" is used three times: as the fragment of the action, as the id of the card and
  // as the form given to formError. They must stay the same, or the browser lands elsewhere and
  // the error is not shown in this card.
  Element form = postForm(v, URL::Path("/printers/{}#edit", p.ID));
  form.Attr("class", "card kind-form")
      .Attr("id", "edit")
      .Add(formError(v, "edit"))
      .Add(Element("div")
               .Attr("class", "field")
               .Add(Element("label").Attr("for", "name").Text(v.T("printer.name")))
               .Add(invalid(v, "name",
                            Element("input")
                                .Attr("id", "name")
                                .Attr("name", "name")
                                .Attr("value", p.Name)
                                .Attr("maxlength", 100)
                                .Flag("required")))
               .Add(Element("p")
                        .Attr("class", "hint")
                        .Text(v.T("printer.slug"))
                        .Text(" ")
                        .Add(Element("code").Attr("dir", "ltr").Text("/" + p.Slug))
                        .Text(" ")
                        .Text(v.T("printer.slug_hint"))))
      .Add(formField(v.T("printer.kind"), "kind", invalid(v, "kind", std::move(kind))));
  // Every kind's fields are on the page, so that the kind can change without
  // a script; the style sheet shows only those of the kind chosen.
  bool usbRaw = p.Kind == model::kKindUSBRaw, usbIPP = p.Kind == model::kKindUSBIPP;
  // For a raw USB printer p.URI holds the USB identity and not a network address. It is shown as
  // plain text, and the uri input starts empty under a "change" label, so that saving does not
  // post the identity back as an address.
  if (usbRaw) {
    form.Add(identity(v, p.URI))
        .Add(forKinds("k-ipp", formField(v.T("printer.uri_change"), "uri",
                                         invalid(v, "uri", textInput("uri", "")))));
  } else {
    // The classes name the kinds for which the field shows: a USB IPP printer keeps its address
    // field under both IPP kinds, any other printer has it under ipp alone.
    form.Add(forKinds(
        usbIPP ? "k-ipp k-usb-ipp" : "k-ipp",
        formField(
            v.T("printer.uri"), "uri",
            invalid(v, "uri",
                    textInput("uri", p.URI).Attr("placeholder", "ipp://192.168.1.50/ipp/print")))));
  }
  // A USB IPP printer keeps its identity in p.Queue instead, so here the queue input is the one
  // that starts empty, for the same reason as uri above.
  if (usbIPP) {
    form.Add(identity(v, p.Queue))
        .Add(forKinds("k-system", formField(v.T("printer.queue_change"), "queue",
                                            invalid(v, "queue", textInput("queue", "")))));
  } else {
    form.Add(forKinds("k-system", formField(v.T("printer.queue"), "queue",
                                            invalid(v, "queue", textInput("queue", p.Queue)))));
  }
  if (usbRaw || usbIPP)
    form.Add(Element("p").Attr("class", "hint").Text(v.T("printer.usb_identity_hint")));
  if (d->Weak) form.Add(Element("p").Attr("class", "hint warn").Text(v.T("found.weak_ident")));
  // A stored port of 0 means none was set and is shown as 9100, while 9101 stays 9101. Hiding a
  // block by style does not keep its inputs out of the post, so host and port are sent for other
  // kinds too. An unticked enabled box sends no field at all.
  form.Add(forKinds("k-raw",
                    Element("div")
                        .Attr("class", "row")
                        .Add(formField(v.T("printer.host"), "host",
                                       invalid(v, "host", textInput("host", p.Host))))
                        .Add(formField(
                            v.T("printer.port"), "port",
                            invalid(v, "port",
                                    textInput("port", std::to_string(p.Port == 0 ? 9100 : p.Port))
                                        .Attr("inputmode", "numeric"))))))
      .Add(formField(v.T("printer.language"), "language",
                     invalid(v, "language", printerLanguageSelect(v, p.Language))))
      .Add(Element("label")
               .Attr("class", "check")
               .Add(Element("input")
                        .Attr("type", "checkbox")
                        .Attr("id", "enabled")
                        .Attr("name", "enabled")
                        .Attr("value", "1")
                        .Flag("checked", p.Enabled))
               .Add(Element("span").Text(v.T("printer.enabled"))));
  // The mark for a wrong value goes on the whole fieldset, because the error concerns the set of
  // sizes and the single boxes have no id of their own.
  Element media = invalid(v, "media", Element("fieldset").Attr("id", "media"));
  media.Attr("class", "media")
      .Add(Element("legend").Text(v.T("printer.media")))
      .Add(Element("p").Attr("class", "hint").Text(v.T("printer.media_hint")));
  Element boxes("div");
  boxes.Attr("class", "media-grid");
  // The boxes share one name, so the post carries a media value for each ticked size: two ticks
  // give two values, no tick gives none. m.Name is what is posted, m.Label is only what is read.
  for (const auto& m : d->Media) {
    boxes.Add(Element("label")
                  .Attr("class", "check")
                  .Add(Element("input")
                           .Attr("type", "checkbox")
                           .Attr("name", "media")
                           .Attr("value", m.Name)
                           .Flag("checked", m.Checked))
                  .Add(mediaLabel(v, m.Label, m.Envelope)));
  }
  media.Add(std::move(boxes));
  form.Add(std::move(media))
      .Add(Element("div")
               .Attr("class", "actions")
               .Add(Element("button").Attr("type", "submit").Text(v.T("action.save")))
               .Add(Element("a")
                        .Attr("class", "button secondary")
                        .Attr("href", URL::Path("/printers"))
                        .Text(v.T("action.back"))));
  Fragment f;
  f.Add(std::move(form));
  // HTML does not allow a form inside a form, so the probe is a sibling card with its own anchor
  // and error block. The test uses the stored kind, so choosing another kind in the selection
  // changes nothing here until it is saved.
  if (p.Kind == model::kKindIPP || usbIPP) {
    f.Add(postForm(v, URL::Path("/printers/{}/probe#probe", p.ID))
              .Attr("class", "card")
              .Attr("id", "probe")
              .Add(formError(v, "probe"))
              .Add(Element("p").Attr("class", "hint").Text(v.T("printer.probe_hint")))
              .Add(Element("button")
                       .Attr("type", "submit")
                       .Attr("class", "secondary")
                       .Text(v.T("printer.probe"))));
  }
  return f;
}

}  // namespace tarnwick::web::admin::templates
