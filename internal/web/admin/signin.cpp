// Sign-in, sign-out, the pre-session token and the making of sessions.
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/devices/guard.h"
#include "internal/http/status.h"
#include "internal/web/admin/password.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace log = base::log;

// The one place that sets the cookie attributes. Scripts cannot read the cookie and browsers do
// not send it with requests from other sites. Callers pass -1 to remove it, 0 for the pre-session
// token and the lifetime in seconds for a session.
http::Cookie strictCookie(std::string name, std::string value, int maxAge) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.maxAge = maxAge;
  c.httpOnly = true;
  c.sameSite = http::SameSite::kStrict;
  return c;
}

namespace {

void renderLogin(server& s, http::ResponseWriter& w, http::ServerRequest& r, int status,
                 const std::string& lang, std::string_view errKey, const std::string& user) {
  view v = s.newView(lang, "login.title");
  // Must come before render: it may add a cookie to the headers, which go out ahead of the page.
  v.CSRF = s.preToken(w, r);
  if (!errKey.empty()) {
    v.Error = s.t(lang, errKey);
    v.ErrorForm = "login";
    // A wrong name or password: the password is what is typed again.
    if (errKey == "err.login") v.ErrorField = "password";
  }
  v.Data = user;
  s.render(w, status, "login", std::move(v));
}

void loginForm(server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!s.adminExists()) {
    s.redirect(w, r, "/setup");
    return;
  }
  renderLogin(s, w, r, http::kStatusOK, s.siteLang(r), "", "");
}

// Checks in the order setup, token, lock, stored hash, count, password. A refusal by token or lock
// therefore comes before the costly hash is run.
void loginPost(server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  std::string admin = s.setting("admin_user");
  if (admin.empty()) {
    s.redirect(w, r, "/setup");
    return;
  }
  if (!s.checkPre(r)) {
    s.forbidden(w);
    return;
  }
  std::string user(base::TrimSpace(r.PostFormValue("username")));
  std::string password = r.PostFormValue("password");
  std::vector<std::string> keys = s.signInKeys(user, r);
  std::string lang = s.siteLang(r);
  auto refuseLocked = [&] {
    s.lockedLog.Warn("admin: login while locked", {{"user", user}, {"client", r.remoteAddr}});
    renderLogin(s, w, r, http::kStatusTooManyRequests, lang, "err.locked", user);
  };
  if (s.lock.locked(keys)) {
    refuseLocked();
    return;
  }
  std::optional<std::string> stored;
  // For another name, or one without a record, the hash stays empty and the run below uses the
  // dummy. A failing store is reported as an error and not as a wrong password.
  if (user == admin) {
    auto h = s.d.St->AdminHash(user);
    if (h) {
      stored = std::move(*h);
    } else if (!base::Is(h.error(), store::ErrNotFound)) {
      log::Error("admin: read admin", {{"err", h.error()}});
      renderLogin(s, w, r, http::kStatusInternalServerError, lang, "err.internal", user);
      return;
    }
  }
  // Counted before the check and under the table's lock, so that parallel
  // guesses that all passed the first look above stop at the limit.
  if (!s.lock.attempt(keys)) {
    refuseLocked();
    return;
  }
  // An unknown name costs one Argon2id run like a known one.
  bool ok = false;
  if (stored)
    ok = checkPassword(*stored, password);
  else
    (void)checkPassword(dummy(), password);
  if (!ok) {
    log::Warn("admin: login failed", {{"user", user}, {"client", r.remoteAddr}});
    renderLogin(s, w, r, http::kStatusUnauthorized, lang, "err.login", user);
    return;
  }
  // The right password was counted by attempt() as well, so the count has to be cleared here.
  s.lock.success(keys);
  if (!s.startSession(w, user)) return;  // no random source: abandon the request
  log::Info("admin: login", {{"user", user}, {"client", r.remoteAddr}});
  s.redirect(w, r, "/printers");
}

void logout(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session&,
            const std::string&) {
  // Ends the session on the server too, so a kept copy of the cookie opens nothing.
  if (auto c = r.GetCookie("tw_session")) s.sess.drop(c->value);
  http::SetCookie(w.Headers(), strictCookie("tw_session", "", -1));
  s.redirect(w, r, "/login");
}

}  // namespace

// " Admin " under generation 1 gives "u:admin" and "1" with a line break between them. Spelling
// variants share one count, and a new generation begins a fresh one.
std::vector<std::string> server::lockKeys(std::string_view user, const http::ServerRequest& r) {
  return {"u:" + base::ToLower(base::TrimSpace(user)) + "\n" + setting("admin_gen"),
          "ip:" + devices::ClientKey(r.remoteAddr)};
}

// A token already held is reused, so forms open in other tabs stay valid. A value under 32
// characters is replaced; without random data the result is empty and no cookie is set.
std::string server::preToken(http::ResponseWriter& w, http::ServerRequest& r) {
  if (auto c = r.GetCookie("tw_pre"); c && c->value.size() >= 32) return c->value;
  auto tok = randToken();
  if (!tok) return "";
  http::SetCookie(w.Headers(), strictCookie("tw_pre", *tok, 0));
  return *tok;
}

base::Status server::checkPre(http::ServerRequest& r) {
  auto c = r.GetCookie("tw_pre");
  if (!c) return base::Fail(ErrCSRF);
  return checkCSRF(r, c->value);
}

// Ties the session to the current generation. If it cannot be created, the error returns before
// any cookie is set or the device remembered.
base::Status server::startSession(http::ResponseWriter& w, std::string_view user) {
  std::string gen = setting("admin_gen");
  TW_ASSIGN_OR_RETURN(std::string token, sess.create(user, gen));
  http::SetCookie(w.Headers(),
                  strictCookie("tw_session", std::move(token),
                               static_cast<int>(kSessionLife / std::chrono::seconds(1))));
  rememberDevice(w, user, gen);
  return base::Ok();
}

// Sign-in uses plain routes, as no session exists yet; logout is a page handler and receives one.
// The first registration that fails ends the rest.
base::Status registerSignIn(server& s) {
  TW_RETURN_IF_ERROR(s.route("GET /login", loginForm));
  TW_RETURN_IF_ERROR(s.route("POST /login", loginPost));
  TW_RETURN_IF_ERROR(s.page("POST /logout", logout));
  return base::Ok();
}

}  // namespace tarnwick::web::admin
