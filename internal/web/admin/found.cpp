// The found-printers card's actions: the banner that names new found
// printers and its dismissal, and Identify for raw printers.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/status.h"
#include "internal/web/admin/printers.h"

namespace tarnwick::web::admin {

namespace log = base::log;

namespace {

constexpr size_t kMaxDismissed = 200;
constexpr auto kIdentifyLimit = std::chrono::seconds(10);

std::vector<std::string> dismissedKeys(server& s) {
  std::vector<std::string> keys;
  for (auto& k : base::Split(s.setting("found_dismissed"), "\n"))
    if (!k.empty()) keys.push_back(std::move(k));
  return keys;
}

// The found printers not yet added whose banner was not dismissed.
std::vector<foundRow> newFound(server& s) {
  if (!s.d.Discovery || !s.d.St) return {};
  auto ps = s.d.St->ListPrinters();
  if (!ps) {
    log::Error("admin: list printers", {{"err", ps.error()}});
    return {};
  }
  std::vector<std::string> dismissed = dismissedKeys(s);
  std::vector<foundRow> rows;
  for (auto& row : unadded(s.d.Discovery->Latest(), *ps, s.uuids.known(*ps))) {
    if (std::find(dismissed.begin(), dismissed.end(), row.Key) == dismissed.end())
      rows.push_back(std::move(row));
  }
  return rows;
}

void foundDismiss(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  std::vector<std::string> keys = dismissedKeys(s);
  for (const auto& row : newFound(s))
    if (row.Key.find_first_of("\r\n") == std::string::npos) keys.push_back(row.Key);
  if (keys.size() > kMaxDismissed) keys.erase(keys.begin(), keys.end() - kMaxDismissed);
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : "\n") + k;
  if (auto st = s.d.St->SetSetting("found_dismissed", joined); !st) {
    s.internalError(w, sess, lang, "printers", st.error());
    return;
  }
  s.redirect(w, r, "/printers");
}

void identify(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
              const std::string& lang) {
  if (!s.d.Discovery) {
    http::NotFound(w, r);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kIdentifyLimit);
  auto [entry, zpl, err] = s.d.Discovery->Identify(ctx, r.PostFormValue("key"));
  cancel();
  view v;
  printersData d;
  if (!printersView(s, w, sess, lang, v, d)) return;
  int status = http::kStatusOK;
  // The outcome stands beside the row it is about, where the post lands; a
  // printer that is no longer listed has no row, so the card takes it there.
  std::string row = foundRowID(r.PostFormValue("key"));
  if (err) {
    status = http::kStatusBadRequest;
    v.ErrorForm = row;
    if (base::Is(err, discovery::ErrNoSuchPrinter)) {
      v.Error = s.t(lang, "err.identify_unknown");
    } else if (base::Is(err, discovery::ErrNotRaw)) {
      v.Error = s.t(lang, "err.identify_not_raw");
    } else {
      v.Error = s.t(lang, "err.identify");
      v.ErrorDetail = err.Text();
    }
  } else {
    v.Notice = Sprintf(s.t(lang, zpl ? "msg.identified_zpl" : "msg.identified_none"), {entry.Name});
    v.NoticeForm = row;
  }
  renderPrinters(s, w, status, std::move(v), std::move(d));
}

}  // namespace

std::optional<banner> foundBanner(server& s, const std::string& lang) {
  std::vector<foundRow> rows = newFound(s);
  if (rows.empty()) return std::nullopt;
  std::string names;
  std::string_view sep = namesSeparator(lang);
  // Each name is a run of its own (an isolate, a bdi on the page), so that
  // a Latin name keeps its order in an Arabic list and the list its own.
  for (size_t i = 0; i < rows.size() && i < 4; i++) {
    if (i > 0) names += sep;
    names += i < 3 ? "\u2068" + rows[i].Name + "\u2069" : "…";
  }
  banner b;
  b.Text = Sprintf(s.t(lang, "banner.found"), {names});
  b.Dismiss = "/printers/found-dismiss";
  b.Link = "/printers#found";
  b.LinkText = "banner.to_found";
  return b;
}

base::Status registerFound(server& s) {
  TW_RETURN_IF_ERROR(s.page("POST /printers/found-dismiss", foundDismiss));
  TW_RETURN_IF_ERROR(s.page("POST /printers/identify", identify));
  return base::Ok();
}

}  // namespace tarnwick::web::admin
