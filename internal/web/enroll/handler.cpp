// The flow behind GET /enroll/{code}.
#include <vector>

#include "internal/base/log.h"
#include "internal/base/log_limit.h"
#include "internal/http/mux.h"
#include "internal/web/enroll/enroll.h"
#include "internal/web/enroll/page_texts.h"
#include "internal/web/enroll/profile.h"

namespace tarnwick::web::enroll {

namespace log = base::log;

namespace {

// One object serves every request: New puts it in a shared pointer that the route's lambda holds,
// and request threads call serve on it at the same time. That is why serve is const and the fields
// do not change; only the log limiters do.
class handler {
 public:
  handler(const devices::Service* svc, store::Store* st, std::string host, int port,
          std::string serverID, devices::Guard* guard, SignFunc sign)
      : svc_(svc),
        st_(st),
        host_(std::move(host)),
        port_(port),
        serverID_(std::move(serverID)),
        guard_(guard),
        sign_(std::move(sign)),
        log_(log::Default()) {}

  void serve(http::ResponseWriter& w, http::ServerRequest& r) const;

 private:
  void logAt(log::Level l, std::string_view msg, log::Attrs attrs) const {
    if (log_ && log_->Enabled(l)) log_->Log(l, msg, std::vector<log::Attr>(attrs));
  }
  // A warning a client can cause on every request: a line a minute at most.
  void warnLimited(log::LogLimiter& lim, std::string_view msg, log::Attrs attrs) const {
    if (log_) lim.LogOn(log_, log::Level::kWarn, msg, attrs);
  }
  // A refused code: logged, and counted against the client only when no
  // enrollment has it (a guess), not when it is used, expired or revoked.
  void refuseCode(const std::string& client, const base::Error& err) const {
    warnLimited(badCodeLog_, "enroll: bad code", {{"client", client}});
    if (base::Is(err, devices::ErrUnknown)) guard_->Fail(client);
  }
  void page(http::ResponseWriter& w, int status, std::string_view lang, const Texts& t) const;
  // serve sends its refusals through this one method, which takes no reason and so cannot let one
  // slip into the answer.
  void invalid(http::ResponseWriter& w, std::string_view lang) const {
    page(w, http::kStatusNotFound, lang, InvalidLinkTexts(lang));
  }
  [[nodiscard]] std::string maybeSign(std::string profile, int64_t device) const;
  [[nodiscard]] base::Result<std::vector<model::Printer>> printersFor(
      const model::Device& d) const {
    return allowedPrinters(d);
  }
  [[nodiscard]] base::Result<std::vector<model::Printer>> allowedPrinters(
      const model::Device& d) const;

  // Constant after construction.
  const devices::Service* const svc_;
  store::Store* const st_;
  const std::string host_;
  const int port_;
  const std::string serverID_;
  devices::Guard* const guard_;
  const SignFunc sign_;
  const std::shared_ptr<log::Logger> log_;

  // Safe for concurrent use.
  mutable log::LogLimiter blockedLog_, badCodeLog_, noPrinterLog_;
};

void handler::page(http::ResponseWriter& w, int status, std::string_view lang,
                   const Texts& t) const {
  // The builder cannot fail; what can is sending the page.
  if (auto st = WritePage(w, status, lang, t); !st)
    logAt(log::Level::kDebug, "enroll: render page failed", {{"err", st.error()}});
}

// An empty PrinterIDs means every printer, not none. Disabled printers are dropped on both paths.
// A device given {off, 99999, lab}, where off is disabled and 99999 is gone, ends with {lab}, in
// the order of its own list.
base::Result<std::vector<model::Printer>> handler::allowedPrinters(const model::Device& d) const {
  std::vector<model::Printer> out;
  if (!d.PrinterIDs.empty()) {
    for (int64_t id : d.PrinterIDs) {
      auto p = st_->PrinterByID(id);
      if (!p) {
        // A printer deleted since the device was given it.
        if (base::Is(p.error(), store::ErrNotFound)) continue;
        // Any other store error fails the whole list: a shorter one would go into a profile that
        // uses the code up, and the phone would lack printers.
        return base::Fail(p.error());
      }
      if (p->Enabled) out.push_back(std::move(*p));
    }
    return out;
  }
  TW_ASSIGN_OR_RETURN(std::vector<model::Printer> all, st_->ListPrinters());
  for (model::Printer& p : all)
    if (p.Enabled) out.push_back(std::move(p));
  return out;
}

// Falls back to the plain profile whenever it cannot sign. The code is already spent when this
// runs, so failing here would leave the phone with neither a profile nor a working link.
std::string handler::maybeSign(std::string profile, int64_t device) const {
  if (!sign_) return profile;
  auto [cert, ok] = sign_();
  if (!ok || !cert) {
    logAt(log::Level::kWarn, "enroll: no real certificate yet; serving an unsigned profile",
          {{"device", device}});
    return profile;
  }
  auto signed_ = Sign(profile, cert);
  if (!signed_) {
    logAt(log::Level::kWarn, "enroll: signing profile failed; serving it unsigned",
          {{"device", device}, {"err", signed_.error()}});
    return profile;
  }
  return std::move(*signed_);
}

void handler::serve(http::ResponseWriter& w, http::ServerRequest& r) const {
  // Set before the first branch so that every answer below carries it: the profile holds the
  // device key, and the pages depend on the state of the code.
  w.Headers().Set("Cache-Control", "no-store");
  std::string lang = pickLang(r.header.Get("Accept-Language"));
  std::string client = devices::ClientKey(r.remoteAddr);

  // Comes before the code is read, so a blocked client gets the same answer for a good code as for
  // a guess.
  if (!guard_->Allowed(client)) {
    warnLimited(blockedLog_, "enroll: blocked client refused", {{"client", client}});
    invalid(w, lang);
    return;
  }

  // Only the phone itself may use the code up: a preview fetcher or a
  // browser elsewhere would otherwise spend it before the phone opens it.
  std::string ua = r.UserAgent();
  if (r.method == "HEAD" || !isAppleMobile(ua) || isPreviewBot(ua)) {
    page(w, http::kStatusOK, lang, WrongDeviceTexts(lang));
    return;
  }

  std::string code = r.PathValue("code");
  // Pending looks the code up without spending it. Its error and that of the printer list meet in
  // lookupErr, so both are sorted in one place below.
  base::Error lookupErr;
  if (auto pending = svc_->Pending(code); !pending) {
    lookupErr = pending.error();
  } else if (auto printers = printersFor(*pending); !printers) {
    lookupErr = printers.error();
  } else if (printers->empty()) {
    // Kept, so that the same link works once a printer is enabled.
    warnLimited(noPrinterLog_, "enroll: device has no enabled printer, code kept",
                {{"device", pending->ID}});
    invalid(w, lang);
    return;
  }
  if (lookupErr) {
    // Only a denial is the client's doing. A store failure is logged as an error and leaves the
    // lockout count alone.
    if (base::Is(lookupErr, devices::ErrDenied)) {
      refuseCode(client, lookupErr);
    } else {
      logAt(log::Level::kError, "enroll: look up code failed",
            {{"client", client}, {"err", lookupErr}});
    }
    invalid(w, lang);
    return;
  }

  // Two requests with one code may both get here; the store gives the key
  // to exactly one of them.
  auto redeemed = svc_->Redeem(code);
  if (!redeemed) {
    if (base::Is(redeemed.error(), devices::ErrDenied)) {
      refuseCode(client, redeemed.error());
    } else {
      logAt(log::Level::kError, "enroll: redeem failed",
            {{"client", client}, {"err", redeemed.error()}});
    }
    invalid(w, lang);
    return;
  }
  const model::Device& dev = redeemed->device;

  // Read again for the device that Redeem returned, since the list checked above may have changed
  // in between.
  auto printers = printersFor(dev);
  if (!printers) {
    logAt(log::Level::kError, "enroll: load printers failed",
          {{"device", dev.ID}, {"err", printers.error()}});
    invalid(w, lang);
    return;
  }

  std::string profile = IOS(serverID_, dev.ID, dev.Name, host_, port_, redeemed->key, *printers);

  // An administrator's name or an earlier automatic one wins. The profile was built before this,
  // so the new name shows up in the store and not in this download. A failure is only logged
  // because the phone still needs its profile.
  if (dev.Name.empty() && dev.ReportedName.empty()) {
    if (std::string name = deviceNameFromUA(ua); !name.empty()) {
      if (auto st = st_->SetReportedNameIfEmpty(dev.ID, name); !st)
        logAt(log::Level::kWarn, "enroll: store automatic device name failed",
              {{"device", dev.ID}, {"err", st.error()}});
    }
  }

  std::string body = maybeSign(std::move(profile), dev.ID);
  // Clears the client's earlier failures. Only a redeemed code gets this far; the page for other
  // devices leaves the count as it is.
  guard_->Success(client);

  w.Headers().Set("Content-Type", "application/x-apple-aspen-config");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"tarnwick.mobileconfig\"");
  // Taken after signing, which changes the size of the body.
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(http::kStatusOK);
  // The status is out and the code is used, so a broken connection can only be logged.
  if (auto st = w.Write(body); !st)
    logAt(log::Level::kDebug, "enroll: write profile failed", {{"err", st.error()}});
}

}  // namespace

http::Handler New(const devices::Service* svc, store::Store* st, std::string host, int port,
                  std::string serverID, devices::Guard* guard, SignFunc sign) {
  auto h = std::make_shared<const handler>(svc, st, std::move(host), port, std::move(serverID),
                                           guard, std::move(sign));
  auto mux = std::make_shared<http::ServeMux>();
  (void)mux->Handle("GET /enroll/{code}",
                    [h](http::ResponseWriter& w, http::ServerRequest& r) { h->serve(w, r); });
  return http::HandlerOf(mux);
}

}  // namespace tarnwick::web::enroll
