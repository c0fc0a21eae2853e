// printers: the list of printers, the found-printers card and the manual
// add form. Data is a printersData.
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/printer_view.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

// The label repeats the column heading, so that a narrow screen can show it beside the value once
// the table is no longer laid out in columns.
Element cell(std::string_view label) { return Element("td").Attr("data-label", label); }

// The kind as the list names it: the raw kind's name says port 9100, so a raw
// printer on another port is just "Raw".
std::string kindText(const view& v, const model::Printer& p) {
  // Port 0 means none was set and keeps the usual name. So 0 and 9100 both read as the raw kind,
  // and 9101 reads as "kind.raw_port".
  if (p.Kind == model::kKindRaw && p.Port != 0 && p.Port != 9100) return v.T("kind.raw_port");
  return v.T("kind." + p.Kind);
}

// Whether phones see the printer, and under it what the printer says of
// itself (not answering, out of paper), or else what its newest job met
// there, linked to that job.
Element stateCell(const view& v, const printerRow& p) {
  // One block in the cell: a narrow screen lays the cell out as a row of its
  // label and this block.
  Element c("div");
  c.Add(Element("span")
            .Attr("class", p.Enabled ? "pill ok" : "pill off")
            .Text(v.T(p.Enabled ? "printer.enabled" : "printer.disabled")));
  // A ConditionJob of 0 means the words come from the printer itself and are shown without a link.
  // With job 42 the text becomes the "last job" sentence holding 42 and the condition, linked to
  // the row job-42 on the jobs page. An empty condition leaves only the pill.
  if (!p.Condition.empty() && p.ConditionJob == 0)
    c.Add(Element("span").Attr("class", "printer-condition").Add(said(p.Condition)));
  else if (!p.Condition.empty())
    c.Add(Element("a")
              .Attr("class", "printer-condition")
              .Attr("href", URL::Path("/jobs#job-{}", p.ConditionJob))
              .Add(said(Sprintf(v.T("printer.last_job"), {p.ConditionJob, p.Condition}))));
  return cell(v.T("printer.state")).Attr("class", "printer-state").Add(std::move(c));
}

// Builds the heading row and then one body row for each printer, in the order of d.Printers. It is
// called only when there is at least one printer.
Element printerTable(const view& v, const printersData& d) {
  Element head("tr");
  // These keys must keep the order of the cells added below, each of which names the same key
  // again as its own label.
  for (std::string_view k :
       {"printer.name", "printer.kind", "printer.address", "printer.language", "printer.state"})
    head.Add(Element("th").Attr("scope", "col").Text(v.T(k)));
  // The sixth heading is empty and stands over the edit buttons, so that the heading row has as
  // many cells as the body rows.
  head.Add(Element("th").Attr("scope", "col"));
  Element body("tbody");
  // The name is free text and gets a bdi of its own through outside, while slug and address are
  // always set left to right. The edit link goes by ID, not by slug.
  for (const auto& p : d.Printers) {
    body.Add(Element("tr")
                 .Add(cell(v.T("printer.name"))
                          .Attr("class", "lead")
                          .Add(Element("div")
                                   .Add(Element("strong").Add(outside(p.Name)))
                                   .Add(Element("div")
                                            .Attr("class", "muted slug")
                                            .Attr("dir", "ltr")
                                            .Text("/" + p.Slug))))
                 .Add(cell(v.T("printer.kind")).Text(kindText(v, p)))
                 .Add(cell(v.T("printer.address"))
                          .Add(Element("span")
                                   .Attr("class", "addr")
                                   .Attr("dir", "ltr")
                                   .Add(withWholePorts(p.Target))))
                 .Add(cell(v.T("printer.language")).Text(v.T("lang." + p.Language)))
                 .Add(stateCell(v, p))
                 .Add(Element("td")
                          .Attr("class", "act")
                          .Add(Element("a")
                                   .Attr("class", "button secondary small")
                                   .Attr("href", URL::Path("/printers/{}", p.ID))
                                   .Text(v.T("action.edit")))));
  }
  return Element("table")
      .Attr("class", "stack printers")
      .Add(Element("thead").Add(std::move(head)))
      .Add(std::move(body));
}

// The fields start from d.Add and not from a stored printer. As on the edit page, the blocks of
// all three kinds are present, and the class kind-form lets the style sheet pick the one to show.
Element addCard(const view& v, const printersData& d) {
  const addForm& a = d.Add;
  Element kind("select");
  kind.Attr("id", "kind").Attr("name", "kind");
  // Only kinds that can be described by typing are offered, so the USB kinds known to the edit
  // page are absent. The key is built from a std::string because a string literal and a
  // string_view cannot be joined with +.
  for (std::string_view k : {"ipp", "raw", "system"})
    kind.Add(option(k, v.T("kind." + std::string(k)), a.Kind));
  // The fragment names the section around the form, "add-manual", and not the form's own id "add".
  // The error block is looked up under the section's name as well and stands above the form.
  Element form = postForm(v, URL::Path("/printers/add#add-manual"));
  form.Attr("id", "add")
      .Attr("class", "kind-form")
      .Add(onceField(d.Once))
      .Add(formField(v.T("printer.name"), "name",
                     invalid(v, "name", textInput("name", a.Name, false).Attr("maxlength", 100))))
      .Add(formField(v.T("printer.kind"), "kind", invalid(v, "kind", std::move(kind)),
                     v.T("printer.kind_hint")))
      .Add(forKinds("k-ipp",
                    formField(v.T("printer.uri"), "uri",
                              invalid(v, "uri",
                                      textInput("uri", a.URI)
                                          .Attr("placeholder", "ipp://192.168.1.50/ipp/print")))))
      .Add(forKinds("k-system", formField(v.T("printer.queue"), "queue",
                                          invalid(v, "queue", textInput("queue", a.Queue, false)))))
      .Add(forKinds(
          "k-raw",
          Element("div")
              .Attr("class", "row")
              .Add(
                  formField(v.T("printer.host"), "host",
                            invalid(v, "host",
                                    textInput("host", a.Host).Attr("placeholder", "192.168.1.60"))))
              .Add(formField(
                  v.T("printer.port"), "port",
                  invalid(v, "port", textInput("port", a.Port).Attr("inputmode", "numeric"))))))
      .Add(formField(v.T("printer.language"), "language",
                     invalid(v, "language", printerLanguageSelect(v, a.Language))));
  // An ID of 0 means that no matching printer was found, and the plain add button is enough.
  // Otherwise that button is replaced by a link to the existing printer and a submit button named
  // "again". A browser sends a button's name only when that button submits the form, so again=1
  // tells a deliberate second add from a first try.
  if (d.Same.ID == 0) {
    form.Add(Element("button").Attr("type", "submit").Text(v.T("action.add")));
  } else {
    // The warning of a printer already added: open it, or add this anyway.
    form.Add(Element("div")
                 .Attr("class", "actions")
                 .Add(Element("a")
                          .Attr("class", "button secondary")
                          .Attr("id", "open-same")
                          .Attr("href", URL::Path("/printers/{}", d.Same.ID))
                          // One flex item: the button's gap would stand between
                          // the words and the name.
                          .Add(Element("span").Add(
                              said(Sprintf(v.T("printer.open_same"), {isolateRun(d.Same.Name)})))))
                 .Add(Element("button")
                          .Attr("type", "submit")
                          .Attr("name", "again")
                          .Attr("value", "1")
                          .Text(v.T("printer.add_anyway"))));
  }
  return Element("section")
      .Attr("class", "card")
      .Attr("id", "add-manual")
      .Add(Element("h2").Text(v.T("printer.add_manual")))
      .Add(formError(v, "add-manual"))
      .Add(std::move(form));
}

}  // namespace

// Puts the list, the found printers and the manual form one below the other. It fails only when
// the view does not carry a printersData.
base::Result<Fragment> printers(const view& v) {
  TW_ASSIGN_OR_RETURN(const printersData* d, data<printersData>(v, "printers"));
  Fragment f;
  // An empty list gives a short sentence in place of a table with headings and no rows.
  if (d->Printers.empty())
    f.Add(Element("section")
              .Attr("class", "card")
              .Add(Element("p").Attr("class", "muted").Text(v.T("printer.none"))));
  else
    f.Add(Element("section")
              .Attr("class", "list")
              .Add(printerTable(v, *d))
              .Add(Element("p").Attr("class", "hint").Text(v.T("printer.enabled_hint"))));
  // Both cards follow whether or not the list is empty, so the first printer can be added from
  // this same page.
  f.Add(foundCard(v, *d));
  f.Add(addCard(v, *d));
  return f;
}

}  // namespace tarnwick::web::admin::templates
