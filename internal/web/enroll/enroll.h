// The enrollment page: the handler behind the one-time link /enroll/{code}
// that the admin UI shows for a new or renewed device.
//
// On an iPhone or iPad the link answers with the AirPrint configuration
// profile carrying the device key and the device's printers, and the code is
// used up. Every other client (a computer's or an Android phone's browser, a
// chat application fetching a link preview, any HEAD request) gets a page
// that says to open the link on the iPhone, and the code stays usable. A bad,
// used or expired code, a blocked client and every internal failure give the
// one invalid-link page with 404, which never says which check failed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/devices/guard.h"
#include "internal/devices/service.h"
#include "internal/http/response.h"
#include "internal/net/tls.h"
#include "internal/store/store.h"

namespace tarnwick::web::enroll {

// The certificate that signs profiles: (certificate with its chain and key,
// true) when a certificate from the certificate authority that is valid now
// is held; (anything, false) otherwise, for example while only a self-signed
// certificate exists. Called once per profile, from request threads.
using SignFunc = std::function<std::pair<std::shared_ptr<const net::Certificate>, bool>()>;

// The handler: a router that serves only "GET /enroll/{code}" (and HEAD).
// host and port are what the profile's AirPrint entries point at; serverID
// is the server_id setting. svc, st and guard must outlive the handler;
// guard is the lockout table the IPP print service shares. sign may be
// empty: profiles are then served unsigned without a warning. Takes the
// process's default logger as it is now.
[[nodiscard]] http::Handler New(const devices::Service* svc, store::Store* st, std::string host,
                                int port, std::string serverID, devices::Guard* guard,
                                SignFunc sign);

// The public side's answer to an address it has no page for: status 404
// with a page of the site's own in the request's language (Accept-Language)
// that says there is none, so that a browser shows the shop's page rather
// than its own error. Any thread.
void NotFound(http::ResponseWriter& w, http::ServerRequest& r);

// The rules the handler applies to request headers. Pure; any thread.

// An iPhone, iPad or iPod, or an iPad asking for the desktop site (its agent
// says Macintosh and Mobile/). Case-sensitive.
[[nodiscard]] bool isAppleMobile(std::string_view userAgent);
// A link-preview fetcher or other robot, whatever device it claims to be.
[[nodiscard]] bool isPreviewBot(std::string_view userAgent);
// The name an enrolled device is shown under until the administrator names
// it: "iPhone · iOS 17.4", "iPad · iPadOS 16.2", "iPad", or "" when the agent
// says too little; at most 40 characters.
[[nodiscard]] std::string deviceNameFromUA(std::string_view userAgent);
// The page language for an Accept-Language header: en, ar or tr.
[[nodiscard]] std::string pickLang(std::string_view acceptLanguage);

// The page: the lead text and, when not empty, the smaller note, in lang
// (right to left for ar).
[[nodiscard]] std::string renderPage(std::string_view lang, std::string_view text,
                                     std::string_view note);

}  // namespace tarnwick::web::enroll
