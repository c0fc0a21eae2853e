// First-run setup and the settings page: site settings, password change and
// access mode.
#include <arpa/inet.h>

#include <charconv>
#include <regex>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/http/status.h"
#include "internal/web/admin/form_text.h"
#include "internal/web/admin/owner_error.h"
#include "internal/web/admin/password.h"
#include "internal/web/admin/reset_admin.h"
#include "internal/web/admin/server.h"
#include "internal/web/admin/updates.h"

namespace tarnwick::web::admin {

namespace log = base::log;

namespace {

const std::regex& hostPattern() {
  static const std::regex re(
      R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$)",
      std::regex::ECMAScript | std::regex::optimize);
  return re;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

siteForm readSiteForm(http::ServerRequest& r) {
  siteForm f;
  f.Lang = r.PostFormValue("lang");
  f.Host = base::ToLower(base::TrimSpace(r.PostFormValue("public_host")));
  f.Port = std::string(base::TrimSpace(r.PostFormValue("public_port")));
  f.Email = std::string(base::TrimSpace(r.PostFormValue("acme_email")));
  f.Staging = r.PostFormValue("acme_staging") == "1";
  return f;
}

// The i18n key of the first failure, or empty; fills in the default port.
std::string validate(siteForm& f) {
  if (!validLang(f.Lang)) return "err.lang";
  if (!f.Host.empty() &&
      (f.Host.size() >= 254 || !std::regex_match(f.Host, hostPattern()) || isIP(f.Host)))
    return "err.host";
  if (f.Port.empty()) f.Port = "443";
  int port = 0;
  auto [p, ec] = std::from_chars(f.Port.data(), f.Port.data() + f.Port.size(), port, 10);
  if (ec != std::errc() || p != f.Port.data() + f.Port.size() || port < 1 || port > 65535)
    return "err.port";
  if (!f.Email.empty()) {
    size_t at = f.Email.find('@', 1);
    if (f.Email.size() >= 255 || f.Email.find_first_of(" \t<>\"") != std::string::npos ||
        at == std::string::npos)
      return "err.email";
  }
  return "";
}

// A public port that would take a port the server listens on itself: the
// admin listener's, or the ACME challenge port while a public domain is set.
std::string publicPortConflict(const server& s, const siteForm& f) {
  if (store::CheckSiteSettings(f.Host, f.Port, s.d.Reserved)) return "";
  return store::PublicPort(f.Port) == s.d.Reserved.admin ? "err.port_admin" : "err.port_challenge";
}

// The id of the site field that the failure key is about.
std::string siteField(std::string_view key) {
  if (key == "err.lang") return "lang";
  if (key == "err.host") return "public_host";
  if (key == "err.email") return "acme_email";
  if (key.starts_with("err.port")) return "public_port";
  return "";
}

base::Status saveSite(store::Store& st, const siteForm& f) {
  TW_RETURN_IF_ERROR(st.SetSetting("lang", f.Lang));
  TW_RETURN_IF_ERROR(st.SetSetting("public_host", f.Host));
  TW_RETURN_IF_ERROR(st.SetSetting("public_port", f.Port));
  TW_RETURN_IF_ERROR(st.SetSetting("acme_email", f.Email));
  TW_RETURN_IF_ERROR(st.SetSetting("acme_staging", f.Staging ? "1" : "0"));
  return base::Ok();
}

base::Result<std::string> newUUID() {
  TW_ASSIGN_OR_RETURN(std::string b, base::RandomBytes(16));
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Whether an administrator exists, read strictly: setup must not run on a
// store that cannot answer, or a LAN client could take the account over.
base::Result<bool> adminExistsStrict(store::Store& st) {
  TW_ASSIGN_OR_RETURN(std::string user, st.GetSetting("admin_user"));
  return !user.empty();
}

// The answer of a setup request while the store cannot say whether an
// administrator exists: 500, never the form.
void setupUnavailable(server& s, http::ResponseWriter& w, http::ServerRequest& r,
                      const base::Error& err) {
  log::Error("admin: setup", {{"err", err}});
  std::string lang = server::requestLang(r);
  view v = s.newView(lang, "setup.title");
  v.Error = s.t(lang, "err.internal");
  v.ErrorDetail = err.Text();
  s.render(w, http::kStatusInternalServerError, "error", std::move(v));
}

void renderSetup(server& s, http::ResponseWriter& w, http::ServerRequest& r, int status,
                 const std::string& lang, setupData data, std::string error = {},
                 std::string detail = {}, std::string field = {}) {
  view v = s.newView(lang, "setup.title");
  v.CSRF = s.preToken(w, r);
  v.Error = std::move(error);
  v.ErrorDetail = std::move(detail);
  v.ErrorForm = "setup";
  v.ErrorField = std::move(field);
  v.Data = std::move(data);
  s.render(w, status, "setup", std::move(v));
}

void setupForm(server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  auto exists = adminExistsStrict(*s.d.St);
  if (!exists) {
    setupUnavailable(s, w, r, exists.error());
    return;
  }
  if (*exists) {
    s.redirect(w, r, "/login");
    return;
  }
  std::string lang = server::requestLang(r);
  setupData data;
  data.Site.Lang = lang;
  data.Site.Port = "443";
  data.Site.Staging = true;
  data.Username = "admin";
  renderSetup(s, w, r, http::kStatusOK, lang, std::move(data));
}

void setupPost(server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  std::lock_guard<std::mutex> lock(s.setupMu);
  auto exists = adminExistsStrict(*s.d.St);
  if (!exists) {
    setupUnavailable(s, w, r, exists.error());
    return;
  }
  if (*exists) {
    s.redirect(w, r, "/login");
    return;
  }
  if (!s.checkPre(r)) {
    s.forbidden(w);
    return;
  }
  setupData data;
  data.Site = readSiteForm(r);
  data.Username = std::string(base::TrimSpace(r.PostFormValue("username")));
  std::string password = r.PostFormValue("password");
  std::string key = validate(data.Site);
  if (key.empty()) key = publicPortConflict(s, data.Site);
  if (key.empty()) {
    const std::string& u = data.Username;
    if (u.empty() || codePoints(u) > 64 || u.find_first_of(" \t\r\n") != std::string::npos)
      key = "err.username";
    else if (codePoints(password) < 10)
      key = "err.password_short";
    else if (r.PostFormValue("password2") != password)
      key = "err.password_mismatch";
  }
  std::string lang = validLang(data.Site.Lang) ? data.Site.Lang : server::requestLang(r);
  if (!key.empty()) {
    std::string field = siteField(key);
    if (key == "err.username") field = "username";
    if (key == "err.password_short") field = "password";
    if (key == "err.password_mismatch") field = "password2";
    renderSetup(s, w, r, http::kStatusBadRequest, lang, std::move(data), s.t(lang, key), {},
                std::move(field));
    return;
  }
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(std::string hash, HashPassword(password));
    TW_RETURN_IF_ERROR(saveSite(*s.d.St, data.Site));
    TW_ASSIGN_OR_RETURN(std::string id, s.d.St->GetSetting("server_id"));
    if (id.empty()) {
      TW_ASSIGN_OR_RETURN(id, newUUID());
      TW_RETURN_IF_ERROR(s.d.St->SetSetting("server_id", id));
    }
    return setAdmin(*s.d.St, data.Username, hash);
  }();
  if (!st) {
    log::Error("admin: setup", {{"err", st.error()}});
    std::string detail = st.error().Text();
    renderSetup(s, w, r, http::kStatusInternalServerError, lang, std::move(data),
                s.t(lang, "err.internal"), std::move(detail));
    return;
  }
  log::Info("admin: setup complete", {{"user", data.Username}});
  s.changed();
  s.redirect(w, r, "/login");
}

siteForm currentSite(server& s) {
  siteForm f;
  f.Lang = s.setting("lang");
  f.Host = s.setting("public_host");
  f.Port = s.setting("public_port");
  if (f.Port.empty()) f.Port = "443";
  f.Email = s.setting("acme_email");
  f.Staging = s.setting("acme_staging") == "1";
  return f;
}

view settingsView(server& s, const session& sess, const std::string& lang, siteForm site) {
  view v = s.userView(sess, lang, "nav.settings", "settings");
  settingsData d;
  d.Site = std::move(site);
  d.ServerID = s.setting("server_id");
  d.Access.Mode = s.setting("access_mode") == "relay" ? "relay" : "direct";
  if (s.d.RelayHost) {
    std::string host = s.d.RelayHost();
    if (!host.empty()) d.Access.RelayURL = "https://" + host;
  }
  d.Access.InUse = s.d.RelayInUse && s.d.RelayInUse();
  d.Access.RelayHost = s.setting("relay_host");
  d.Access.TokenSet = !s.setting("relay_token").empty();
  if (s.d.RelayWrongName) d.Access.WrongName = s.d.RelayWrongName();
  if (s.d.TLS) {
    CertInfo c = s.d.TLS();
    d.NotAfter = c.notAfter;
    d.Issuer = c.issuer;
    d.CertKnown = c.notAfter != base::Time{};
    if (c.err) d.CertError = c.err.Text();
    if (c.err) d.CertNextTry = c.nextTry;
  }
  if (PublicSide p = s.publicSide(); !p.Serving) d.Down = portDown{p.Port, p.Error};
  if (auto u = updatesView(s, lang)) d.Updates = std::move(*u);
  v.Data = std::move(d);
  return v;
}

void settingsPage(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  http::Values q = r.url.Query();
  // Right after a failed Check now: its failure at the top of the card, as
  // the refused form of the card is shown.
  if (q.Get("check_failed") == "1" && s.d.Updates != nullptr) {
    if (std::string err = s.d.Updates->Status().CheckError; !err.empty())
      return updatesRender(s, w, sess, lang, http::kStatusOK, "err.update_check", err);
  }
  view v = settingsView(s, sess, lang, currentSite(s));
  for (auto [field, key] : {std::pair{"saved", "msg.saved"},
                            {"password", "msg.password_changed"},
                            {"checked", "msg.update_checked"},
                            {"updating", "msg.update_started"}}) {
    if (q.Get(field) == "1") {
      v.Notice = s.t(lang, key);
      break;
    }
  }
  s.render(w, http::kStatusOK, "settings", std::move(v));
}

// The settings page with the stored site values and an error in the card of
// the form (its id) that failed, about the field with the id field.
void settingsError(server& s, http::ResponseWriter& w, const session& sess, const std::string& lang,
                   int status, std::string_view key, std::string_view form,
                   std::string_view field = {}) {
  view v = settingsView(s, sess, lang, currentSite(s));
  v.Error = s.t(lang, key);
  v.ErrorForm = form;
  v.ErrorField = field;
  s.render(w, status, "settings", std::move(v));
}

}  // namespace

void updatesRender(server& s, http::ResponseWriter& w, const session& sess, const std::string& lang,
                   int status, std::string_view errorKey, std::string detail) {
  view v = settingsView(s, sess, lang, currentSite(s));
  v.Error = s.t(lang, errorKey);
  // A failed check or start says what its error means for the owner, when
  // its text tells.
  if (std::string words = ownerWords(s.texts, lang, detail, {errorFrom::kUpdates, "", 0});
      !words.empty() && errorKey != "err.update_window" && errorKey != "err.update_channel")
    v.Error += " " + words;
  v.ErrorDetail = std::move(detail);
  v.ErrorForm = "updates";
  if (errorKey == "err.update_window") v.ErrorField = "update_window";
  if (errorKey == "err.update_channel") v.ErrorField = "update_channel";
  s.render(w, status, "settings", std::move(v));
}

namespace {

// The answer of a saved settings form: its form posts to an anchor of its
// card (where a refusal is shown), and the notice of a save stands at the top
// of the page, so the redirect names the top rather than keep that anchor.
constexpr std::string_view kSavedTop = "/settings?saved=1#top";

void settingsSave(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  siteForm f = readSiteForm(r);
  std::string key = validate(f);
  if (key.empty()) key = publicPortConflict(s, f);
  if (!key.empty()) {
    view v = settingsView(s, sess, lang, std::move(f));
    v.Error = s.t(lang, key);
    v.ErrorForm = "site";
    v.ErrorField = siteField(key);
    s.render(w, http::kStatusBadRequest, "settings", std::move(v));
    return;
  }
  if (auto st = saveSite(*s.d.St, f); !st) {
    s.internalError(w, sess, lang, "settings", st.error());
    return;
  }
  log::Info("admin: settings saved", {{"host", f.Host}, {"port", f.Port}, {"staging", f.Staging}});
  s.changed();
  s.redirect(w, r, kSavedTop);
}

void passwordSave(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  std::string current = r.PostFormValue("current");
  std::string password = r.PostFormValue("password");
  // The keys of a sign-in from this browser: a known browser's own, so that
  // a guest who keeps the name locked does not keep the owner from it.
  std::vector<std::string> keys = s.signInKeys(sess.user, r);
  if (s.lock.locked(keys)) {
    settingsError(s, w, sess, lang, http::kStatusTooManyRequests, "err.locked", "password-form");
    return;
  }
  auto stored = s.d.St->AdminHash(sess.user);
  if (!stored) {
    s.internalError(w, sess, lang, "settings", stored.error());
    return;
  }
  // Counted before the check, like a sign-in, so parallel posts stop at the
  // limit; a right current password takes the count back.
  if (!s.lock.attempt(keys)) {
    settingsError(s, w, sess, lang, http::kStatusTooManyRequests, "err.locked", "password-form");
    return;
  }
  if (!checkPassword(*stored, current)) {
    log::Warn("admin: password change with a wrong current password",
              {{"user", sess.user}, {"client", r.remoteAddr}});
    settingsError(s, w, sess, lang, http::kStatusUnauthorized, "err.current_password",
                  "password-form", "current");
    return;
  }
  std::string key;
  if (codePoints(password) < 10)
    key = "err.password_short";
  else if (r.PostFormValue("password2") != password)
    key = "err.password_mismatch";
  if (!key.empty()) {
    s.lock.undo(keys);
    settingsError(s, w, sess, lang, http::kStatusBadRequest, key, "password-form",
                  key == "err.password_short" ? "password" : "password2");
    return;
  }
  s.lock.success(keys);
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(std::string hash, HashPassword(password));
    return setAdmin(*s.d.St, sess.user, hash);
  }();
  if (!st) {
    s.internalError(w, sess, lang, "settings", st.error());
    return;
  }
  s.sess.dropAll();
  if (!s.startSession(w, sess.user)) return;
  log::Info("admin: password changed", {{"user", sess.user}, {"client", r.remoteAddr}});
  s.redirect(w, r, "/settings?password=1#top");
}

// A relay host name: dot-separated labels of lower-case letters, digits and
// hyphens (not at either end of a label), shorter than 254 characters.
bool validRelayHost(std::string_view h) {
  if (h.empty() || h.size() >= 254) return false;
  for (std::string_view label : base::Split(h, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// An access token the tunnel accepts: 1 to 4096 bytes, no blank, tab or line
// break.
bool validRelayToken(std::string_view t) {
  return !t.empty() && t.size() <= 4096 && t.find_first_of(" \t\r\n") == std::string_view::npos;
}

void accessSave(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                const std::string& lang) {
  std::string mode = r.PostFormValue("access_mode");
  if (mode != "direct" && mode != "relay") {
    settingsError(s, w, sess, lang, http::kStatusBadRequest, "err.access_mode", "access");
    return;
  }
  // The host is kept as written (trimmed, lower-cased); the token only when
  // a new one is entered: the page never shows the stored one, so an empty
  // field keeps it.
  std::string host = base::ToLower(base::TrimSpace(r.PostFormValue("relay_host")));
  std::string token = r.PostFormValue("relay_token");
  // A post without the host field (not this page's form) leaves the host
  // alone.
  bool hostPosted = r.postForm.Has("relay_host");
  std::string key, field;  // a refusal and the field it is about
  auto refuse = [&](std::string_view k, std::string_view f) {
    key = k;
    field = f;
  };
  if (!host.empty() && !validRelayHost(host)) {
    refuse("relay.err_host", "relay_host");
  } else if (!token.empty() && !validRelayToken(token)) {
    refuse("relay.err_token", "relay_token");
  } else if (mode == "relay") {
    // Relay mode cannot start without both, and the server would go on in
    // direct mode behind a "Saved.": refuse the choice instead.
    if ((hostPosted ? host : s.setting("relay_host")).empty())
      refuse("relay.err_missing", "relay_host");
    else if (token.empty() && s.setting("relay_token").empty())
      refuse("relay.err_missing", "relay_token");
  }
  if (!key.empty()) {
    // The card shows what was posted, so that it can be mended and sent again.
    view v = settingsView(s, sess, lang, currentSite(s));
    auto& d = std::any_cast<settingsData&>(v.Data);
    d.Access.Mode = mode;
    if (hostPosted) d.Access.RelayHost = host;
    v.Error = s.t(lang, key);
    v.ErrorForm = "access";
    v.ErrorField = field;
    s.render(w, http::kStatusBadRequest, "settings", std::move(v));
    return;
  }
  bool changed = false;
  if (hostPosted && host != s.setting("relay_host")) {
    if (auto st = s.d.St->SetSetting("relay_host", host); !st) {
      s.internalError(w, sess, lang, "settings", st.error());
      return;
    }
    log::Info("admin: relay host changed", {{"host", host}});
    changed = true;
  }
  if (!token.empty() && token != s.setting("relay_token")) {
    if (auto st = s.d.St->SetSetting("relay_token", token); !st) {
      s.internalError(w, sess, lang, "settings", st.error());
      return;
    }
    log::Info("admin: relay access token changed");
    changed = true;
  }
  std::string cur = s.setting("access_mode");
  if (cur.empty()) cur = "direct";
  if (mode != cur) {
    base::Status st = s.d.St->SetSetting("access_mode", mode);
    if (st) st = s.d.St->SetSetting("access_mode_changed", "1");
    if (!st) {
      s.internalError(w, sess, lang, "settings", st.error());
      return;
    }
    log::Info("admin: access mode changed", {{"from", cur}, {"to", mode}});
    changed = true;
  }
  // Saved unchanged while the public side is down: the administrator asks
  // for another try (the port may have been freed since).
  if (changed || !s.publicSide().Serving) s.changed();
  s.redirect(w, r, kSavedTop);
}

void reenrolOK(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
               const std::string& lang) {
  if (auto st = s.d.St->SetSetting("access_mode_changed", ""); !st) {
    s.internalError(w, sess, lang, "settings", st.error());
    return;
  }
  s.redirect(w, r, "/settings");
}

}  // namespace

base::Status registerSettings(server& s) {
  TW_RETURN_IF_ERROR(s.route("GET /setup", setupForm));
  TW_RETURN_IF_ERROR(s.route("POST /setup", setupPost));
  TW_RETURN_IF_ERROR(s.page("GET /settings", settingsPage));
  TW_RETURN_IF_ERROR(s.page("POST /settings", settingsSave));
  TW_RETURN_IF_ERROR(s.page("POST /settings/password", passwordSave));
  TW_RETURN_IF_ERROR(s.page("POST /settings/access", accessSave));
  TW_RETURN_IF_ERROR(s.page("POST /settings/reenrol-ok", reenrolOK));
  return base::Ok();
}

}  // namespace tarnwick::web::admin
