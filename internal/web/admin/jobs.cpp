// The jobs page: the newest 200 jobs with where each came from and a hint
// for the failures that the administrator can act on.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "internal/http/status.h"
#include "internal/printers/busy.h"
#include "internal/web/admin/devices_pages.h"
#include "internal/web/admin/jobs_page.h"
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/records.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace {

constexpr int64_t kJobsShown = 200;

// The keywords of what holds a job at its printer that have texts of their
// own ("wait.<keyword>"); any other shows as the keyword itself.
constexpr std::string_view kWaitKeywords[] = {"media-empty",
                                              "media-needed",
                                              "media-jam",
                                              "door-open",
                                              "cover-open",
                                              "toner-empty",
                                              "marker-supply-empty",
                                              "paused",
                                              "printer-stopped",
                                              "job-held",
                                              "job-hold-until-specified"};

std::string rawTarget(const model::RawTarget& t) {
  std::string host = t.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(t.Port);
}

void jobsPage(server& s, http::ResponseWriter& w, http::ServerRequest&, const session& sess,
              const std::string& lang) {
  auto jobs = s.d.St->ListJobs(kJobsShown);
  if (!jobs) {
    s.internalError(w, sess, lang, "jobs", jobs.error());
    return;
  }
  auto printers = s.d.St->ListPrinters();
  if (!printers) {
    s.internalError(w, sess, lang, "jobs", printers.error());
    return;
  }
  auto devices = s.d.St->ListDevices();
  if (!devices) {
    s.internalError(w, sess, lang, "jobs", devices.error());
    return;
  }
  // The rows of one Odoo job, oldest first: a failed one is not the job's
  // outcome when the job was printed again after it. The newest rows are
  // listed, so the row that took a listed row's place is listed too.
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> odooRows;
  for (auto it = jobs->rbegin(); it != jobs->rend(); ++it)
    if (it->Source == model::kSourceOdoo && it->OdooJobID != 0)
      odooRows[{it->OdooLinkID, it->OdooJobID}].push_back(it->ID);
  // A job the printer turned away as busy may wait behind another client's
  // job that the printer holds (for paper, say): what holds the printer is
  // the cause the owner can see to.
  auto turnedAway = [](const model::Job& j) {
    return j.State == model::kStatePending &&
           printers::ReadError(j.Error).Cause == printers::ErrorCause::kBusy;
  };
  std::vector<model::Printer> busy;
  for (const model::Job& j : *jobs) {
    if (!turnedAway(j) || std::any_of(busy.begin(), busy.end(),
                                      [&](const model::Printer& p) { return p.ID == j.PrinterID; }))
      continue;
    auto p = std::find_if(printers->begin(), printers->end(),
                          [&](const model::Printer& p) { return p.ID == j.PrinterID; });
    if (p != printers->end()) busy.push_back(*p);
  }
  std::map<int64_t, std::string> holding;
  if (!busy.empty() && s.d.Conditions) {
    std::vector<PrinterCondition> now = s.d.Conditions(busy);
    for (size_t i = 0; i < busy.size() && i < now.size(); i++)
      if (now[i].Known) holding[busy[i].ID] = printers::HoldingReasons(now[i].Reasons);
  }
  jobsData data;
  for (model::Job& j : *jobs) {
    jobRow row;
    auto p = std::find_if(printers->begin(), printers->end(),
                          [&](const model::Printer& p) { return p.ID == j.PrinterID; });
    if (p != printers->end()) {
      row.Printer = p->Name;
    } else if (j.Raw) {
      row.Printer = rawTarget(*j.Raw);
      row.PrinterIsTarget = true;
    }
    // A job its sender cancelled did not fail: its state says so, and the
    // error text that marks it tells nothing more.
    if (j.State == model::kStateFailed && j.Error == model::kErrCanceled) {
      row.Canceled = true;
      j.Error.clear();
    }
    row.Hint = jobHint(s, lang, j.Error, row.Printer, j.ID);
    // A busy printer is asked again without counting an attempt: "0" after
    // a hundred busy answers would read as never tried.
    row.BusyUncounted = printers::ReadError(j.Error).Cause == printers::ErrorCause::kBusy;
    if (auto h = holding.find(j.PrinterID);
        turnedAway(j) && h != holding.end() && !h->second.empty() && !row.Printer.empty())
      row.Hint = Sprintf(s.t(lang, "why.printer.busy_holding"),
                         {isolateRun(row.Printer), j.ID, waitingWords(s, lang, h->second)});
    if (j.Source == model::kSourceOdoo && j.State == model::kStateFailed && j.OdooJobID != 0) {
      const auto& ids = odooRows[{j.OdooLinkID, j.OdooJobID}];
      auto later = std::upper_bound(ids.begin(), ids.end(), j.ID);
      if (later != ids.end()) {
        row.ReplacedBy = *later;
        row.Hint = Sprintf(s.t(lang, "job.replaced"), {*later});
      }
    }
    // The sender in pieces: device labels and user names come from phones,
    // the rest is ours; From is the pieces joined.
    auto& parts = row.FromParts;
    if (j.Source == model::kSourceOdoo) {
      parts.push_back({"Odoo", false});
    } else {
      auto d = std::find_if(devices->begin(), devices->end(),
                            [&](const model::Device& d) { return d.ID == j.DeviceID; });
      if (d != devices->end()) {
        parts.push_back({deviceLabel(s, lang, *d), true});
      } else if (j.DeviceID != 0) {
        if (j.DeviceLabel.empty())
          parts.push_back({Sprintf(s.t(lang, "device.unnamed"), {j.DeviceID}), false});
        else
          parts.push_back({j.DeviceLabel, true});
        parts.push_back({" " + s.t(lang, "device.deleted_suffix"), false});
      }
    }
    // A generic user name ("iphone", "mobile") tells nothing beside the
    // device: the device alone, rather than a dash that reads as missing data.
    if (!parts.empty() && !j.UserName.empty() && !model::IsGenericName(j.UserName)) {
      parts.push_back({" · ", false, true});
      parts.push_back({j.UserName, true});
    }
    for (const fromPart& p : parts) row.From += p.Text;
    // What holds a job at its printer is its state, not an error.
    if (j.State == model::kStatePrinting && j.Error.starts_with(model::kWaitingAtPrinter)) {
      row.Waiting =
          waitingWords(s, lang, std::string_view(j.Error).substr(model::kWaitingAtPrinter.size()));
      j.Error.clear();
      row.Hint.clear();
    }
    static_cast<model::Job&>(row) = std::move(j);
    data.Jobs.push_back(std::move(row));
  }
  view v = s.userView(sess, lang, "nav.jobs", "jobs");
  v.Data = std::move(data);
  s.render(w, http::kStatusOK, "jobs", std::move(v));
}

}  // namespace

std::string waitingWords(const server& s, std::string_view lang, std::string_view reasons) {
  std::string out;
  while (!reasons.empty()) {
    const size_t comma = reasons.find(", ");
    std::string_view kw = reasons.substr(0, comma);
    reasons = comma == std::string_view::npos ? "" : reasons.substr(comma + 2);
    if (kw.empty()) continue;
    const bool known = std::find(std::begin(kWaitKeywords), std::end(kWaitKeywords), kw) !=
                       std::end(kWaitKeywords);
    if (!out.empty()) out += namesSeparator(lang);
    out += known ? s.t(lang, "wait." + std::string(kw)) : std::string(kw);
  }
  return out;
}

std::string conditionNow(const server& s, std::string_view lang, const PrinterCondition& c) {
  if (!c.Known) return "";
  if (std::find(c.Reasons.begin(), c.Reasons.end(), printers::kOfflineReport) != c.Reasons.end())
    return s.t(lang, "cond.not_answering");
  if (std::string holding = printers::HoldingReasons(c.Reasons); !holding.empty())
    return waitingWords(s, lang, holding);
  if (c.Stopped) return s.t(lang, "cond.stopped");
  return "";
}

std::string jobHint(const server& s, std::string_view lang, std::string_view error,
                    std::string_view printer, int64_t job) {
  return ownerWords(s.texts, lang, error, {errorFrom::kPrinter, std::string(printer), job});
}

base::Status registerJobs(server& s) { return s.page("GET /jobs", jobsPage); }

}  // namespace tarnwick::web::admin
