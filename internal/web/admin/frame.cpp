// The frame every admin page stands in: the filter, the security wrapper,
// the session gate, views, rendering, redirects and the error page.
#include <charconv>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/status.h"
#include "internal/web/admin/printers.h"
#include "internal/web/admin/server.h"
#include "internal/web/admin/updates.h"

namespace tarnwick::web::admin {

namespace log = base::log;

namespace {

// 1,048,576 bytes, applied in secure to the request body. A form longer than this ends in 403
// rather than reaching its page.
constexpr int64_t kMaxBody = 1 << 20;

// default-src 'none' blocks whatever is not listed after it, scripts included, so a page that
// needs a new kind of resource needs a new directive here. frame_test.cpp compares the full text.
constexpr std::string_view kCSP =
    "default-src 'none'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

constexpr std::string_view kHead =
    R"(<link rel="icon" href="/static/tarnwick-favicon.svg" type="image/svg+xml">)"
    "\n"
    R"(<link rel="icon" href="/static/favicon-32.png" sizes="32x32" type="image/png">)"
    "\n"
    R"(<link rel="apple-touch-icon" href="/static/apple-touch-icon.png">)";

}  // namespace

html::Trusted view::Head() const { return html::Trusted(kHead); }

// A view that newView did not build has no texts and shows the bare keys instead of following a
// null pointer.
std::string view::T(std::string_view key) const {
  if (!texts) return std::string(key);
  return texts->T(Lang, key);
}

std::string fmtTime(base::Time t) {
  if (t == base::Time{}) return "—";
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  // localtime_r fills the caller's own tm, so requests on several threads do not overwrite each
  // other's result as they could with localtime. The time shown is in the process's time zone.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Members are initialised in the order of their declaration, not of this list. now_ must therefore
// stay declared after sess, lock, once and uuids, or they would be given a clock already moved
// from.
server::server(Deps deps, Texts texts, base::Clock now)
    : d(std::move(deps)),
      texts(std::move(texts)),
      sess(now),
      lock(now),
      once(now),
      uuids(now),
      now_(std::move(now)) {}

// Gives either a server with its templates and routes in place or the error of the texts or the
// routes, never one half registered.
base::Result<std::shared_ptr<server>> server::Make(Deps deps) {
  TW_ASSIGN_OR_RETURN(Texts texts, Texts::Load());
  // Has to read deps.Now before the next line moves deps away.
  base::Clock now = deps.Now ? deps.Now : base::Clock([] { return base::Now(); });
  std::shared_ptr<server> s(new server(std::move(deps), std::move(texts), std::move(now)));
  // These names are what render looks up. A page name left out here does not stop start-up; it
  // answers 500 when the page is first rendered.
  s->templateOf("error", templates::error);
  s->templateOf("login", templates::login);
  s->templateOf("setup", templates::setup);
  s->templateOf("settings", templates::settings);
  s->templateOf("devices", templates::devices);
  s->templateOf("device_new", templates::device_new);
  s->templateOf("jobs", templates::jobs);
  s->templateOf("odoo", templates::odoo);
  s->templateOf("printers", templates::printers);
  s->templateOf("printer_edit", templates::printer_edit);
  TW_RETURN_IF_ERROR(registerRoutes(*s));
  return s;
}

void server::templateOf(std::string_view name, templates::Template t) {
  pages_[std::string(name)] = t;
}

// For handlers that run without the session gate, such as pages a visitor needs before signing in.
// The lambda keeps a plain this, so the server must outlive its requests.
base::Status server::route(std::string_view pattern, routeFunc h) {
  return mux_.Handle(pattern, [this, h = std::move(h)](http::ResponseWriter& w,
                                                       http::ServerRequest& r) { h(*this, w, r); });
}

// Same as route, but each request passes auth first, and the handler gets the session and language
// that auth worked out.
base::Status server::page(std::string_view pattern, pageFunc p) {
  return mux_.Handle(pattern, [this, p = std::move(p)](http::ResponseWriter& w,
                                                       http::ServerRequest& r) { auth(p, w, r); });
}

// Both refusals come before secure, so they carry none of its headers and touch no route. The host
// check adds to the client check: a browser on the LAN may arrive under a public name that
// resolves to this machine.
void server::ServeHTTP(http::ResponseWriter& w, http::ServerRequest& r) {
  if (!lanAddr(r.remoteAddr)) {
    log::Warn("admin: non-LAN client refused", {{"client", r.remoteAddr}});
    http::Error(w, "403 forbidden", http::kStatusForbidden);
    return;
  }
  if (!localHost(r.host)) {
    log::Warn("admin: request for a non-local host name refused",
              {{"host", r.host}, {"client", r.remoteAddr}});
    http::Error(w, "403 forbidden", http::kStatusForbidden);
    return;
  }
  secure(w, r);
}

// Sets the headers before the mux runs, so redirects, 404 and 405 answers carry them as well as
// pages.
void server::secure(http::ResponseWriter& w, http::ServerRequest& r) {
  auto& h = w.Headers();
  h.Set("Content-Security-Policy", std::string(kCSP));
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  if (r.contentLength != 0) r.body = http::MaxBytesReader(w, r.body, kMaxBody);
  mux_.ServeHTTP(w, r);
}

// The checks build on each other: an administrator must exist, then the session must be his, then
// a changing request must prove its token. Only then does the page run.
void server::auth(const pageFunc& p, http::ResponseWriter& w, http::ServerRequest& r) {
  std::string user = setting("admin_user");
  if (user.empty()) {
    redirect(w, r, "/setup");
    return;
  }
  std::optional<session> s;
  if (auto c = r.GetCookie("tw_session")) {
    s = sess.get(c->value);
    // A session counts only while its user and its gen equal the stored ones. Storing another
    // admin_gen thus ends every older session at its next request.
    if (s && (s->user != user || s->gen != setting("admin_gen"))) {
      sess.drop(c->value);
      s.reset();
    }
  }
  // GET and HEAD skip the CSRF check below, so a page handler must not change anything on them.
  bool get = r.method == "GET" || r.method == "HEAD";
  if (!s) {
    if (get)
      redirect(w, r, "/login");
    else
      forbidden(w);
    return;
  }
  if (!get) {
    if (!checkCSRF(r, s->csrf)) {
      log::Warn("admin: CSRF check failed", {{"path", r.url.path}, {"client", r.remoteAddr}});
      forbidden(w);
      return;
    }
  }
  p(*this, w, r, *s, siteLang(r));
}

// Takes ?lang= first, then the first known language in Accept-Language, then Arabic. The list is
// read in its written order and q values are ignored: "de, EN-gb;q=0.5" skips de, cuts the second
// entry to "EN-gb", then to "en".
std::string server::requestLang(const http::ServerRequest& r) {
  std::string q = r.url.Query().Get("lang");
  if (validLang(q)) return q;
  for (const std::string& part : base::Split(r.header.Get("Accept-Language"), ",")) {
    std::string_view e = base::TrimSpace(part);
    e = e.substr(0, e.find(';'));
    std::string l = base::ToLower(e);
    l = l.substr(0, l.find('-'));
    if (validLang(l)) return l;
  }
  return "ar";
}

// The stored language wins even over ?lang=; the request decides only while none is stored.
std::string server::siteLang(const http::ServerRequest& r) {
  std::string l = setting("lang");
  if (validLang(l)) return l;
  return requestLang(r);
}

std::string server::t(std::string_view lang, std::string_view key) const {
  return texts.T(lang, key);
}

std::string server::setting(std::string_view key) {
  auto v = d.St->GetSetting(key);
  if (!v) {
    log::Error("admin: read setting", {{"key", key}, {"err", v.error()}});
    return "";
  }
  return std::move(*v);
}

bool server::adminExists() { return !setting("admin_user").empty(); }

void server::changed() {
  if (d.OnSettingsChanged) d.OnSettingsChanged();
}

// Accepts a whole positive decimal number. "", "0", "-3", "12x" and a number too large for int64_t
// all give nullopt.
std::optional<int64_t> server::pathID(const http::ServerRequest& r) {
  std::string v = r.PathValue("id");
  int64_t id = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id, 10);
  // from_chars reports success for "12x" and stops at the x, so the end pointer has to be compared
  // too.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || id <= 0) return std::nullopt;
  return id;
}

// title is a text key such as "nav.jobs", not finished words. The view borrows the server's texts
// and must not outlive it.
view server::newView(const std::string& lang, std::string_view title) const {
  view v;
  v.Lang = lang;
  v.Dir = lang == "ar" ? "rtl" : "ltr";
  v.Title = std::string(title);
  for (std::string_view code : kLangCodes)
    v.Langs.push_back({std::string(code), std::string(langName(code))});
  v.texts = &texts;
  return v;
}

PublicSide server::publicSide() const { return d.Public ? d.Public() : PublicSide{}; }

// Runs for every view that userView builds, so what is added here costs each signed-in page; the
// printers page alone also asks for found printers and updates.
std::vector<banner> server::banners(const std::string& lang, std::string_view nav) {
  std::vector<banner> out;
  // Nothing else shows it: phones fail without a word, and the health
  // answer is about the admin side and the store.
  if (PublicSide p = publicSide(); !p.Serving)
    out.push_back({Sprintf(t(lang, "banner.public_down"), {int64_t{p.Port}}), "", true,
                   "/settings#site", "banner.to_port", p.Error});
  if (setting("access_mode_changed") == "1")
    out.push_back({t(lang, "banner.reenrol"), "/settings/reenrol-ok", false, "", "", ""});
  if (nav == "printers") {
    if (auto b = foundBanner(*this, lang)) out.push_back(std::move(*b));
    for (banner& b : updateBanners(*this, lang)) out.push_back(std::move(b));
  }
  return out;
}

view server::userView(const session& s, const std::string& lang, std::string_view title,
                      std::string_view nav) {
  view v = newView(lang, title);
  v.Nav = std::string(nav);
  v.CSRF = s.csrf;
  v.LoggedIn = true;
  v.Banners = banners(lang, nav);
  return v;
}

// Builds the whole content before touching the answer, so a failing template or an unknown page
// name can still be answered with a clean 500.
void server::render(http::ResponseWriter& w, int status, std::string_view page, view v) {
  auto it = pages_.find(page);
  base::Result<html::Fragment> content =
      it == pages_.end() ? base::Failf("templates: no page {}", page) : it->second(v);
  if (!content) {
    log::Error("admin: render", {{"page", page}, {"err", content.error()}});
    http::Error(w, "internal error", http::kStatusInternalServerError);
    return;
  }
  std::string doc = templates::layout(v, *content);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  // The page may hold the session's CSRF token and settings, so no cache may keep it.
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(doc);
}

// 303 makes the browser fetch the target with GET, so reloading after a post does not send the
// form again.
void server::redirect(http::ResponseWriter& w, http::ServerRequest& r, std::string_view path) {
  http::Redirect(w, r, path, http::kStatusSeeOther);
}

void server::forbidden(http::ResponseWriter& w) {
  http::Error(w, "403 forbidden", http::kStatusForbidden);
}

// Uses newView and not userView because there may be no session: the page shows no banners and
// carries no token.
void server::notFound(http::ResponseWriter& w, http::ServerRequest& r) {
  const std::string lang = siteLang(r);
  view v = newView(lang, "notfound.title");
  v.Error = t(lang, "err.not_found");
  render(w, http::kStatusNotFound, "error", std::move(v));
}

// page serves as the navigation entry and, behind "nav.", as the title key: "jobs" needs a text
// "nav.jobs". The error's own text goes to the signed-in administrator as the detail.
void server::internalError(http::ResponseWriter& w, const session& s, const std::string& lang,
                           std::string_view page, const base::Error& err) {
  log::Error("admin: internal error", {{"page", page}, {"err", err}});
  view v = userView(s, lang, "nav." + std::string(page), page);
  v.Error = t(lang, "err.internal");
  v.ErrorDetail = err.Text();
  render(w, http::kStatusInternalServerError, "error", std::move(v));
}

}  // namespace tarnwick::web::admin
