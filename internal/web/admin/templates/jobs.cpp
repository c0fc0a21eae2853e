// jobs: the newest jobs with their hints. Data is a jobsData.
#include <algorithm>

#include "internal/web/admin/records.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;

namespace {

// The sender: each value from a phone in a bdi of its own, so that a Latin
// device name and an Arabic "(deleted)" each keep their order.
Element fromCell(std::string_view label, const jobRow& j) {
  // One inline block: a narrow screen lays the cell out as a flex row, which
  // would make each piece an item of its own.
  // Each name (with our words that belong to it) is kept whole, and the
  // separator stays at the end of the name before it: a line may break only
  // after the separator.
  Element from("span");
  from.Attr("class", "job-from");
  Element whole = Element("span").Attr("class", "whole");
  for (const fromPart& p : j.FromParts) {
    if (p.Sep) {
      from.Add(std::move(whole.Text("\u00a0·"))).Text(" ");
      whole = Element("span").Attr("class", "whole");
    } else if (p.Outside) {
      whole.Add(outside(p.Text));
    } else {
      whole.Text(p.Text);
    }
  }
  from.Add(std::move(whole));
  Element td("td");
  td.Attr("data-label", label);
  if (!j.FromParts.empty()) td.Add(std::move(from));
  return td;
}

// The printer's name, or the address a raw job went to as the printers
// page shows addresses.
Element printerText(const jobRow& j) {
  if (!j.PrinterIsTarget) return Element("bdi").Text(j.Printer);
  return Element("bdi")
      .Attr("dir", "ltr")
      .Attr("class", "addr job-target")
      .Add(withWholePorts(j.Printer));
}

// The title a job was given, or the system's word for none in the page's
// language (stored as the printing side names it). A word that holds
// hyphens ("Rechnung-2026-0042.pdf") is kept whole where the table has
// room: a browser would break it at each hyphen first.
Element titleText(const view& v, std::string_view title) {
  if (title == "Untitled") return Element("span").Text(v.T("job.untitled"));
  constexpr size_t kWholeWord = 24;  // longer words break where they must
  Element out("bdi");
  size_t at = 0;
  while (at < title.size()) {
    size_t end = title.find(' ', at);
    if (end == std::string_view::npos) end = title.size();
    std::string_view word = title.substr(at, end - at);
    if (word.find('-') != std::string_view::npos && word.size() <= kWholeWord)
      out.Add(Element("span").Attr("class", "word").Text(word));
    else
      out.Text(word);
    if (end < title.size()) out.Text(" ");
    at = end + 1;
  }
  return out;
}

// The state as a pill, and under it what holds the job at its printer. A
// failure that a later copy of the same Odoo job replaced is no failure of
// the job, and reads so.
Element stateCell(const view& v, std::string_view label, const jobRow& j) {
  const std::string state = j.ReplacedBy != 0 ? "replaced" : j.Canceled ? "canceled" : j.State;
  Element cell = Element("td").Attr("data-label", std::string(label));
  cell.Add(Element("span").Attr("class", "pill state-" + state).Text(v.T("state." + state)));
  if (!j.Waiting.empty()) cell.Add(Element("small").Attr("class", "job-waiting").Text(j.Waiting));
  return cell;
}

// The attempts counted; a printer that answered busy is asked again
// without counting one, which the cell says beside the number.
Element attemptsCell(const view& v, std::string_view label, const jobRow& j) {
  Element cell = Element("td").Attr("data-label", std::string(label));
  cell.Text(std::to_string(j.Attempts));
  if (j.BusyUncounted)
    cell.Add(Element("small").Attr("class", "job-uncounted").Text(v.T("job.busy_uncounted")));
  return cell;
}

}  // namespace

base::Result<Fragment> jobs(const view& v) {
  TW_ASSIGN_OR_RETURN(const jobsData* d, data<jobsData>(v, "jobs"));
  Fragment f;
  f.Add(Element("p").Attr("class", "hint").Text(v.T("job.hint")));
  if (d->Jobs.empty()) {
    f.Add(Element("p").Attr("class", "muted").Text(v.T("job.none")));
    return f;
  }
  const std::string cols[] = {"#",
                              v.T("job.time"),
                              v.T("job.from"),
                              v.T("job.printer"),
                              v.T("job.title"),
                              v.T("printer.state"),
                              v.T("job.attempts"),
                              v.T("job.error")};
  Element head("tr");
  for (const std::string& c : cols) head.Add(Element("th").Text(c));
  Element body("tbody");
  for (const jobRow& j : d->Jobs) {
    // One block in the cell, so that a narrow screen keeps the hint above
    // the error text; an empty cell disappears there.
    Element error = Element("td").Attr("data-label", cols[7]).Attr("class", "job-error");
    if (!j.Hint.empty() || !j.Error.empty()) {
      Element in("div");
      // The owner's words first; the error text under them, smaller and
      // isolated, for whoever looks into the failure.
      // A failure in the colour of failures, apart from the waits beside it.
      const bool failed = j.State == model::kStateFailed && !j.Canceled && j.ReplacedBy == 0;
      if (!j.Hint.empty())
        in.Add(
            Element("p").Attr("class", failed ? "job-hint failed" : "job-hint").Add(said(j.Hint)));
      if (!j.Error.empty())
        in.Add(
            Element("code").Attr("dir", "ltr").Attr("class", "tech").Add(withWholePorts(j.Error)));
      error.Add(std::move(in));
    }
    body.Add(Element("tr")
                 .Attr("id", "job-" + std::to_string(j.ID))
                 .Add(Element("td").Attr("data-label", cols[0]).Text(std::to_string(j.ID)))
                 .Add(Element("td")
                          .Attr("data-label", cols[1])
                          .Attr("class", "time")
                          .Add(when(j.CreatedAt)))
                 .Add(fromCell(cols[2], j))
                 .Add(Element("td").Attr("data-label", cols[3]).Add(printerText(j)))
                 .Add(Element("td")
                          .Attr("data-label", cols[4])
                          .Attr("class", "lead")
                          .Add(Element("strong").Add(titleText(v, j.Title))))
                 .Add(stateCell(v, cols[5], j))
                 .Add(attemptsCell(v, cols[6], j))
                 .Add(std::move(error)));
  }
  f.Add(Element("table")
            .Attr("class", "stack jobs")
            .Add(Element("thead").Add(std::move(head)))
            .Add(std::move(body)));
  return f;
}

}  // namespace tarnwick::web::admin::templates
