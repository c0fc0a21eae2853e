// The device pages: the list, the new-device form with its enrollment link
// and QR code, and the actions revoke, rename, delete and renew.
#include <algorithm>
#include <charconv>
#include <map>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/status.h"
#include "internal/web/admin/devices_pages.h"
#include "internal/web/admin/form_text.h"
#include "internal/web/admin/qr.h"
#include "internal/web/admin/records.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace log = base::log;

namespace {

// Counted with codePoints, not in bytes: 100 Arabic letters take 200 bytes in UTF-8 and still fit.
constexpr size_t kMaxName = 100;
// Width and height of the QR code image in pixels.
constexpr int kQRSize = 320;

view devicesUserView(server& s, const session& sess, const std::string& lang,
                     std::string_view title) {
  return s.userView(sess, lang, title, "devices");
}

// The device of the path's {id}; answers 404 or the error page itself when
// there is none.
std::optional<model::Device> findDevice(server& s, http::ResponseWriter& w, http::ServerRequest& r,
                                        const session& sess, const std::string& lang) {
  // A path id that does not parse gets the plain 404 before the store is read, so callers need
  // only return when they get no device.
  std::optional<int64_t> id = server::pathID(r);
  if (!id) {
    http::NotFound(w, r);
    return std::nullopt;
  }
  auto all = s.d.St->ListDevices();
  if (!all) {
    s.internalError(w, sess, lang, "devices", all.error());
    return std::nullopt;
  }
  // Moving the match out is fine because the list is local and the loop ends here.
  for (model::Device& d : *all)
    if (d.ID == *id) return std::move(d);
  http::NotFound(w, r);
  return std::nullopt;
}

// The list page with status and, when key is set, its error box.
void devicesView(server& s, http::ResponseWriter& w, const session& sess, const std::string& lang,
                 int status, std::string_view key) {
  // Both lists are read before anything is rendered, so a failed read answers with the error page
  // alone. The status is the caller's: 200 for the plain list, 400 or 409 when a refused rename or
  // delete shows it again.
  auto devs = s.d.St->ListDevices();
  if (!devs) {
    s.internalError(w, sess, lang, "devices", devs.error());
    return;
  }
  auto printers = s.d.St->ListPrinters();
  if (!printers) {
    s.internalError(w, sess, lang, "devices", printers.error());
    return;
  }
  // Spool is an optional callback. Without it the map stays empty and no row is marked as over its
  // share.
  std::map<int64_t, DeviceSpool> spool;
  if (s.d.Spool)
    for (const DeviceSpool& u : s.d.Spool()) spool[u.DeviceID] = u;
  // Whole MiB, up from any part of one, so that a device over its share
  // never shows as holding less than it may.
  auto mib = [](int64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; };
  devicesData data;
  for (model::Device& d : *devs) {
    deviceRow row;
    if (auto u = spool.find(d.ID); u != spool.end() && u->second.Over) {
      row.OverShare = true;
      // Held rounds up while the share is cut down to whole MiB. A device holding 52 MiB and one
      // byte of a 52 MiB share shows 53 of 52; with both cut down it would show 52 of 52 and look
      // as if it were within its share.
      row.HeldMiB = mib(u->second.Held);
      row.ShareMiB = u->second.Share >> 20;
    }
    row.Printers = printerNames(s, lang, d.PrinterIDs, *printers);
    row.PrinterNames = allowedNames(d.PrinterIDs, *printers);
    row.Label = deviceLabel(s, lang, d);
    // This must come after the calls above, which still read d. It moves the device into the base
    // part of the row and leaves d's strings and lists unspecified.
    static_cast<model::Device&>(row) = std::move(d);
    data.Devices.push_back(std::move(row));
  }
  // Moved only after the loop, since each row looks its printer names up in this list.
  data.Printers = std::move(*printers);
  // One token serves the whole list page. deviceRenew adds the device's id to it, so the renew
  // forms of different devices don't count as repeats of each other.
  data.Once = onceForms::token();
  view v = devicesUserView(s, sess, lang, "nav.devices");
  if (!key.empty()) v.Error = s.t(lang, key);
  v.Data = std::move(data);
  s.render(w, status, "devices", std::move(v));
}

void devicesPage(server& s, http::ResponseWriter& w, http::ServerRequest&, const session& sess,
                 const std::string& lang) {
  devicesView(s, w, sess, lang, http::kStatusOK, "");
}

void deviceNewForm(server& s, http::ResponseWriter& w, http::ServerRequest&, const session& sess,
                   const std::string& lang) {
  auto printers = s.d.St->ListPrinters();
  if (!printers) {
    s.internalError(w, sess, lang, "devices", printers.error());
    return;
  }
  devicesData data;
  data.Printers = std::move(*printers);
  // The token goes out with the form and comes back in its post, where deviceNew uses it to tell a
  // second sending from a new request.
  data.Once = onceForms::token();
  view v = devicesUserView(s, sess, lang, "device.new");
  v.Data = std::move(data);
  s.render(w, http::kStatusOK, "device_new", std::move(v));
}

// For a repeated post: answers with the link page that the first post
// showed (in v), or the device list when it left none, and gives true.
bool answeredRepeat(server& s, http::ResponseWriter& w, http::ServerRequest& r,
                    const onceForms::claim& once, view v) {
  // Only the first claim of a token goes on to do the work; the caller must return at once when
  // this function gives true.
  if (once.first()) return false;
  // The pointer form of any_cast gives null for an empty outcome or one of another type, where the
  // reference form would throw.
  if (const auto* shown = std::any_cast<devicesData>(&once.outcome())) {
    v.Data = *shown;
    s.render(w, http::kStatusOK, "device_new", std::move(v));
  } else {
    s.redirect(w, r, "/devices");
  }
  return true;
}

// An id in decimal, the whole text.
std::optional<int64_t> parseID(std::string_view text) {
  int64_t id = 0;
  // from_chars takes no leading space or plus sign and reports overflow, and comparing p with the
  // end refuses "1x", where it stops after the 1. A minus sign does pass, so "-1" gives -1 and
  // callers must check the range themselves.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return id;
}

void deviceNew(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
               const std::string& lang) {
  (void)r.ParseForm();
  // The claim is taken before any check of the fields, under this session's csrf value, so a token
  // from another session's form is a different claim. The paths that return without calling done
  // record no link for the token.
  onceForms::claim once = s.once.begin(sess.csrf, r.postForm.Get("once"));
  // The same form again: the link of the first post, never a second device.
  if (answeredRepeat(s, w, r, once, devicesUserView(s, sess, lang, "device.new"))) return;
  auto printers = s.d.St->ListPrinters();
  if (!printers) {
    s.internalError(w, sess, lang, "devices", printers.error());
    return;
  }
  devicesData data;
  data.Name = std::string(base::TrimSpace(r.PostFormValue("name")));
  std::string key;
  // Stops at the first value that is not the id of an existing printer. The ones accepted before
  // it stay in Selected, so with "1" and "abc" the form comes back with printer 1 still ticked.
  for (const std::string& value : r.postForm.List("printer")) {
    std::optional<int64_t> id = parseID(value);
    bool known = false;
    if (id)
      for (const model::Printer& p : *printers) known = known || p.ID == *id;
    if (!known) {
      key = "err.printer";
      break;
    }
    // A printer sent twice is kept once, at its first place.
    if (std::find(data.Selected.begin(), data.Selected.end(), *id) == data.Selected.end())
      data.Selected.push_back(*id);
  }
  // The check above needs the list, so it is moved into data only now; the form shown after an
  // error needs it too.
  data.Printers = std::move(*printers);
  std::string base = enrollBase(s);
  // Only one error is shown: a bad printer wins over a long name, and that over a missing address
  // for the link.
  if (key.empty()) {
    if (codePoints(data.Name) > kMaxName)
      key = "err.name";
    else if (base.empty())
      key = "err.no_host";
  }
  view v = devicesUserView(s, sess, lang, "device.new");
  if (!key.empty()) {
    // The refused form is shown again with a new token, along with the name and printers already
    // in data.
    data.Once = onceForms::token();
    v.Error = s.t(lang, key);
    v.ErrorForm = "new-device";
    // A missing host is no fault of a field in this form, so err.no_host marks none.
    v.ErrorField = key == "err.name" ? "name" : key == "err.printer" ? "printers" : "";
    v.Data = std::move(data);
    s.render(w, http::kStatusBadRequest, "device_new", std::move(v));
    return;
  }
  // The first write of this handler. Each refusal comes before it, so a refused form leaves no
  // device behind. An empty Selected stands for all printers, not for none.
  auto enrolled = s.d.Devices->Enroll(data.Name, data.Selected);
  if (!enrolled) {
    s.internalError(w, sess, lang, "devices", enrolled.error());
    return;
  }
  log::Info("admin: device enrolled", {{"id", enrolled->id}, {"name", data.Name}});
  // Only the id and the name are filled in, which is enough for deviceLabel: the name when there
  // is one, else the fallback text with the id.
  model::Device made;
  made.ID = enrolled->id;
  made.Name = data.Name;
  if (auto st = showEnroll(data, deviceLabel(s, lang, made), base, enrolled->code); !st) {
    s.internalError(w, sess, lang, "devices", st.error());
    return;
  }
  // Must come before the move below, which empties data. A repeat of this post is answered from
  // what is recorded here.
  once.done(data);
  v.Data = std::move(data);
  s.render(w, http::kStatusOK, "device_new", std::move(v));
}

// Whether text can be a token of onceForms::token (hex digits): only such
// a text goes into the redirect's address.
bool onceToken(std::string_view text) {
  // The length limit leaves room above the 32 digits of a token and keeps an overlong text out of
  // the address. Upper-case hex digits are refused as well.
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The renewed link is shown at an address of its own (GET), so that the
// browser never stays on the post: reloading the page shows the same link
// again instead of asking to send the form once more.
std::string renewedPath(int64_t id, std::string_view token) {
  return "/devices/" + std::to_string(id) + "/renewed?once=" + std::string(token);
}

// Renews in the order claim, address check, Renew, record, redirect. With a token the link is not
// in this answer but at renewedPath, where deviceRenewed reads what once.done recorded; without
// one the link page is the answer to the post itself.
void deviceRenew(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                 const std::string& lang) {
  std::optional<model::Device> dev = findDevice(s, w, r, sess, lang);
  if (!dev) return;
  view v = devicesUserView(s, sess, lang, "device.renew");
  // A renewal sent twice would end the link that the first one showed.
  std::string token = r.PostFormValue("once");
  // A malformed token is treated like a missing one, so it never reaches the claim or the
  // redirect.
  if (!onceToken(token)) token.clear();
  // The key holds the action and the device's id besides the token, because the rows of a list
  // page share one token. For device 7 and token "00ff" it is "renew 7 00ff".
  onceForms::claim once = s.once.begin(
      sess.csrf, token.empty() ? "" : "renew " + std::to_string(dev->ID) + " " + token);
  if (!once.first()) {
    // A repeat goes to the link of the first post if that one recorded any; otherwise there is
    // nothing to show and the list takes over.
    if (std::any_cast<devicesData>(&once.outcome()) != nullptr)
      s.redirect(w, r, renewedPath(dev->ID, token));
    else
      s.redirect(w, r, "/devices");
    return;
  }
  devicesData data;
  data.Renewal = true;
  std::string base = enrollBase(s);
  // Checked before Renew, which ends the old key. The other way round, the phone would lose its
  // key with no link to replace it.
  if (base.empty()) {
    v.Error = s.t(lang, "err.no_host");
    v.Data = std::move(data);
    s.render(w, http::kStatusBadRequest, "device_new", std::move(v));
    return;
  }
  auto renewed = s.d.Devices->Renew(dev->ID);
  if (!renewed) {
    s.internalError(w, sess, lang, "devices", renewed.error());
    return;
  }
  if (auto st = showEnroll(data, deviceLabel(s, lang, *dev), base, renewed->code); !st) {
    s.internalError(w, sess, lang, "devices", st.error());
    return;
  }
  log::Info("admin: device renewed", {{"id", dev->ID}, {"name", dev->Name}});
  if (token.empty()) {
    // No token (the random source failed): the link can only be shown here.
    v.Data = std::move(data);
    s.render(w, http::kStatusOK, "device_new", std::move(v));
    return;
  }
  // Recorded before the redirect is sent, since the browser's next request looks this outcome up.
  once.done(data);
  s.redirect(w, r, renewedPath(dev->ID, token));
}

// The link a renewal just made, kept for its session a while (onceForms).
void deviceRenewed(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                   const std::string& lang) {
  // The device is looked up first, so an unknown id gives 404 whatever the token is.
  std::optional<model::Device> dev = findDevice(s, w, r, sess, lang);
  if (!dev) return;
  // The token comes from the address here, so it gets the same check as in deviceRenew. The lookup
  // also uses the session's csrf value: the same address opened in another session finds nothing.
  std::string token = r.url.Query().Get("once");
  std::any shown = onceToken(token)
                       ? s.once.outcome(sess.csrf, "renew " + std::to_string(dev->ID) + " " + token)
                       : std::any{};
  // data points into shown, so shown has to live until the copy into v.Data is made.
  const auto* data = std::any_cast<devicesData>(&shown);
  // Gone (kept 15 minutes) or never made: the list, whose Renew makes a new one.
  if (data == nullptr) return s.redirect(w, r, "/devices");
  view v = devicesUserView(s, sess, lang, "device.renew");
  v.Data = *data;
  // The page holds a one-time link: no cache keeps it.
  w.Headers().Set("Cache-Control", "no-store");
  s.render(w, http::kStatusOK, "device_new", std::move(v));
}

void deviceRevoke(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  std::optional<model::Device> dev = findDevice(s, w, r, sess, lang);
  if (!dev) return;
  // Revoking keeps the record with its time of revocation; deviceDelete can remove it afterwards.
  if (auto st = s.d.St->RevokeDevice(dev->ID, s.now()); !st) {
    s.internalError(w, sess, lang, "devices", st.error());
    return;
  }
  log::Info("admin: device revoked", {{"id", dev->ID}, {"name", dev->Name}});
  s.redirect(w, r, "/devices");
}

void deviceDelete(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  std::optional<model::Device> dev = findDevice(s, w, r, sess, lang);
  if (!dev) return;
  // The store decides whether the device may go. One that is not revoked brings the list back with
  // 409 and a message, and one that vanished after findDevice saw it gives 404 like any unknown
  // id.
  if (auto st = s.d.St->DeleteDevice(dev->ID); !st) {
    if (base::Is(st.error(), store::ErrNotRevoked))
      devicesView(s, w, sess, lang, http::kStatusConflict, "err.device_active");
    else if (base::Is(st.error(), store::ErrNotFound))
      http::NotFound(w, r);
    else
      s.internalError(w, sess, lang, "devices", st.error());
    return;
  }
  log::Info("admin: device deleted", {{"id", dev->ID}});
  s.redirect(w, r, "/devices");
}

void deviceRename(server& s, http::ResponseWriter& w, http::ServerRequest& r, const session& sess,
                  const std::string& lang) {
  std::optional<model::Device> dev = findDevice(s, w, r, sess, lang);
  if (!dev) return;
  // Trimmed before it is measured and stored. An empty name is allowed and hands the label over to
  // the name the device reported or to the numbered fallback.
  std::string name(base::TrimSpace(r.PostFormValue("name")));
  if (codePoints(name) > kMaxName) {
    devicesView(s, w, sess, lang, http::kStatusBadRequest, "err.name");
    return;
  }
  if (auto st = s.d.St->RenameDevice(dev->ID, name); !st) {
    s.internalError(w, sess, lang, "devices", st.error());
    return;
  }
  log::Info("admin: device renamed", {{"id", dev->ID}, {"name", name}});
  s.redirect(w, r, "/devices");
}

}  // namespace

std::string deviceLabel(const server& s, std::string_view lang, const model::Device& d) {
  std::string label = d.Label();
  if (!label.empty()) return label;
  return Sprintf(s.t(lang, "device.unnamed"), {d.ID});
}

std::vector<std::string> allowedNames(const std::vector<int64_t>& ids,
                                      const std::vector<model::Printer>& printers) {
  // The result has one entry for each id, in the same order. With printers 1 "Office" and 2
  // "Labels", the ids 1, 12, 2 give "Office", "#12", "Labels".
  std::vector<std::string> out;
  for (int64_t id : ids) {
    auto p = std::find_if(printers.begin(), printers.end(),
                          [&](const model::Printer& p) { return p.ID == id; });
    out.push_back(p == printers.end() ? "#" + std::to_string(id) : p->Name);
  }
  return out;
}

std::string printerNames(const server& s, std::string_view lang, const std::vector<int64_t>& ids,
                         const std::vector<model::Printer>& printers) {
  // A device with no printers listed may use every printer, so the empty list must not come out as
  // an empty text.
  if (ids.empty()) return s.t(lang, "device.all_printers");
  std::string out;
  for (const std::string& name : allowedNames(ids, printers)) {
    if (!out.empty()) out += namesSeparator(lang);
    out += name;
  }
  return out;
}

std::string enrollBase(server& s) {
  // Relay mode needs both the setting and a name from the callback. If either is missing, the
  // direct address below is used; when the relay name is used, public_host and public_port play no
  // part.
  if (base::TrimSpace(s.setting("access_mode")) == "relay" && s.d.RelayHost) {
    std::string name = s.d.RelayHost();
    if (!name.empty()) return "https://" + name;
  }
  // The setting wins over the address given at start, which is only the fallback. With neither,
  // the empty result tells the callers to refuse before they change anything.
  std::string host(base::TrimSpace(s.setting("public_host")));
  if (host.empty()) host = s.d.PublicHost;
  if (host.empty()) return "";
  std::string portText(base::TrimSpace(s.setting("public_port")));
  // A text that is no number becomes 0 and so falls back to d.PublicPort: "x" with a PublicPort of
  // 8443 gives a link on 8443.
  int64_t port = parseID(portText).value_or(0);
  // A port no link can carry counts as unset, like an empty one.
  if (port < 0 || port > 65535) port = 0;
  if (port == 0) port = s.d.PublicPort;
  if (port == 0 || port == 443) return "https://" + host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "https://" + host + ":" + std::to_string(port);
}

base::Status showEnroll(devicesData& data, std::string label, std::string_view base,
                        std::string_view code) {
  std::string link = std::string(base) + "/enroll/" + std::string(code);
  // The two steps that can fail come first and write to locals, so on an error data is left as it
  // was and is not marked Created. link is moved only after both have read it.
  TW_ASSIGN_OR_RETURN(html::URL href, html::URL::HTTPS(link));
  TW_ASSIGN_OR_RETURN(std::string png, QRPNG(link, kQRSize));
  data.Link = std::move(link);
  data.LinkURL = std::move(href);
  data.QR = html::URL::PNG(png);
  data.Device = std::move(label);
  data.Created = true;
  return base::Ok();
}

// Stops at the first route that cannot be registered. The routes that change something are all
// POST; the GET ones only read and show pages.
base::Status registerDevices(server& s) {
  TW_RETURN_IF_ERROR(s.page("GET /devices", devicesPage));
  TW_RETURN_IF_ERROR(s.page("GET /devices/new", deviceNewForm));
  TW_RETURN_IF_ERROR(s.page("POST /devices/new", deviceNew));
  TW_RETURN_IF_ERROR(s.page("POST /devices/{id}/revoke", deviceRevoke));
  TW_RETURN_IF_ERROR(s.page("POST /devices/{id}/rename", deviceRename));
  TW_RETURN_IF_ERROR(s.page("POST /devices/{id}/delete", deviceDelete));
  TW_RETURN_IF_ERROR(s.page("POST /devices/{id}/renew", deviceRenew));
  TW_RETURN_IF_ERROR(s.page("GET /devices/{id}/renewed", deviceRenewed));
  return base::Ok();
}

}  // namespace tarnwick::web::admin
