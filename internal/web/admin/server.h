// The admin site's frame, inside the package: the server record that New
// builds once, the route registration every page uses, the session gate,
// views, rendering, redirects and the error page.
//
// A page of another part of the site registers its routes in a function of
// its own (see routes.cpp) with route() for plain handlers and page() for
// signed-in pages behind the gate, and its template in templates(); nothing
// else of the frame changes for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log_limit.h"
#include "internal/http/mux.h"
#include "internal/web/admin/admin.h"
#include "internal/web/admin/i18n.h"
#include "internal/web/admin/once.h"
#include "internal/web/admin/same_uuid.h"
#include "internal/web/admin/sessions.h"
#include "internal/web/admin/templates/templates.h"
#include "internal/web/admin/view.h"

namespace tarnwick::web::admin {

class server;

// A signed-in page: called by the gate with the live session and the page
// language.
using pageFunc = std::function<void(server& s, http::ResponseWriter& w, http::ServerRequest& r,
                                    const session& sess, const std::string& lang)>;
using routeFunc = std::function<void(server& s, http::ResponseWriter& w, http::ServerRequest& r)>;

class server {
 public:
  // Fails when a text catalogue does not decode or a route does not register.
  [[nodiscard]] static base::Result<std::shared_ptr<server>> Make(Deps d);

  // The whole handler: lanOnly(secure(router)).
  void ServeHTTP(http::ResponseWriter& w, http::ServerRequest& r);

  // ---- registration (start-up only) ----
  [[nodiscard]] base::Status route(std::string_view pattern, routeFunc h);
  // Behind the session gate; every POST must pass the session's CSRF check.
  [[nodiscard]] base::Status page(std::string_view pattern, pageFunc p);
  // The template of a page name (start-up only).
  void templateOf(std::string_view name, templates::Template t);

  // ---- shared operations of the pages ----
  void render(http::ResponseWriter& w, int status, std::string_view page, view v);
  void redirect(http::ResponseWriter& w, http::ServerRequest& r, std::string_view path);
  void forbidden(http::ResponseWriter& w);
  // The site's own page for an address it has no page at, with the way back.
  void notFound(http::ResponseWriter& w, http::ServerRequest& r);
  void internalError(http::ResponseWriter& w, const session& s, const std::string& lang,
                     std::string_view page, const base::Error& err);
  [[nodiscard]] view userView(const session& s, const std::string& lang, std::string_view title,
                              std::string_view nav);
  [[nodiscard]] view newView(const std::string& lang, std::string_view title) const;
  // The setting's value; a store failure is logged and reads as empty.
  [[nodiscard]] std::string setting(std::string_view key);
  [[nodiscard]] bool adminExists();
  // The public side's state (serving when Deps has no Public).
  [[nodiscard]] PublicSide publicSide() const;
  void changed();
  // The {id} path value when it is a base-10 integer above 0.
  [[nodiscard]] static std::optional<int64_t> pathID(const http::ServerRequest& r);
  [[nodiscard]] std::string t(std::string_view lang, std::string_view key) const;
  // The language of a request: the query's lang, else Accept-Language, else ar.
  [[nodiscard]] static std::string requestLang(const http::ServerRequest& r);
  // The setting lang when it is a known code, else requestLang.
  [[nodiscard]] std::string siteLang(const http::ServerRequest& r);
  [[nodiscard]] base::Time now() const { return now_(); }

  // ---- sign-in and sessions (signin.cpp) ----
  // The pre-session token of the login and setup forms; sets tw_pre when the
  // browser has none. Empty only when the random source failed.
  [[nodiscard]] std::string preToken(http::ResponseWriter& w, http::ServerRequest& r);
  [[nodiscard]] base::Status checkPre(http::ServerRequest& r);
  [[nodiscard]] base::Status startSession(http::ResponseWriter& w, std::string_view user);
  // The two lockout keys of an attempt by user from r's client: the
  // lower-cased name within the current admin_gen (so that setting the
  // administrator again lifts its lock) and the client key.
  [[nodiscard]] std::vector<std::string> lockKeys(std::string_view user,
                                                  const http::ServerRequest& r);

  // ---- known browsers (device_cookie.cpp) ----
  // The lockout keys of a sign-in or a password change as user: the
  // browser's own key alone when it holds a device cookie for user and the
  // current admin_gen (a guest guessing that name elsewhere never locks it
  // out), else lockKeys.
  [[nodiscard]] std::vector<std::string> signInKeys(std::string_view user,
                                                    const http::ServerRequest& r);
  // Sets the device cookie that lets this browser sign in as user while
  // admin_gen stays gen. Logs and sets nothing when the server's key cannot
  // be had.
  void rememberDevice(http::ResponseWriter& w, std::string_view user, std::string_view gen);

  // Constant after construction.
  const Deps d;
  const Texts texts;
  sessions sess;
  lockout lock;
  std::mutex setupMu;  // held by the whole first-run setup post
  onceForms once;      // the outcomes of forms that create something
  uuidMemory uuids;    // who the IPP printers already added say they are
  // Sign-ins refused while a lock holds: a guest's keep-alive connections
  // retry as fast as they are answered.
  base::log::LogLimiter lockedLog;

 private:
  server(Deps d, Texts texts, base::Clock now);
  void secure(http::ResponseWriter& w, http::ServerRequest& r);
  void auth(const pageFunc& p, http::ResponseWriter& w, http::ServerRequest& r);
  [[nodiscard]] std::vector<banner> banners(const std::string& lang, std::string_view nav);

  // The key that signs device cookies: the setting admin_device_key, made
  // on first need.
  [[nodiscard]] base::Result<std::string> deviceKey();

  const base::Clock now_;
  std::mutex deviceKeyMu_;  // guards deviceKey_
  std::string deviceKey_;
  http::ServeMux mux_;
  std::map<std::string, templates::Template, std::less<>> pages_;
};

// A cookie of the admin site: path /, HttpOnly, SameSite Strict, maxAge as
// http::Cookie reads it (signin.cpp).
[[nodiscard]] http::Cookie strictCookie(std::string name, std::string value, int maxAge);

// The routes of each part of the site (routes.cpp lists them).
[[nodiscard]] base::Status registerRoutes(server& s);
[[nodiscard]] base::Status registerFrame(server& s);
[[nodiscard]] base::Status registerSignIn(server& s);
[[nodiscard]] base::Status registerSettings(server& s);
[[nodiscard]] base::Status registerDevices(server& s);
[[nodiscard]] base::Status registerJobs(server& s);
[[nodiscard]] base::Status registerOdoo(server& s);
[[nodiscard]] base::Status registerPrinters(server& s);

// The LAN-only filter's two checks (lan.cpp).
// Whether the remote address is loopback, private, link-local or in
// 100.64.0.0/10.
[[nodiscard]] bool lanAddr(std::string_view remoteAddr);
// Whether the Host header names this machine on the local network.
[[nodiscard]] bool localHost(std::string_view host);

// The CSRF checks (csrf.cpp).
inline const base::Error ErrCSRF = base::NewError("csrf check failed");
[[nodiscard]] bool sameOrigin(const http::ServerRequest& r);
[[nodiscard]] base::Status checkCSRF(http::ServerRequest& r, std::string_view expected);

}  // namespace tarnwick::web::admin
