// The Odoo page: the links to Odoo print agents, added and edited here. The
// token goes into the store only: no page, form or log line shows it again.
#include <charconv>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/status.h"
#include "internal/url/uri.h"
#include "internal/web/admin/form_text.h"
#include "internal/web/admin/records.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace log = base::log;

namespace {

constexpr size_t kMaxName = 100;
// Each form posts to its card's anchor, where a refusal is shown; the notice
// of a save stands at the top, so the redirect names the top instead.
constexpr std::string_view kSavedTop = "/odoo?saved=1#top";

odooRow rowOf(model::OdooLink l) {
  odooRow r;
  r.HasToken = !l.Token.empty();
  l.Token.clear();
  static_cast<model::OdooLink&>(r) = std::move(l);
  return r;
}

odooRow newRow() {
  odooRow r;
  r.Site = "main";
  r.Enabled = true;
  return r;
}

// The page's view, or the store's error.
base::Result<view> odooView(server& s, const session& sess, const std::string& lang) {
  TW_ASSIGN_OR_RETURN(std::vector<model::OdooLink> links, s.d.St->ListOdooLinks());
  odooData data;
  for (model::OdooLink& l : links) data.Links.push_back(rowOf(std::move(l)));
  data.New = newRow();
  data.Once = onceForms::token();
  view v = s.userView(sess, lang, "nav.odoo", "odoo");
  v.Data = std::move(data);
  return v;
}

void odooPage(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
              const std::string& lang) {
  auto v = odooView(s, sess, lang);
  if (!v) {
    s.internalError(w, sess, lang, "odoo", v.error());
    return;
  }
  if (r.url.Query().Get("saved") == "1") v->Notice = s.t(lang, "msg.saved");
  s.render(w, http::kStatusOK, "odoo", std::move(*v));
}

bool hasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// The first check that fails: its i18n key and the form field it is about.
struct failure {
  std::string key;  // empty: every check passed
  std::string_view field;
};

failure check(const model::OdooLink& l) {
  if (l.Name.empty() || codePoints(l.Name) > kMaxName) return {"err.name", "name"};
  auto u = url::ParseURI(l.URL);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->Hostname().empty())
    return {"err.url", "url"};
  if (l.Token.empty()) return {"err.token", "token"};
  if (hasBlank(l.Database)) return {"err.database", "database"};
  if (hasBlank(l.Site)) return {"err.database", "site"};
  return {};
}

void odooSave(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
              const std::string& lang) {
  std::string idText = r.PostFormValue("id");
  int64_t id = 0;
  auto [p, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id, 10);
  if (idText.empty() || ec != std::errc() || p != idText.data() + idText.size() || id < 0) {
    http::Error(w, "bad id", http::kStatusBadRequest);
    return;
  }
  // Only a new link can be made twice by one form sent twice.
  onceForms::claim once = s.once.begin(sess.csrf, id == 0 ? r.postForm.Get("once") : "");
  if (!once.first()) {
    s.redirect(w, r, kSavedTop);
    return;
  }
  auto links = s.d.St->ListOdooLinks();
  if (!links) {
    s.internalError(w, sess, lang, "odoo", links.error());
    return;
  }
  model::OdooLink l;
  bool tokenStored = false;  // the link has a token in the store
  if (id > 0) {
    auto it = std::find_if(links->begin(), links->end(),
                           [&](const model::OdooLink& x) { return x.ID == id; });
    if (it == links->end()) {
      http::NotFound(w, r);
      return;
    }
    l = *it;
    tokenStored = !l.Token.empty();
  }
  l.Name = std::string(base::TrimSpace(r.PostFormValue("name")));
  l.URL = std::string(base::TrimSpace(r.PostFormValue("url")));
  while (!l.URL.empty() && l.URL.back() == '/') l.URL.pop_back();
  l.Database = std::string(base::TrimSpace(r.PostFormValue("database")));
  l.Site = std::string(base::TrimSpace(r.PostFormValue("site")));
  if (l.Site.empty()) l.Site = "main";
  l.Enabled = r.PostFormValue("enabled") == "1";
  // An empty field keeps the stored token: the form never holds it.
  if (std::string token(base::TrimSpace(r.PostFormValue("token"))); !token.empty())
    l.Token = std::move(token);

  if (failure bad = check(l); !bad.key.empty()) {
    auto v = odooView(s, sess, lang);
    if (!v) {
      s.internalError(w, sess, lang, "odoo", v.error());
      return;
    }
    auto& data = std::any_cast<odooData&>(v->Data);
    odooRow edited = rowOf(l);
    // A token typed into a refused form is not kept: only a stored one is
    // "saved", or the form would tell the owner to leave the field empty
    // when nothing was stored.
    edited.HasToken = tokenStored;
    edited.TokenDropped = !tokenStored && !base::TrimSpace(r.PostFormValue("token")).empty();
    if (id == 0) {
      data.New = std::move(edited);
    } else {
      for (odooRow& row : data.Links)
        if (row.ID == id) row = edited;
    }
    v->Error = s.t(lang, bad.key);
    v->ErrorForm = odooFormID(id);
    v->ErrorField = odooFieldID(id, bad.field);
    s.render(w, http::kStatusBadRequest, "odoo", std::move(*v));
    return;
  }
  auto stored = s.d.St->UpsertOdooLink(l);
  if (!stored) {
    s.internalError(w, sess, lang, "odoo", stored.error());
    return;
  }
  once.done(*stored);
  log::Info("admin: odoo link saved", {{"id", *stored}, {"name", l.Name}, {"url", l.URL}});
  if (s.d.OnOdooChanged) s.d.OnOdooChanged();
  s.redirect(w, r, kSavedTop);
}

}  // namespace

base::Status registerOdoo(server& s) {
  TW_RETURN_IF_ERROR(s.page("GET /odoo", odooPage));
  TW_RETURN_IF_ERROR(s.page("POST /odoo", odooSave));
  return base::Ok();
}

}  // namespace tarnwick::web::admin
