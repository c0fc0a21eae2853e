// The front of the print service: routes, authentication under the lockout
// guard, the IPP request and reply on HTTP, the information page and the
// printer icons.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/digest.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/http/mux.h"
#include "internal/ippserver/job_message.h"
#include "internal/ippserver/printer_page.h"
#include "internal/ippserver/service_internal.h"
#include "internal/web/brand/brand.h"

namespace tarnwick::ippserver {

namespace {

using ippwire::Message;

// The printer icons, taken once from the program's assets.
struct icons {
  std::string sm, md, lg;  // 48, 128 and 512 pixels
};

const icons& iconTable() {
  static const icons table = [] {
    auto take = [](int size) {
      auto png = web::brand::Icon(size);
      if (!png) {
        // The assets are part of the executable: without them the build is broken.
        std::fprintf(stderr, "ippserver: printer icon of %d pixels missing from the build\n", size);
        std::abort();
      }
      return std::string(*png);
    };
    return icons{take(48), take(128), take(512)};
  }();
  return table;
}

std::string_view poweredBy(std::string_view lang) {
  if (lang == "ar") return "مشغّلة بواسطة";
  if (lang == "tr") return "Destekleyen:";
  return "Powered by";
}

void notFound(http::ResponseWriter& w) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(http::kStatusNotFound);
}

// The device and printer of a request; shared with the authentication cache.
using authResult = std::shared_ptr<const devices::Authenticated>;

// What a device may still ask a printer the owner has disabled: about its
// own jobs there, and to cancel them, so that a job printing or queued
// there does not look gone (and get sent again). Nothing new is taken.
bool followsOwnJobs(uint16_t op) {
  switch (op) {
    case ippwire::kGetJobAttributes:
    case ippwire::kGetJobs:
    case ippwire::kCancelJob:
    case ippwire::kCancelMyJobs:
      return true;
    default:
      return false;
  }
}

// The refusal of a printer the owner has disabled: not a guess, so never
// counted against the client.
void refuseDisabled(const server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  s.deniedLog.Warn("ipp: access denied", {{"client", devices::ClientKey(r.remoteAddr)},
                                          {"printer", r.PathValue("slug")}});
  notFound(w);
}

// On failure the client has had its 404. A disabled printer passes.
authResult authorize(const server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  std::string client = devices::ClientKey(r.remoteAddr);
  std::string slug = r.PathValue("slug");
  if (!s.d.Guard->Allowed(client)) {
    s.blockedLog.Warn("ipp: blocked client refused", {{"client", client}, {"printer", slug}});
    notFound(w);
    return nullptr;
  }
  std::string key = r.PathValue("key");
  std::string keyHash = base::SHA256(key);
  // Taken before the lookup, so that a write racing it moves the stamp past
  // what is kept. Without a stamp nothing is kept or reused.
  base::Result<int64_t> stamp = s.d.St->Changes();
  if (stamp) {
    if (authResult kept = s.auth.Get(*stamp, keyHash, slug)) {
      s.d.Guard->Success(client);
      return kept;
    }
  }
  auto a = s.d.Devices->Authorize(key, slug);
  if (a) {
    s.d.Guard->Success(client);
    auto found = std::make_shared<const devices::Authenticated>(std::move(*a));
    if (stamp) s.auth.Put(*stamp, std::move(keyHash), std::move(slug), found);
    return found;
  }
  if (base::Is(a.error(), devices::ErrDenied)) {
    s.deniedLog.Warn("ipp: access denied", {{"client", client}, {"printer", slug}});
    // Only a guessed key counts towards a block: a phone of the shop that
    // asks for a printer it may no longer use, or that was revoked, keeps
    // asking, and would lock every phone behind its address out.
    if (base::Is(a.error(), devices::ErrUnknown)) s.d.Guard->Fail(client);
  } else {
    base::log::Error("ipp: authenticate failed",
                     {{"client", client}, {"printer", slug}, {"err", a.error()}});
  }
  notFound(w);
  return nullptr;
}

// On failure the client has had its 404. A disabled printer passes only
// when disabledToo; the caller then decides.
authResult authenticate(const server& s, http::ResponseWriter& w, http::ServerRequest& r,
                        bool disabledToo = false) {
  authResult who = authorize(s, w, r);
  if (who && !who->printer.Enabled && !disabledToo) {
    refuseDisabled(s, w, r);
    return nullptr;
  }
  return who;
}

bool isIPPContentType(std::string_view ct) {
  if (size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  return base::EqualFold(base::TrimSpace(ct), "application/ipp");
}

void serveIPP(const server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  auto who = authenticate(s, w, r, true);
  if (!who) return;
  bool disabled = !who->printer.Enabled;
  if (!isIPPContentType(r.header.Get("Content-Type"))) {
    if (disabled)
      refuseDisabled(s, w, r);
    else
      http::Error(w, "Content-Type must be application/ipp", http::kStatusBadRequest);
    return;
  }
  std::shared_ptr<http::ReadCloser> body = r.body;
  ippwire::BufReader br(*body, ippwire::kDefaultBufferSize);
  auto msg = ippwire::Decode(br);
  if (!msg || (disabled && !followsOwnJobs(msg->Code))) {
    if (disabled)
      refuseDisabled(s, w, r);
    else
      http::Error(w, "malformed IPP request", http::kStatusBadRequest);
    return;
  }
  request req;
  req.s = &s;
  req.ctx = r.Context();
  req.msg = std::move(*msg);
  req.body = &br;
  req.device = who->device;
  req.printer = who->printer;
  std::string key = r.PathValue("key");
  req.printerURI = printerURI(s.d, key, req.printer.Slug);
  req.infoURL = infoURL(s.d, key, req.printer.Slug);

  Message out = handle(req);
  auto bytes = out.EncodeToString();
  if (!bytes) {
    base::log::Error("ipp: encode reply",
                     {{"op", static_cast<int>(req.msg.Code)}, {"err", bytes.error()}});
    http::Error(w, "internal error", http::kStatusInternalServerError);
    return;
  }
  if (!req.encodedGroups.empty()) {
    // Groups that came encoded go after the answer's own, before its end tag.
    bytes->pop_back();
    bytes->append(req.encodedGroups);
    bytes->push_back(static_cast<char>(ippwire::kEndOfAttributes));
  }
  w.Headers().Set("Content-Type", "application/ipp");
  w.Headers().Set("Content-Length", std::to_string(bytes->size()));
  (void)w.Write(*bytes);
}

void serveIcon(const server& s, const std::string& png, http::ResponseWriter& w,
               http::ServerRequest& r) {
  if (!authenticate(s, w, r)) return;
  w.Headers().Set("Content-Type", "image/png");
  w.Headers().Set("Cache-Control", "private, max-age=86400");
  w.Headers().Set("Content-Length", std::to_string(png.size()));
  (void)w.Write(png);
}

}  // namespace

std::string infoLang(std::string_view acceptLanguage) {
  for (const std::string& item : base::Split(acceptLanguage, ",")) {
    std::string_view tag = base::TrimSpace(item);
    if (size_t semi = tag.find(';'); semi != std::string_view::npos) tag = tag.substr(0, semi);
    std::string primary = base::ToLower(tag);
    if (size_t dash = primary.find('-'); dash != std::string::npos) primary.resize(dash);
    if (primary == "ar" || primary == "en" || primary == "tr") return primary;
  }
  return "en";
}

namespace {

void serveInfo(const server& s, http::ResponseWriter& w, http::ServerRequest& r) {
  auto who = authenticate(s, w, r);
  if (!who) return;
  // The page says what the phone's print dialog is told.
  PrinterTold told = printerTold(s, who->printer);
  if (told.load.err) {
    base::log::Error("ipp: info page: read jobs",
                     {{"printer", who->printer.Slug}, {"err", told.load.err}});
  }
  std::string lang = infoLang(r.header.Get("Accept-Language"));
  StatusWords status = printerStatus(lang, told.state, told.cond);
  InfoPage page;
  page.Lang = lang;
  page.Dir = lang == "ar" ? "rtl" : "ltr";
  page.Name = who->printer.Name;
  page.Status = std::move(status.Text);
  page.StatusClass = std::string(status.Class);
  page.Powered = std::string(poweredBy(lang));
  page.Version = std::string(base::kBuildVersion);
  auto html = RenderInfo(page);
  if (!html) {
    base::log::Error("ipp: info page: render", {{"err", html.error()}});
    http::Error(w, "internal error", http::kStatusInternalServerError);
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Length", std::to_string(html->size()));
  (void)w.Write(*html);
}

}  // namespace

std::string DeviceOf(const http::ServerRequest& r) {
  std::string_view path = r.url.path;
  constexpr std::string_view kPrefix = "/p/";
  if (!path.starts_with(kPrefix)) return "";
  path.remove_prefix(kPrefix.size());
  return std::string(path.substr(0, path.find('/')));
}

http::Handler New(Deps d) {
  if (d.MaxBytes <= 0) d.MaxBytes = kDefaultMaxBytes;
  auto s = std::make_shared<server>();
  s->d = std::move(d);
  s->start = base::Now();
  const icons& ic = iconTable();

  auto mux = std::make_shared<http::ServeMux>();
  auto route = [&](std::string_view pattern, http::Handler h) {
    auto st = mux->Handle(pattern, std::move(h));
    // The patterns are fixed: a refusal is a programming error.
    if (!st) {
      std::fprintf(stderr, "ippserver: route %.*s: %s\n", static_cast<int>(pattern.size()),
                   pattern.data(), st.error().Text().c_str());
      std::abort();
    }
  };
  auto ipp = [s](http::ResponseWriter& w, http::ServerRequest& r) { serveIPP(*s, w, r); };
  route("POST /p/{key}/{slug}", ipp);
  route("POST /p/{key}/{slug}/{job}", ipp);
  route("GET /p/{key}/{slug}",
        [s](http::ResponseWriter& w, http::ServerRequest& r) { serveInfo(*s, w, r); });
  for (auto [name, png] : {std::pair<std::string_view, const std::string*>{"icon-sm.png", &ic.sm},
                           {"icon.png", &ic.md},
                           {"icon-lg.png", &ic.lg}}) {
    route("GET /p/{key}/{slug}/" + std::string(name),
          [s, png](http::ResponseWriter& w, http::ServerRequest& r) { serveIcon(*s, *png, w, r); });
    // An icon's address is no job's address: a POST there is not IPP.
    route("POST /p/{key}/{slug}/" + std::string(name),
          [](http::ResponseWriter& w, http::ServerRequest&) { notFound(w); });
  }
  route("/", [](http::ResponseWriter& w, http::ServerRequest&) { notFound(w); });
  return http::HandlerOf(mux);
}

}  // namespace tarnwick::ippserver
