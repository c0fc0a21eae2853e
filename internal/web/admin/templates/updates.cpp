// updates: the updates card of the settings page (its data: updatesData).
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::URL;

namespace {

// A stored failure (the last check, the last apply): shown on every visit of
// the page, so a status that is read when reached, not an alert that
// interrupts each time.
// The owner's words for it come under the label when its text tells what
// happened; the text itself stays, smaller.
Element failure(const view& v, std::string_view label, std::string_view detail) {
  Element p("p");
  p.Text(label);
  // v.texts may be null: then there are no owner's words and the label stands alone above the raw
  // text.
  std::string words =
      v.texts ? ownerWords(*v.texts, v.Lang, detail, {errorFrom::kUpdates, "", 0}) : "";
  // A lookup error for releases.example, say, gets the sentence that the name could not be looked
  // up after the label, while the full dial message still follows in the pre.
  if (!words.empty()) p.Text(" ").Add(said(words));
  return Element("div")
      .Attr("class", "error")
      .Attr("role", "status")
      .Add(std::move(p))
      .Add(Element("pre").Attr("dir", "ltr").Attr("class", "tech").Text(detail));
}

// An empty detail gives the bare sentence; otherwise the detail follows in a code element that
// stays left to right, as commands and error texts must on an Arabic page.
Element hint(std::string_view text, std::string_view detail = {}) {
  Element p("p");
  p.Attr("class", "hint").Text(text);
  if (!detail.empty()) p.Text(" ").Add(Element("code").Attr("dir", "ltr").Text(detail));
  return p;
}

// Builds the value beside the available label. The caller must have tested d.St.Offer, since it is
// dereferenced here without a check.
Element offered(const view& v, const updatesData& d) {
  const update::Offer& o = *d.St.Offer;
  Element dd("dd");
  dd.Add(Element("strong").Attr("dir", "ltr").Text(o.Version.String()));
  if (o.Security)
    dd.Text(" ").Add(Element("span").Attr("class", "pill bad").Text(v.T("updates.security")));
  if (o.Major)
    dd.Text(" ").Add(Element("span").Attr("class", "pill off").Text(v.T("updates.major")));
  if (!d.Released.empty()) dd.Text(" ").Add(Element("span").Attr("dir", "ltr").Text(d.Released));
  // The notes address comes with the offer, so it becomes a link only when URL::HTTPS accepts it;
  // otherwise the link is left out and the rest of the offer still shows.
  if (auto notes = URL::HTTPS(o.NotesURL); notes) {
    dd.Text(" ").Add(Element("a")
                         .Attr("href", *notes)
                         .Attr("target", "_blank")
                         .Attr("rel", "noopener noreferrer")
                         .Text(v.T("updates.notes")));
  }
  return dd;
}

}  // namespace

// Builds the card from top to bottom: facts, failures and warnings, the last result, a cut or
// running update, reasons it cannot install, then the forms. It asks nothing of the updater:
// updatesView has already taken the status and worded the result and the stale warning.
Element updatesCard(const view& v, const updatesData& d) {
  const update::Status& st = d.St;
  Element c("section");
  // The redirects and form actions end in #updates, so this id is where the browser lands after
  // each post.
  c.Attr("class", "card")
      .Attr("id", "updates")
      .Add(Element("h2").Text(v.T("updates.title")))
      .Add(formError(v, "updates"));
  Element facts("dl");
  facts.Attr("class", "facts")
      .Add(Element("dt").Text(v.T("updates.current")))
      .Add(Element("dd").Attr("dir", "ltr").Text(st.Current));
  // A check that failed found nothing out: only the failure is said then,
  // never "no newer release" beside it. Every failed check records its
  // error before the page says so.
  bool checkFailed = !st.CheckError.empty();
  // An offer is shown even beside a failed check. With neither an offer nor a failure the row says
  // there is none; with a failure and no offer it is left out.
  if (st.Offer) {
    facts.Add(Element("dt").Text(v.T("updates.available"))).Add(offered(v, d));
  } else if (!checkFailed) {
    facts.Add(Element("dt").Text(v.T("updates.available")))
        .Add(Element("dd").Text(v.T("updates.none")));
  }
  facts.Add(Element("dt").Text(v.T("updates.last_check")))
      .Add(Element("dd").Add(when(st.LastCheck)));
  c.Add(std::move(facts));

  // A check that just failed says so once, in the card's error above: the
  // last check's error is that same failure.
  bool justFailed = v.ErrorForm == "updates" && !v.Error.empty() && v.ErrorDetail == st.CheckError;
  // The detail is compared as well because other posts of this card report errors too: a refused
  // window has an empty detail, which never equals a stored check error.
  if (!st.CheckError.empty() && !justFailed)
    c.Add(failure(v, v.T("updates.check_error"), st.CheckError));
  if (!d.StaleWarn.empty())
    c.Add(Element("div")
              .Attr("class", "error")
              .Attr("role", "status")
              .Add(Element("p").Add(said(d.StaleWarn))));
  if (!st.Blocked.empty()) c.Add(hint(v.T("updates.blocked"), st.Blocked));
  if (!d.ResultText.empty()) {
    Element line("p");
    line.Attr("class", d.ResultBad ? "error" : "hint").Add(said(d.ResultText));
    if (st.Result && !st.Result->Error.empty())
      line.Text(" ").Add(Element("code").Attr("dir", "ltr").Text(st.Result->Error));
    c.Add(std::move(line));
  }
  // What became of an update that a stop of the server cut short.
  if (!st.Cut.empty()) {
    // Only one of the two is written, so the card has the id update-cut at most once. A resumed
    // update is a notice, a dropped one an error.
    if (st.CutResumed)
      c.Add(Element("p")
                .Attr("class", "notice")
                .Attr("role", "status")
                .Attr("id", "update-cut")
                .Add(said(Sprintf(v.T("updates.cut_resumed"), {isolateRun(st.Cut)}))));
    else
      c.Add(Element("div")
                .Attr("class", "error")
                .Attr("role", "status")
                .Attr("id", "update-cut")
                .Add(Element("p").Add(
                    said(Sprintf(v.T("updates.cut_dropped"), {isolateRun(st.Cut)})))));
  }
  // Where the update is: a wait for the print jobs is no installation yet.
  if (st.Applying) {
    // Any phase not named here, the empty one included, counts as applying.
    std::string_view key = st.Phase == "waiting" ? "updates.waiting"
                           : st.Phase == "checking" || st.Phase == "downloading"
                               ? "updates.downloading"
                               : "updates.applying";
    c.Add(Element("p")
              .Attr("class", "notice")
              .Attr("role", "status")
              .Attr("id", "update-phase")
              .Text(v.T(key)));
  }
  if (!st.ApplyError.empty()) {
    // Kept in a variable so the hint can go inside the same error box. The status holds the error
    // as text, so the match is on the exact words of ErrJobsRunning.
    Element f = failure(v, v.T("updates.apply_error"), st.ApplyError);
    // Refused for print jobs: how to install it anyway.
    if (st.ApplyError == update::ErrJobsRunning.Text())
      f.Add(Element("p").Text(v.T("updates.jobs_running_force")));
    c.Add(std::move(f));
  }
  // A packaged install shows its package command and drops the not-ready reason, even when both
  // are set.
  if (!st.Packaged.empty()) {
    c.Add(hint(v.T("updates.packaged"), st.PackageCommand));
  } else if (!st.NotReady.empty()) {
    c.Add(hint(v.T("updates.not_ready"), st.NotReady));
  }

  // An unticked box is not sent at all, which updatesApply reads as no force.
  if (d.CanApply) {
    c.Add(postForm(v, URL::Path("/settings/updates/apply#updates"))
              .Attr("id", "update-apply")
              .Add(Element("label")
                       .Attr("class", "check")
                       .Add(Element("input")
                                .Attr("type", "checkbox")
                                .Attr("name", "force")
                                .Attr("value", "1"))
                       .Add(Element("span").Text(v.T("updates.force"))))
              .Add(hint(v.T("updates.force_hint")))
              .Add(Element("button").Attr("type", "submit").Text(v.T("updates.update_now"))));
  }
  c.Add(postForm(v, URL::Path("/settings/updates/check#updates"))
            .Attr("id", "update-check")
            .Add(Element("button")
                     .Attr("type", "submit")
                     .Attr("class", "secondary")
                     .Text(v.T("updates.check_now"))));

  // A channel that is neither value marks no option, and a browser then shows the first, stable.
  Element channel("select");
  channel.Attr("id", "update_channel").Attr("name", "update_channel");
  for (auto [value, key] :
       {std::pair{"stable", "updates.channel_stable"}, {"beta", "updates.channel_beta"}}) {
    channel.Add(Element("option")
                    .Attr("value", value)
                    .Flag("selected", st.Channel == value)
                    .Text(v.T(key)));
  }
  // A disabled box is not sent, so a save on a packaged install stores update_auto as 0. The time
  // input and required only help in the browser; updatesSave tests the window again.
  c.Add(
      postForm(v, URL::Path("/settings/updates#updates"))
          .Attr("id", "update-settings")
          .Add(Element("label")
                   .Attr("class", "check")
                   .Add(Element("input")
                            .Attr("type", "checkbox")
                            .Attr("name", "update_auto")
                            .Attr("value", "1")
                            .Flag("checked", st.Auto)
                            .Flag("disabled", !st.Packaged.empty()))
                   .Add(Element("span").Text(v.T("updates.auto"))))
          .Add(Element("div")
                   .Attr("class", "field")
                   .Add(Element("label").Attr("for", "update_window").Text(v.T("updates.window")))
                   .Add(invalid(v, "update_window",
                                Element("input")
                                    .Attr("id", "update_window")
                                    .Attr("name", "update_window")
                                    .Attr("type", "time")
                                    .Attr("dir", "ltr")
                                    .Attr("value", st.Window)
                                    .Flag("required"))))
          .Add(hint(v.T("updates.auto_hint")))
          .Add(Element("div")
                   .Attr("class", "field")
                   .Add(Element("label").Attr("for", "update_channel").Text(v.T("updates.channel")))
                   .Add(invalid(v, "update_channel", std::move(channel))))
          .Add(Element("button").Attr("type", "submit").Text(v.T("action.save"))));
  return c;
}

}  // namespace tarnwick::web::admin::templates
