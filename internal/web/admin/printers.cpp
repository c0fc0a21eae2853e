// The printer pages: the list with its add form, the search, the edit page,
// saving and reading a printer's capabilities again.
#include "internal/web/admin/printers.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/http/status.h"
#include "internal/printers/ipp.h"
#include "internal/printers/raw.h"
#include "internal/printers/usb_ipp.h"
#include "internal/web/admin/jobs_page.h"
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/same_uuid.h"

namespace tarnwick::web::admin {

namespace log = base::log;

namespace {

// How printers are asked who they are: the handler's own way (tests), else
// the process's IPP client.
identifyFunc identifyWith(const server& s) {
  if (s.d.Identify) return s.d.Identify;
  return
      [](const base::Context& ctx, const std::string& uri) { return printers::Identify(ctx, uri); };
}

constexpr auto kProbeLimit = std::chrono::seconds(15);
constexpr auto kRescanLimit = std::chrono::seconds(60);
constexpr int kSlugCandidates = 50;
// The newest jobs read for the printers' conditions (as many as the jobs
// page lists).
constexpr int64_t kConditionJobs = 200;
// How often an insert looks for a free slug again when another printer took
// the one it found in between.
constexpr int kInsertTries = 50;

bool isUSB(std::string_view kind) {
  return kind == model::kKindUSBIPP || kind == model::kKindUSBRaw;
}

bool isIPP(std::string_view kind) { return kind == model::kKindIPP || kind == model::kKindUSBIPP; }

std::string trimmed(http::ServerRequest& r, std::string_view key) {
  return std::string(base::TrimSpace(r.PostFormValue(key)));
}

addForm readAddForm(http::ServerRequest& r) {
  addForm f;
  f.Kind = r.PostFormValue("kind");
  f.Name = trimmed(r, "name");
  f.URI = trimmed(r, "uri");
  f.Queue = trimmed(r, "queue");
  f.Host = trimmed(r, "host");
  f.Port = trimmed(r, "port");
  f.Language = r.PostFormValue("language");
  return f;
}

// Who an IPP printer is and what it takes, as it reports them; a usb-ipp
// printer is first found at its current local port, which then becomes its
// URI. With a Probe given (tests) the capabilities alone are known.
base::Result<printers::Info> probePrinter(server& s, const base::Context& ctx, model::Printer& p) {
  if (p.Kind == model::kKindUSBIPP) {
    auto resolved = s.d.ResolveUSBIPP ? s.d.ResolveUSBIPP(ctx, p.URI, p.Queue)
                                      : printers::ResolveUSBIPP(ctx, p.URI, p.Queue);
    if (!resolved) return base::Fail(resolved.error());
    p.URI = *resolved;
  }
  if (s.d.Probe) {
    TW_ASSIGN_OR_RETURN(model::Caps caps, s.d.Probe(ctx, p.URI));
    printers::Info info;
    info.Caps = std::move(caps);
    return info;
  }
  return identifyWith(s)(ctx, p.URI);
}

base::Result<printers::Info> probeWithLimit(server& s, http::ServerRequest& r, model::Printer& p) {
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kProbeLimit);
  auto info = probePrinter(s, ctx, p);
  cancel();
  return info;
}

// The first of up to 50 candidates that no other printer holds.
base::Result<std::string> freeSlug(store::Store& st, const std::string& slug, int64_t id) {
  std::string stem(slug.substr(0, std::min<size_t>(slug.size(), 36)));
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  for (int n = 1; n <= kSlugCandidates; n++) {
    std::string c = n == 1 ? slug : stem + "-" + std::to_string(n);
    auto p = st.PrinterBySlug(c);
    if (!p) {
      if (base::Is(p.error(), store::ErrNotFound)) return c;
      return base::Result<std::string>(std::unexpected(p.error()));
    }
    if (p->ID == id) return c;
  }
  return base::Result<std::string>(std::unexpected(store::ErrSlugTaken));
}

// Stores a new printer under a free slug. The store refuses a slug that a
// printer added at the same moment took after the search: then the search
// runs again, so two adds of one name give two printers, never one.
base::Result<int64_t> insertPrinter(store::Store& st, model::Printer p) {
  std::string slug = printers::Slug(p.Name, 0);
  bool temporary = slug == printers::Slug("", 0);
  if (temporary) {
    TW_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(32));
    slug = "printer-new-" + base::Base64URL(raw).substr(0, 12);
  }
  int64_t id = 0;
  for (int attempt = 1;; attempt++) {
    TW_ASSIGN_OR_RETURN(std::string free, freeSlug(st, slug, 0));
    p.ID = 0;
    p.Slug = free;
    auto stored = st.UpsertPrinter(p);
    if (stored) {
      id = *stored;
      break;
    }
    if (!base::Is(stored.error(), store::ErrSlugTaken) || attempt >= kInsertTries) return stored;
  }
  if (temporary) {
    p.ID = id;
    p.Slug = printers::Slug(p.Name, id);
    TW_RETURN_IF_ERROR(st.UpsertPrinter(p));
  }
  return id;
}

// A length in millimetres in its shortest exact decimal form.
std::string mm(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

editData editView(const std::set<std::string, std::less<>>& ticked, const model::Printer& p) {
  editData d;
  d.P = p;
  d.Weak = weakUSB(p.Kind, p.Kind == model::kKindUSBIPP ? p.Queue : p.URI);
  if (isUSB(p.Kind)) d.Kinds.push_back(p.Kind);
  for (std::string_view k : {model::kKindIPP, model::kKindRaw, model::kKindSystem})
    d.Kinds.emplace_back(k);
  std::set<std::string, std::less<>> listed;
  // Smallest first, as the owner looks for a size: each row with its area
  // and width in square and plain millimetres.
  std::vector<std::pair<std::pair<double, double>, mediaRow>> rows;
  for (const auto& m : kMediaSizes) {
    rows.push_back({{m.WidthMM * m.HeightMM, m.WidthMM},
                    {std::string(m.Label), std::string(m.Name), ticked.contains(m.Name), false}});
    listed.emplace(m.Name);
  }
  for (const auto& m : p.Caps.Media) {
    if (!listed.insert(m.Name).second) continue;
    std::pair<double, double> size{m.WidthMM * m.HeightMM, m.WidthMM};
    if (auto named = mediaNamed(m.Name)) {
      rows.push_back({size, {named->Label, m.Name, ticked.contains(m.Name), named->Envelope}});
      continue;
    }
    rows.push_back(
        {size,
         {mm(m.WidthMM) + "×" + mm(m.HeightMM) + " mm", m.Name, ticked.contains(m.Name), false}});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& r : rows) d.Media.push_back(std::move(r.second));
  return d;
}

std::set<std::string, std::less<>> mediaNames(const model::Caps& c) {
  std::set<std::string, std::less<>> names;
  for (const auto& m : c.Media) names.insert(m.Name);
  return names;
}

// The id of the field of the printer forms that a failure key is about, for
// a printer of that kind whose host field holds host; empty when it is about
// no one field.
std::string printerField(std::string_view key, std::string_view kind, std::string_view host) {
  // One check covers the host and the port: the one that failed is marked.
  std::string_view hostOrPort = rawHostOK(host) ? "port" : "host";
  if (key == "err.name" || key == "err.slug_taken") return "name";
  if (key == "err.kind" || key == "err.usb_from_found") return "kind";
  if (key == "err.language") return "language";
  if (key == "err.media") return "media";
  if (key == "err.hostport") return std::string(hostOrPort);
  if (key == "err.queue" || key == "err.usb_ipp_ident") return "queue";
  if (key == "err.uri" || key == "err.ipp_usb_port" || key == "err.usb_ipp" ||
      key == "err.usb_id" || key == "err.probe")
    return "uri";
  if (key == "err.retarget_fields")
    return std::string(kind == model::kKindRaw      ? hostOrPort
                       : kind == model::kKindSystem ? "queue"
                                                    : "uri");
  return "";
}

// The probe's failure in the owner's words about the printer at the address
// typed (or, named, the printer of that name), else the plain "did not
// answer".
std::string probeError(const server& s, std::string_view lang, std::string_view detail,
                       std::string_view name, bool named = false) {
  std::string words =
      ownerWords(s.texts, lang, detail, {errorFrom::kPrinter, std::string(name), 0, named});
  return words.empty() ? s.t(lang, "err.probe") : words;
}

// The edit page; an error belongs to form (its id) and is about field.
void renderEdit(server& s, http::ResponseWriter& w, const session& sess, const std::string& lang,
                int status, const model::Printer& p,
                const std::set<std::string, std::less<>>& ticked, std::string error = {},
                std::string detail = {}, std::string notice = {}, std::string form = "edit",
                std::string field = {}) {
  view v = s.userView(sess, lang, "printer.edit", "printers");
  v.Error = std::move(error);
  v.ErrorDetail = std::move(detail);
  v.ErrorForm = std::move(form);
  v.ErrorField = std::move(field);
  v.Notice = std::move(notice);
  v.Data = editView(ticked, p);
  s.render(w, status, "printer_edit", std::move(v));
}

// The printer of the path's {id}; answers 404 or the error page itself.
std::optional<model::Printer> loadPrinter(server& s, http::ResponseWriter& w,
                                          http::ServerRequest& r, const session& sess,
                                          const std::string& lang) {
  auto id = server::pathID(r);
  if (!id) {
    http::NotFound(w, r);
    return std::nullopt;
  }
  auto p = s.d.St->PrinterByID(*id);
  if (!p) {
    if (base::Is(p.error(), store::ErrNotFound))
      http::NotFound(w, r);
    else
      s.internalError(w, sess, lang, "printers", p.error());
    return std::nullopt;
  }
  return std::move(*p);
}

void printersPage(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  view v;
  printersData d;
  if (!printersView(s, w, sess, lang, v, d)) return;
  if (r.url.Query().Get("saved") == "1") v.Notice = s.t(lang, "msg.saved");
  renderPrinters(s, w, http::kStatusOK, std::move(v), std::move(d));
}

void printersFind(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  base::Error err;
  if (s.d.Discovery) {
    auto [ctx, cancel] = base::WithTimeout(r.Context(), kRescanLimit);
    err = s.d.Discovery->Rescan(ctx).second;
    cancel();
  }
  view v;
  printersData d;
  if (!printersView(s, w, sess, lang, v, d)) return;
  d.Searched = true;
  if (err) {
    if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled))
      v.Notice = s.t(lang, "err.find_busy");
    else if (d.Found.empty())
      d.FindError = err.Text();
  }
  renderPrinters(s, w, http::kStatusOK, std::move(v), std::move(d));
}

void printerAdd(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                const std::string& lang) {
  addForm f = readAddForm(r);
  if (f.Language.empty()) f.Language = std::string(model::kLanguagePDF);
  model::Printer p;
  p.Name = f.Name;
  p.Site = "main";
  p.Enabled = true;
  std::string key = fillTarget(p, f.Kind, f.URI, f.Queue, f.Host, f.Port, f.Language);
  if (key.empty() && p.Name.empty()) p.Name = target(p);
  if (key.empty() && codePoints(p.Name) > 100) key = "err.name";
  if (key.empty() && isUSB(p.Kind) && !(s.d.Discovery && fromFound(s.d.Discovery->Latest(), p)))
    key = "err.usb_from_found";

  // A form sent twice adds one printer: the second post waits for the
  // first and then shows the printer that it added. All add forms of a page
  // share its token, so the posted fields tell one form from another.
  std::string once;
  if (std::string token = r.PostFormValue("once"); key.empty() && !token.empty()) {
    once = "add " + token;
    for (const std::string* v : {&f.Kind, &f.Name, &f.URI, &f.Queue, &f.Host, &f.Port, &f.Language})
      once += "\n" + *v;
  }
  onceForms::claim claim = s.once.begin(sess.csrf, once);
  if (!claim.first()) {
    if (const auto* earlier = std::any_cast<int64_t>(&claim.outcome()))
      s.redirect(w, r, "/printers/" + std::to_string(*earlier));
    else
      s.redirect(w, r, "/printers");
    return;
  }

  // After the form-sent-twice check, which shows the printer the first post
  // added. The same printer added again (by hand at its found address, over ipp://
  // instead of ipps://) would show twice to every phone: the owner is told
  // which printer it is, and may still add it.
  std::optional<model::Printer> same;
  const bool again = r.PostFormValue("again") == "1";
  std::vector<model::Printer> stored;
  const std::vector<discovery::Found> found =
      s.d.Discovery ? s.d.Discovery->Latest() : std::vector<discovery::Found>{};
  if (key.empty() && !again) {
    auto listed = s.d.St->ListPrinters();
    if (!listed) return s.internalError(w, sess, lang, "printers", listed.error());
    stored = std::move(*listed);
    same = samePrinter(p, stored, found);
    if (same) key = "err.same_printer";
  }
  std::string detail;
  std::string saidUUID;
  if (key.empty()) {
    if (isIPP(p.Kind)) {
      auto info = probeWithLimit(s, r, p);
      if (info) {
        p.Caps = std::move(info->Caps);
        // At its host name or its IPv6 address a printer already added by
        // its IPv4 address looks new; what it says it is tells.
        if (!again && p.Kind == model::kKindIPP)
          same = samePrinterByUUID(r.Context(), p, info->UUID, stored, found, identifyWith(s));
        saidUUID = info->UUID;
        if (same) key = "err.same_printer";
      } else {
        key = "err.probe";
        detail = info.error().Text();
      }
    } else {
      p.Caps = defaultCaps(p.Language);
    }
  }
  int64_t id = 0;
  if (key.empty()) {
    auto stored = insertPrinter(*s.d.St, p);
    if (stored) {
      id = *stored;
      if (p.Kind == model::kKindIPP) s.uuids.remember(p.URI, saidUUID);
    } else {
      log::Error("admin: add printer", {{"name", p.Name}, {"err", stored.error()}});
      key = "err.internal";
      detail = stored.error().Text();
    }
  }
  if (!key.empty()) {
    view v;
    printersData d;
    if (!printersView(s, w, sess, lang, v, d)) return;
    v.Error = s.t(lang, key);
    if (same) {
      v.Error = Sprintf(v.Error, {isolateRun(same->Name), isolateRun(target(*same))});
      d.Same = *same;
    } else if (key == "err.probe") {
      // What the printer's answer (or its silence) means, in the owner's
      // words, naming the address as it was typed.
      v.Error = probeError(s, lang, detail, p.URI);
    }
    v.ErrorDetail = std::move(detail);
    v.ErrorForm = "add-manual";
    v.ErrorField = same ? "" : printerField(key, f.Kind, f.Host);
    d.Add = std::move(f);
    renderPrinters(s, w, http::kStatusBadRequest, std::move(v), std::move(d));
    return;
  }
  claim.done(id);
  log::Info("admin: printer added", {{"id", id}, {"name", p.Name}, {"kind", p.Kind}});
  s.redirect(w, r, "/printers/" + std::to_string(id));
}

void printerEdit(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                 const std::string& lang) {
  auto p = loadPrinter(s, w, r, sess, lang);
  if (!p) return;
  std::string notice;
  http::Values q = r.url.Query();
  if (q.Get("probed") == "1")
    notice = s.t(lang, "msg.probed");
  else if (q.Get("reset") == "1")
    notice = s.t(lang, "msg.caps_reset");
  renderEdit(s, w, sess, lang, http::kStatusOK, *p, mediaNames(p->Caps), {}, {}, std::move(notice));
}

void printerSave(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                 const std::string& lang) {
  auto stored = loadPrinter(s, w, r, sess, lang);
  if (!stored) return;
  model::Printer e = *stored;
  e.Name = trimmed(r, "name");
  e.Enabled = r.PostFormValue("enabled") == "1";
  std::string kind = r.PostFormValue("kind");
  std::string uri = trimmed(r, "uri");
  std::string queue = trimmed(r, "queue");
  std::string host = trimmed(r, "host");
  std::string port = trimmed(r, "port");
  std::string language = r.PostFormValue("language");
  // The form cannot change a USB identity.
  if (kind == stored->Kind) {
    if (kind == model::kKindUSBIPP) queue = stored->Queue;
    if (kind == model::kKindUSBRaw) uri = stored->URI;
  }
  std::string key = fillTarget(e, kind, uri, queue, host, port, language);
  if (kind != stored->Kind) {
    if (isUSB(kind))
      key = "err.usb_from_found";
    else if (isUSB(stored->Kind) &&
             (key == "err.uri" || key == "err.queue" || key == "err.hostport"))
      key = "err.retarget_fields";
  }
  if (key.empty() && (e.Name.empty() || codePoints(e.Name) > 100)) key = "err.name";

  std::vector<model::Media> collected;
  std::set<std::string, std::less<>> ticked;
  for (const std::string& name : r.postForm.List("media")) {
    if (ticked.contains(name)) continue;
    auto have = std::find_if(stored->Caps.Media.begin(), stored->Caps.Media.end(),
                             [&](const model::Media& m) { return m.Name == name; });
    if (have != stored->Caps.Media.end()) {
      collected.push_back(*have);
    } else {
      auto row = std::find_if(std::begin(kMediaSizes), std::end(kMediaSizes),
                              [&](const mediaSize& m) { return m.Name == name; });
      if (row == std::end(kMediaSizes)) continue;
      collected.push_back({std::string(row->Name), row->WidthMM, row->HeightMM});
    }
    ticked.insert(name);
  }

  bool retarget = e.Kind != stored->Kind || e.URI != stored->URI;
  int status = http::kStatusBadRequest;
  std::string detail;
  if (key.empty()) {
    if (retarget && isIPP(e.Kind)) {
      auto info = probeWithLimit(s, r, e);
      if (info) {
        e.Caps = std::move(info->Caps);
      } else {
        key = "err.probe";
        status = http::kStatusBadGateway;
        detail = info.error().Text();
      }
    } else if (retarget) {
      e.Caps = defaultCaps(e.Language);
    } else if (!collected.empty()) {
      bool keep = std::any_of(collected.begin(), collected.end(),
                              [&](const model::Media& m) { return m.Name == e.Caps.DefaultMedia; });
      e.Caps.Media = collected;
      if (!keep) e.Caps.DefaultMedia = collected.front().Name;
    } else {
      key = "err.media";
    }
  }
  // A rename keeps the slug (e has the stored one): it is the printer's
  // address in every enrolled phone's profile and the seed of its
  // printer-uuid, so a new one would cut the phones off (their address
  // answers 404) and show them another printer.
  base::Error storeErr;
  if (key.empty()) {
    if (auto id = s.d.St->UpsertPrinter(e); !id) storeErr = id.error();
  }
  if (storeErr) {
    if (!base::Is(storeErr, store::ErrSlugTaken)) {
      s.internalError(w, sess, lang, "printers", storeErr);
      return;
    }
    key = "err.slug_taken";
    status = http::kStatusConflict;
  }
  if (!key.empty()) {
    model::Printer shown = e;
    shown.Caps = stored->Caps;
    for (const auto& m : collected) {
      if (!mediaNames(shown.Caps).contains(m.Name)) shown.Caps.Media.push_back(m);
    }
    std::string text = key == "err.probe" ? probeError(s, lang, detail, e.URI) : s.t(lang, key);
    renderEdit(s, w, sess, lang, status, shown, ticked, std::move(text), std::move(detail), {},
               "edit", printerField(key, kind, host));
    return;
  }
  log::Info("admin: printer saved", {{"id", e.ID}, {"slug", e.Slug}, {"retarget", retarget}});
  if (retarget)
    s.redirect(w, r, "/printers/" + std::to_string(e.ID) + "?reset=1#top");
  else
    s.redirect(w, r, "/printers?saved=1#top");
}

void printerProbe(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  auto stored = loadPrinter(s, w, r, sess, lang);
  if (!stored) return;
  model::Printer p = *stored;
  base::Error err;
  if (!isIPP(p.Kind)) {
    err = base::NewError("not an IPP printer");
  } else if (auto info = probeWithLimit(s, r, p); !info) {
    err = info.error();
  } else {
    p.Caps = std::move(info->Caps);
    if (!stored->Caps.Media.empty()) {
      p.Caps.Media = stored->Caps.Media;
      p.Caps.DefaultMedia = stored->Caps.DefaultMedia;
    }
    if (auto id = s.d.St->UpsertPrinter(p); !id) err = id.error();
  }
  if (err) {
    renderEdit(s, w, sess, lang, http::kStatusBadGateway, *stored, mediaNames(stored->Caps),
               probeError(s, lang, err.Text(), stored->Name, true), err.Text(), {},
               isIPP(stored->Kind) ? "probe" : "edit");
    return;
  }
  s.redirect(w, r, "/printers/" + std::to_string(p.ID) + "?probed=1#top");
}

}  // namespace

bool printersView(server& s, http::ResponseWriter& w, const session& sess, const std::string& lang,
                  view& v, printersData& d) {
  v = s.userView(sess, lang, "nav.printers", "printers");
  d = printersData{};
  auto listed = s.d.St->ListPrinters();
  if (!listed) {
    s.internalError(w, sess, lang, "printers", listed.error());
    return false;
  }
  const std::vector<model::Printer>& ps = *listed;
  // A printer's condition is what it says of itself now, as the phones
  // hear it, or else what its newest job met there: the page shows it
  // beside "Enabled", which says only that phones see the printer.
  auto jobs = s.d.St->ListJobs(kConditionJobs);
  if (!jobs) {
    s.internalError(w, sess, lang, "printers", jobs.error());
    return false;
  }
  std::vector<PrinterCondition> now;
  if (s.d.Conditions) now = s.d.Conditions(ps);
  for (size_t i = 0; i < ps.size(); i++) {
    const model::Printer& p = ps[i];
    printerRow row;
    static_cast<model::Printer&>(row) = p;
    row.Target = target(p);
    if (i < now.size()) row.Condition = conditionNow(s, lang, now[i]);
    auto newest = std::find_if(jobs->begin(), jobs->end(),
                               [&](const model::Job& j) { return j.PrinterID == p.ID; });
    if (row.Condition.empty() && newest != jobs->end() && newest->State != model::kStateDone) {
      std::string_view err = newest->Error;
      if (newest->State == model::kStatePrinting && err.starts_with(model::kWaitingAtPrinter))
        row.Condition = waitingWords(s, lang, err.substr(model::kWaitingAtPrinter.size()));
      else
        row.Condition = conditionWords(s.texts, lang, err);
      if (!row.Condition.empty()) row.ConditionJob = newest->ID;
    }
    d.Printers.push_back(std::move(row));
  }
  if (s.d.Discovery) {
    d.Finder = true;
    d.Scanned = s.d.Discovery->Scanned();
    d.MDNSOff = discovery::MDNSOff();
    std::vector<discovery::Found> found = s.d.Discovery->Latest();
    // A printer added by its host name is announced at its address: what
    // the printers already added say they are tells.
    s.uuids.learn(base::Context::Background(), ps, found, identifyWith(s));
    d.Found = unadded(found, ps, s.uuids.known(ps));
  }
  d.Once = onceForms::token();
  return true;
}

void renderPrinters(server& s, http::ResponseWriter& w, int status, view v, printersData d) {
  v.Data = std::move(d);
  s.render(w, status, "printers", std::move(v));
}

base::Status registerPrinters(server& s) {
  TW_RETURN_IF_ERROR(s.page("GET /printers", printersPage));
  TW_RETURN_IF_ERROR(s.page("POST /printers/find", printersFind));
  TW_RETURN_IF_ERROR(s.page("POST /printers/add", printerAdd));
  TW_RETURN_IF_ERROR(s.page("GET /printers/{id}", printerEdit));
  TW_RETURN_IF_ERROR(s.page("POST /printers/{id}", printerSave));
  TW_RETURN_IF_ERROR(s.page("POST /printers/{id}/probe", printerProbe));
  return registerFound(s);
}

}  // namespace tarnwick::web::admin
