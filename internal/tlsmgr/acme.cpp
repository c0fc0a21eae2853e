/*
 * Speaks the client side of ACME, from account registration to the download of a certificate.
 * Requests after the directory and nonce fetches go through post, which signs them with the
 * account key, spends one nonce and keeps the next from the reply. Register and NewOrder run
 * Discover themselves; the other calls rely on the URLs it stored and on accountURL_, set by the
 * constructor or Register. An order then passes through its authorizations, Accept, the two
 * polling waits, Finalize and FetchCertificate. Replies are read leniently into plain structs, and
 * those lacking a needed field become errors.
 */
#include "internal/tlsmgr/acme.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tarnwick::tlsmgr::acme {

namespace {

using json = nlohmann::json;

// Answers beyond this are not an authority's.
constexpr int64_t kMaxReply = 1 << 20;
constexpr int kNonceRetries = 10;

// Reads text without throwing: the authority's JSON is outside input.
std::string str(const json& j, const char* key) {
  // A missing key, a value of another type and a non-object all read as "", so callers test for
  // emptiness alone.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Bad JSON and non-objects come back as a null value, from which str and strings read nothing, so
// callers need no separate parse check.
json parseObject(const std::string& body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return json();
  return std::move(*j);
}

std::string problemText(const json& j) {
  std::string type = str(j, "type"), detail = str(j, "detail");
  if (type.empty() && detail.empty()) return "";
  if (detail.empty()) return type;
  if (type.empty()) return detail;
  return type + ": " + detail;
}

// The error carries a Problem beside its text, so a caller can act on the status, type or retry
// time without parsing the message.
base::Error replyError(std::string_view what, const Client::Reply& r, base::Time now) {
  json j = parseObject(r.body);
  Problem p;
  p.status = r.status;
  p.type = str(j, "type");
  p.detail = str(j, "detail");
  p.retryAfter = ParseRetryAfter(r.header.Get("Retry-After"), now);
  std::string text = fmt::format("tlsmgr: acme: {}: {}", what, r.status);
  if (!p.type.empty()) text += " " + p.type;
  if (!p.detail.empty()) text += ": " + p.detail;
  if (p.type.empty() && p.detail.empty()) text += " (no problem document)";
  return base::NewTypedError(std::move(text), std::move(p));
}

base::Error garbage(std::string_view what) {
  return base::NewError(fmt::format("tlsmgr: acme: {}: the answer is not an ACME object", what));
}

// Elements that are not strings are dropped, so the result can be shorter than the array.
std::vector<std::string> strings(const json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Order toOrder(const json& j, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = str(j, "status");
  o.authorizations = strings(j, "authorizations");
  o.finalize = str(j, "finalize");
  o.certificate = str(j, "certificate");
  if (j.contains("error")) o.error = problemText(j["error"]);
  return o;
}

// With "Retry-After: 0" the wait is 200 ms, with 3600 it is one minute; without a readable header
// it is the fallback, unclamped.
base::Duration pollWait(const Client::Reply& r, base::Duration fallback, base::Time now) {
  auto ra = ParseRetryAfter(r.header.Get("Retry-After"), now);
  if (!ra) return fallback;
  // An authority asking for a very long wait still gets polled within the
  // overall limit; one asking for none gets a short pause.
  return std::clamp<base::Duration>(*ra, std::chrono::milliseconds(200), std::chrono::minutes(1));
}

}  // namespace

// Takes seconds or an HTTP date and returns a wait between zero and kMaxRetryAfter, or nullopt
// when the header is empty or unreadable. The empty case must go first: all_of holds for an empty
// range, and stoll would throw on it.
std::optional<base::Duration> ParseRetryAfter(std::string_view v, base::Time now) {
  v = base::TrimSpace(v);
  if (v.empty()) return std::nullopt;
  bool digits = std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    // More digits than a week of seconds can need is more than a week.
    if (v.size() > 7) return kMaxRetryAfter;
    // At most seven digits get here, so stoll cannot overflow; "120" gives two minutes.
    return std::min<base::Duration>(std::chrono::seconds(std::stoll(std::string(v))),
                                    kMaxRetryAfter);
  }
  // The HTTP date: the preferred form, then the two obsolete ones that a
  // recipient must still accept.
  std::string s(v);
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each form, since a failed strptime may have filled some fields already.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // strptime stops where the form ends, so text left over means that the form did not match the
    // whole value.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
    base::Time at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::from_time_t(timegm(&tm)));
    if (at <= now) return base::Duration(0);
    return std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(at - now),
                                    kMaxRetryAfter);
  }
  return std::nullopt;
}

Client::Client(ClientOptions opts, ECKey key, std::string accountURL)
    : opts_(std::move(opts)), key_(std::move(key)), accountURL_(std::move(accountURL)) {
  http::ClientOptions h;
  h.timeout = opts_.requestTimeout;
  h.connectTimeout = std::min<base::Duration>(opts_.requestTimeout, std::chrono::seconds(30));
  // The signature covers the URL, so a request passed on to another address would no longer match
  // it.
  h.redirects = http::RedirectMode::kNone;
  if (!opts_.rootsPEM.empty()) {
    h.roots = http::TLSRoots::kPEM;
    h.rootsPEM = opts_.rootsPEM;
  }
  h.userAgent = "tarnwick-acme";
  http_ = http::Client(h);
}

std::string Client::KeyAuthorization(const std::string& token) const {
  return token + "." + key_.Thumbprint();
}

base::Status Client::Discover(const base::Context& ctx) {
  // The flag is set only once all three URLs are present, so a failed attempt is repeated by the
  // next call.
  if (discovered_) return base::Ok();
  TW_ASSIGN_OR_RETURN(http::Response resp, http_.Get(ctx, opts_.directoryURL));
  TW_ASSIGN_OR_RETURN(std::string body, resp.ReadBody(kMaxReply));
  Reply r{resp.statusCode, resp.header, body};
  if (r.status != 200) return base::Fail(replyError("directory", r, opts_.now()));
  json j = parseObject(body);
  newNonceURL_ = str(j, "newNonce");
  newAccountURL_ = str(j, "newAccount");
  newOrderURL_ = str(j, "newOrder");
  if (newNonceURL_.empty() || newAccountURL_.empty() || newOrderURL_.empty())
    return base::Fail(garbage("directory " + opts_.directoryURL));
  discovered_ = true;
  return base::Ok();
}

base::Result<std::string> Client::nonce(const base::Context& ctx) {
  // A nonce is good for one request, so handing it out also empties the member. Only when none is
  // held does a HEAD request fetch one, which needs newNonceURL_ from Discover.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  http::Request req;
  req.method = "HEAD";
  req.url = newNonceURL_;
  TW_ASSIGN_OR_RETURN(http::Response resp, http_.Do(ctx, req));
  std::string n = resp.header.Get("Replay-Nonce");
  resp.Close();
  if (n.empty()) return base::Fail(base::NewError("tlsmgr: acme: newNonce: no Replay-Nonce"));
  return n;
}

// Signs and sends one request and returns any reply below 400. Without a payload it signs an empty
// one, which is how ACME reads a resource; that differs from the "{}" that Accept sends. withJWK
// puts the public key itself in the header, for newAccount, when there is no account URL to name
// yet.
base::Result<Client::Reply> Client::post(const base::Context& ctx, const std::string& url,
                                         const std::optional<std::string>& payload, bool withJWK) {
  for (int attempt = 0;; ++attempt) {
    TW_ASSIGN_OR_RETURN(std::string n, nonce(ctx));
    json prot = {{"alg", "ES256"}, {"nonce", n}, {"url", url}};
    if (withJWK) {
      prot["jwk"] = json::parse(key_.JWK());
    } else {
      prot["kid"] = accountURL_;
    }
    // The replace handler keeps dump from throwing on invalid UTF-8.
    TW_ASSIGN_OR_RETURN(std::string body,
                        SignJWS(key_, prot.dump(-1, ' ', false, json::error_handler_t::replace),
                                payload.value_or("")));
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/jose+json");
    req.body = std::move(body);
    TW_ASSIGN_OR_RETURN(http::Response resp, http_.Do(ctx, std::move(req)));
    TW_ASSIGN_OR_RETURN(std::string text, resp.ReadBody(kMaxReply));
    Reply r{resp.statusCode, resp.header, std::move(text)};
    // Stored before the status check because a refusal also brings a fresh nonce, which the retry
    // then uses. If the header is missing, nonce_ is left empty and the next call fetches one.
    nonce_ = r.header.Get("Replay-Nonce");
    if (r.status < 400) return r;
    // Attempts 0 to 9 may retry, so at most 11 requests go out. Each round signs anew, as the
    // nonce is part of the signed header.
    if (str(parseObject(r.body), "type") == kBadNonce && attempt < kNonceRetries) {
      base::log::Debug("tlsmgr: acme: nonce refused; retrying", {{"url", url}});
      continue;
    }
    return base::Fail(replyError("POST " + url, r, opts_.now()));
  }
}

base::Result<std::string> Client::Register(const base::Context& ctx, const std::string& email) {
  TW_RETURN_IF_ERROR(Discover(ctx));
  json p = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) p["contact"] = json::array({"mailto:" + email});
  TW_ASSIGN_OR_RETURN(Reply r, post(ctx, newAccountURL_,
                                    p.dump(-1, ' ', false, json::error_handler_t::replace), true));
  std::string loc = r.header.Get("Location");
  if (loc.empty()) return base::Fail(garbage("newAccount (no Location)"));
  // Later requests name the account by this URL as their "kid". The caller can keep the returned
  // copy and give it to the constructor next time.
  accountURL_ = loc;
  return loc;
}

base::Result<Order> Client::NewOrder(const base::Context& ctx, const std::string& domain) {
  TW_RETURN_IF_ERROR(Discover(ctx));
  json p = {{"identifiers", json::array({{{"type", "dns"}, {"value", domain}}})}};
  TW_ASSIGN_OR_RETURN(Reply r, post(ctx, newOrderURL_,
                                    p.dump(-1, ' ', false, json::error_handler_t::replace), false));
  json j = parseObject(r.body);
  // The order's own URL comes in the Location header, not in the body, and polling needs it.
  Order o = toOrder(j, r.header.Get("Location"));
  if (o.url.empty() || o.status.empty() || o.finalize.empty() || o.authorizations.empty())
    return base::Fail(garbage("newOrder"));
  return o;
}

base::Result<Order> Client::getOrder(const base::Context& ctx, const std::string& url) {
  TW_ASSIGN_OR_RETURN(Reply r, post(ctx, url, std::nullopt, false));
  json j = parseObject(r.body);
  Order o = toOrder(j, url);
  if (o.status.empty()) return base::Fail(garbage("order"));
  return o;
}

base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx,
                                                     const std::string& url) {
  TW_ASSIGN_OR_RETURN(Reply r, post(ctx, url, std::nullopt, false));
  json j = parseObject(r.body);
  Authorization a;
  a.url = url;
  a.status = str(j, "status");
  if (j.contains("identifier")) a.identifier = str(j["identifier"], "value");
  if (a.status.empty()) return base::Fail(garbage("authorization"));
  if (j.contains("challenges") && j["challenges"].is_array()) {
    // An entry that is not an object becomes a Challenge with empty fields, and a missing list
    // leaves challenges empty; neither is an error here.
    for (const auto& c : j["challenges"]) {
      Challenge ch{str(c, "type"), str(c, "url"), str(c, "token"), str(c, "status"), ""};
      if (c.is_object() && c.contains("error")) ch.error = problemText(c["error"]);
      a.challenges.push_back(std::move(ch));
    }
  }
  return a;
}

// Success means only that the authority took the request; WaitAuthorization tells how the check
// ended.
base::Status Client::Accept(const base::Context& ctx, const std::string& challengeURL) {
  TW_ASSIGN_OR_RETURN(Reply r, post(ctx, challengeURL, std::string("{}"), false));
  (void)r;
  return base::Ok();
}

base::Result<Authorization> Client::WaitAuthorization(const base::Context& ctx,
                                                      const std::string& url) {
  // The steady clock keeps the limit right when the system time is changed.
  base::MonoTime limit = std::chrono::steady_clock::now() + opts_.pollLimit;
  for (;;) {
    TW_ASSIGN_OR_RETURN(Reply r, post(ctx, url, std::nullopt, false));
    json j = parseObject(r.body);
    std::string status = str(j, "status");
    if (status.empty()) return base::Fail(garbage("authorization"));
    // The loop reads just the status, so the full authorization is fetched once more at the end.
    if (status == "valid") return GetAuthorization(ctx, url);
    if (status != "pending") {
      TW_ASSIGN_OR_RETURN(Authorization a, GetAuthorization(ctx, url));
      std::string why;
      // When several challenges carry an error, the last one is reported.
      for (const auto& c : a.challenges)
        if (!c.error.empty()) why = c.error;
      return base::Failf("tlsmgr: acme: authorization for {} is {}{}", a.identifier, status,
                         why.empty() ? "" : ": " + why);
    }
    // Checked after a request and before the sleep, so there is at least one poll, and the final
    // sleep can run past the limit.
    if (std::chrono::steady_clock::now() >= limit)
      return base::Failf("tlsmgr: acme: authorization {} still pending after {}", url,
                         base::FormatDuration(opts_.pollLimit));
    TW_RETURN_IF_ERROR(base::Sleep(ctx, pollWait(r, opts_.pollInterval, opts_.now())));
  }
}

base::Result<Order> Client::WaitOrder(const base::Context& ctx, const std::string& url) {
  base::MonoTime limit = std::chrono::steady_clock::now() + opts_.pollLimit;
  for (;;) {
    TW_ASSIGN_OR_RETURN(Reply r, post(ctx, url, std::nullopt, false));
    Order o = toOrder(parseObject(r.body), url);
    if (o.status.empty()) return base::Fail(garbage("order"));
    // Every other status ends the wait, "invalid" as well as "ready" or "valid", so the caller
    // must look at the status of the returned order.
    if (o.status != "pending" && o.status != "processing") return o;
    if (std::chrono::steady_clock::now() >= limit)
      return base::Failf("tlsmgr: acme: order {} still {} after {}", url, o.status,
                         base::FormatDuration(opts_.pollLimit));
    TW_RETURN_IF_ERROR(base::Sleep(ctx, pollWait(r, opts_.pollInterval, opts_.now())));
  }
}

base::Result<Order> Client::Finalize(const base::Context& ctx, const Order& order,
                                     const std::string& csrDER) {
  json p = {{"csr", base::Base64URL(csrDER)}};
  TW_ASSIGN_OR_RETURN(Reply r, post(ctx, order.finalize,
                                    p.dump(-1, ' ', false, json::error_handler_t::replace), false));
  // The known URL is carried over so that the result can go to WaitOrder; the order may still be
  // "processing" at this point.
  Order o = toOrder(parseObject(r.body), order.url);
  if (o.status.empty()) return base::Fail(garbage("finalize"));
  return o;
}

base::Result<std::string> Client::FetchCertificate(const base::Context& ctx,
                                                   const std::string& url) {
  TW_ASSIGN_OR_RETURN(Reply r, post(ctx, url, std::nullopt, false));
  // Looks for a PEM header only and returns the body whole, so a chain keeps all its certificates.
  if (r.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return base::Fail(garbage("certificate"));
  return r.body;
}

}  // namespace tarnwick::tlsmgr::acme
