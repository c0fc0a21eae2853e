// The updates card's data, its banners and its three posts: save the update
// settings, check now, update now. Without an updater (Deps::Updates) the
// card and banners are absent and the posts answer 404.
#include "internal/web/admin/updates.h"

#include <ctime>

#include "internal/base/log.h"
#include "internal/http/status.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace log = base::log;

namespace {

// The browser waits for the answer while the check runs, so the check gets a limit of its own.
constexpr base::Duration kCheckLimit = std::chrono::seconds(45);
constexpr base::Duration kStaleManifest = std::chrono::hours(24 * 90);
constexpr base::Duration kFailedBanner = std::chrono::hours(24 * 7);

// Gives the time in the server's time zone. buf holds 31 characters and the end mark, and strftime
// leaves it undefined when the text does not fit; the longest layout used here makes 16.
std::string localFormat(base::Time t, const char* layout) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

void notFound(http::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(http::kStatusNotFound);
  (void)w.Write("404 page not found\n");
}

void updatesSave(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                 const std::string& lang) {
  if (s.d.Updates == nullptr) return notFound(w);
  // Only the value 1 means on; a missing field, which is how an unticked box arrives, becomes 0.
  std::string autoOn = r.PostFormValue("update_auto") == "1" ? "1" : "0";
  std::string window = r.PostFormValue("update_window");
  std::string channel = r.PostFormValue("update_channel");
  // Both values are tested before the first write, so a refused form stores nothing. With 24:00
  // and nightly together the window's error is the one shown.
  if (!update::parseWindow(window))
    return updatesRender(s, w, sess, lang, http::kStatusBadRequest, "err.update_window", "");
  if (!update::validChannel(channel))
    return updatesRender(s, w, sess, lang, http::kStatusBadRequest, "err.update_channel", "");
  for (auto [key, value] :
       {std::pair{"update_auto", autoOn}, {"update_window", window}, {"update_channel", channel}}) {
    if (auto st = s.d.St->SetSetting(key, value); !st)
      return s.internalError(w, sess, lang, "settings", st.error());
  }
  log::Info("admin: update settings saved",
            {{"auto", autoOn}, {"window", window}, {"channel", channel}});
  s.redirect(w, r, "/settings?saved=1#updates");
}

void updatesCheck(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session&,
                  const std::string&) {
  if (s.d.Updates == nullptr) return notFound(w);
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kCheckLimit);
  base::Status st = s.d.Updates->Check(ctx);
  cancel();
  // Either way the browser ends on the settings page (GET): a reload then
  // never sends the check again. The updater keeps the failure as the last
  // check's, which that page tells.
  if (!st) {
    log::Info("admin: update check failed", {{"err", st.error()}});
    return s.redirect(w, r, "/settings?check_failed=1#updates");
  }
  s.redirect(w, r, "/settings?checked=1#updates");
}

void updatesApply(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  if (s.d.Updates == nullptr) return notFound(w);
  bool force = r.PostFormValue("force") == "1";
  if (auto st = s.d.Updates->Start(force); !st) {
    // base::Is finds the error inside a wrapped one too, so an "apply: " prefix around
    // ErrAlreadyInstalling still answers 409; other refusals answer 400.
    int status = base::Is(st.error(), update::ErrAlreadyInstalling) ? http::kStatusConflict
                                                                    : http::kStatusBadRequest;
    return updatesRender(s, w, sess, lang, status, "err.update_apply", st.error().Text());
  }
  log::Info("admin: update started", {{"force", force}, {"client", r.remoteAddr}});
  s.redirect(w, r, "/settings?updating=1#updates");
}

}  // namespace

// Takes one status and derives every field from it, so the card cannot mix two moments of the
// updater.
std::optional<updatesData> updatesView(server& s, const std::string& lang) {
  if (s.d.Updates == nullptr) return std::nullopt;
  updatesData d;
  d.St = s.d.Updates->Status();
  const update::Status& st = d.St;
  // The button needs an offer, an install that is not packaged, no reason for not being ready and
  // no update already running.
  d.CanApply = st.Offer && st.Packaged.empty() && st.NotReady.empty() && !st.Applying;
  if (st.Offer && !base::IsZero(st.Offer->Released))
    d.Released = localFormat(st.Offer->Released, "%Y-%m-%d");
  // An unknown date is zero and would count as very old, so it is tested first. A manifest of 91
  // days warns, one of 89 does not.
  if (!base::IsZero(st.ManifestReleased) && s.now() - st.ManifestReleased > kStaleManifest)
    d.StaleWarn = Sprintf(s.t(lang, "updates.stale_manifest"),
                          {localFormat(st.ManifestReleased, "%Y-%m-%d")});
  if (st.Result) {
    std::string at = localFormat(st.Result->At, "%Y-%m-%d %H:%M");
    // The order matters: OK is asked first, then whether a rollback left a healthy server; what
    // remains, neither OK nor rolled back, was refused.
    if (st.Result->OK) {
      d.ResultText = Sprintf(s.t(lang, "updates.result_ok"), {st.Result->From, st.Result->To, at});
    } else if (st.Result->RolledBack && st.Result->Healthy) {
      // Rollback sentences name To before From, the reverse of the success sentence: the update to
      // 2.3.0 failed and 2.2.0 came back.
      d.ResultText =
          Sprintf(s.t(lang, "updates.result_rolled_back"), {st.Result->To, st.Result->From, at});
      d.ResultBad = true;
    } else if (st.Result->RolledBack) {
      // "Restored" only when the previous version answered again.
      d.ResultText =
          Sprintf(s.t(lang, "updates.result_not_restored"), {st.Result->To, st.Result->From, at});
      d.ResultBad = true;
    } else {
      d.ResultText = Sprintf(s.t(lang, "updates.result_refused"), {at});
      d.ResultBad = true;
    }
  }
  return d;
}

std::vector<banner> updateBanners(server& s, const std::string& lang) {
  std::vector<banner> out;
  if (s.d.Updates == nullptr) return out;
  update::Status st = s.d.Updates->Status();
  auto strip = [&](std::string text, bool danger) {
    out.push_back({std::move(text), "", danger, "/settings#updates", "banner.to_updates", ""});
  };
  if (st.Applying)
    strip(s.t(lang, st.Phase == "waiting" ? "banner.update_waiting" : "banner.updating"), false);
  // The failure is news only while the version rolled back to still runs, and for seven days. A
  // rollback from 2.4.0 to 2.3.0 shows after six days, but not after eight, nor once 2.4.1 runs.
  if (st.Result && st.Result->RolledBack && st.Result->From == st.Current &&
      s.now() - st.Result->At < kFailedBanner)
    strip(Sprintf(
              s.t(lang, st.Result->Healthy ? "banner.update_failed" : "banner.update_not_restored"),
              {st.Result->To, st.Result->From}),
          true);
  // A running update hides the offer, so the page does not call a version available while it is
  // being installed.
  if (st.Offer && !st.Applying)
    strip(Sprintf(s.t(lang, "banner.update_available"), {"Tarnwick " + st.Offer->Version.String()}),
          false);
  return out;
}

// The handlers take the session as given and test no csrf token themselves, so that must happen
// before they are called.
base::Status registerUpdates(server& s) {
  TW_RETURN_IF_ERROR(s.page("POST /settings/updates", updatesSave));
  TW_RETURN_IF_ERROR(s.page("POST /settings/updates/check", updatesCheck));
  TW_RETURN_IF_ERROR(s.page("POST /settings/updates/apply", updatesApply));
  return base::Ok();
}

}  // namespace tarnwick::web::admin
