// The manager's background upkeep: use the stored certificate, order one
// when there is none or when a third of its lifetime remains, and wait after
// failures so that the authority is never asked in a tight loop.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/tlsmgr/acme.h"
#include "internal/tlsmgr/manager.h"
#include "internal/tlsmgr/storage.h"

namespace tarnwick::tlsmgr {

namespace log = base::log;

namespace {

bool coversDomain(const net::Certificate& c, const std::string& domain) {
  auto names = c.DNSNames();
  return std::find(names.begin(), names.end(), domain) != names.end();
}

// Removes a pending challenge's answer when the attempt ends, however.
class challengeScope {
 public:
  explicit challengeScope(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~challengeScope() { undo_(); }
  challengeScope(const challengeScope&) = delete;
  challengeScope& operator=(const challengeScope&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace

base::Time renewalTime(const net::Certificate& cert) {
  return cert.NotAfter() - (cert.NotAfter() - cert.NotBefore()) / 3;
}

base::Status usableNow(const net::Certificate& cert, base::Time now) {
  // Put in place, such a certificate would be served expired (or too soon)
  // and ordered again at once, again and again. Either the authority or
  // this server's clock is wrong; both are for the administrator to see.
  std::string clock = base::FormatRFC3339(now);
  if (now < cert.NotBefore())
    return base::Failf(
        "tlsmgr: acme: the issued certificate is not valid before {} (this server's clock says "
        "{}; check it)",
        base::FormatRFC3339(cert.NotBefore()), clock);
  if (now >= cert.NotAfter())
    return base::Failf(
        "tlsmgr: acme: the issued certificate expired at {} (this server's clock says {}; check "
        "it)",
        base::FormatRFC3339(cert.NotAfter()), clock);
  if (now >= renewalTime(cert))
    return base::Failf(
        "tlsmgr: acme: the issued certificate is already due for renewal (valid until {}, "
        "renewed from {}; this server's clock says {})",
        base::FormatRFC3339(cert.NotAfter()), base::FormatRFC3339(renewalTime(cert)), clock);
  return base::Ok();
}

bool Manager::waitUntil(const base::Context& ctx, base::Time t) {
  for (;;) {
    base::Time now = st_->now();
    if (now >= t) return !ctx.Done();
    if (ctx.WaitFor(std::min<base::Duration>(t - now, opts_.clockCheck))) return false;
  }
}

void Manager::setNextTry(base::Time t) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->nextTry = t;
}

base::Status Manager::solve(const base::Context& ctx, acme::Client& c,
                            const std::string& authzURL) {
  TW_ASSIGN_OR_RETURN(acme::Authorization a, c.GetAuthorization(ctx, authzURL));
  if (a.status == "valid") return base::Ok();
  if (a.status != "pending")
    return base::Failf("tlsmgr: acme: authorization for {} is {}", a.identifier, a.status);
  const char* want = alpn_ ? "tls-alpn-01" : "http-01";
  auto ch = std::find_if(a.challenges.begin(), a.challenges.end(),
                         [&](const acme::Challenge& x) { return x.type == want; });
  if (ch == a.challenges.end() || ch->token.empty() || ch->url.empty())
    return base::Failf("tlsmgr: acme: the authority offers no {} challenge for {}", want,
                       a.identifier);
  std::string keyAuth = c.KeyAuthorization(ch->token);
  std::string name = base::ToLower(a.identifier.empty() ? st_->domain : a.identifier);
  if (alpn_) {
    TW_ASSIGN_OR_RETURN(CertPtr vc, MakeALPNCert(name, keyAuth, st_->now()));
    std::lock_guard<std::mutex> lock(st_->chMu);
    st_->alpnCerts[name] = vc;
  } else {
    std::lock_guard<std::mutex> lock(st_->chMu);
    st_->httpTokens[ch->token] = keyAuth;
  }
  challengeScope undo([&] {
    std::lock_guard<std::mutex> lock(st_->chMu);
    if (alpn_) {
      st_->alpnCerts.erase(name);
    } else {
      st_->httpTokens.erase(ch->token);
    }
  });
  TW_RETURN_IF_ERROR(c.Accept(ctx, ch->url));
  TW_ASSIGN_OR_RETURN(acme::Authorization done, c.WaitAuthorization(ctx, authzURL));
  (void)done;
  return base::Ok();
}

base::Result<CertPtr> Manager::obtain(const base::Context& ctx) {
  Storage store(dataDir_, directory_, st_->domain);
  TW_ASSIGN_OR_RETURN(ECKey accountKey, store.AccountKey());
  auto known = store.AccountURL();
  if (!known) {
    // The key is what identifies the account: registering again with it
    // finds the same account, so an unreadable record costs nothing.
    log::Warn("tlsmgr: account record unusable; asking the authority for it",
              {{"err", known.error()}});
    known = std::string();
  }
  acme::ClientOptions co;
  co.directoryURL = directory_;
  co.rootsPEM = opts_.rootsPEM;
  co.pollInterval = opts_.pollInterval;
  co.requestTimeout = opts_.requestTimeout;
  co.now = st_->now;
  acme::Client c(co, accountKey, *known);
  TW_RETURN_IF_ERROR(c.Discover(ctx));
  auto registerAccount = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(std::string url, c.Register(ctx, email_));
    log::Info("tlsmgr: ACME account ready", {{"account", url}, {"directory", directory_}});
    return store.SaveAccountURL(url);
  };
  if (c.AccountURL().empty()) TW_RETURN_IF_ERROR(registerAccount());

  auto order = c.NewOrder(ctx, st_->domain);
  if (!order) {
    const auto* p = base::As<acme::Problem>(order.error());
    if (p == nullptr || p->type != acme::kAccountDoesNotExist) return base::Fail(order.error());
    // The authority forgot the account (a test authority's restart).
    TW_RETURN_IF_ERROR(registerAccount());
    order = c.NewOrder(ctx, st_->domain);
    if (!order) return base::Fail(order.error());
  }
  log::Info("tlsmgr: certificate ordered", {{"domain", st_->domain}, {"order", order->url}});
  for (const auto& authz : order->authorizations) TW_RETURN_IF_ERROR(solve(ctx, c, authz));

  TW_ASSIGN_OR_RETURN(acme::Order ready, c.WaitOrder(ctx, order->url));
  if (ready.status != "ready" && ready.status != "valid")
    return base::Failf("tlsmgr: acme: order for {} is {}{}", st_->domain, ready.status,
                       ready.error.empty() ? "" : ": " + ready.error);
  TW_ASSIGN_OR_RETURN(ECKey certKey, ECKey::Generate());
  if (ready.status == "ready") {
    TW_ASSIGN_OR_RETURN(std::string csr, MakeCSR(certKey, st_->domain));
    TW_ASSIGN_OR_RETURN(acme::Order fin, c.Finalize(ctx, ready, csr));
    (void)fin;
    TW_ASSIGN_OR_RETURN(ready, c.WaitOrder(ctx, order->url));
  }
  if (ready.status != "valid" || ready.certificate.empty())
    return base::Failf("tlsmgr: acme: order for {} is {} after finalizing{}", st_->domain,
                       ready.status, ready.error.empty() ? "" : ": " + ready.error);
  TW_ASSIGN_OR_RETURN(std::string chain, c.FetchCertificate(ctx, ready.certificate));
  auto cert = net::Certificate::FromPEM(chain, certKey.PEM());
  if (!cert)
    return base::Failf("tlsmgr: acme: the issued certificate is unusable: {}", cert.error());
  if (!coversDomain(**cert, st_->domain))
    return base::Failf("tlsmgr: acme: the issued certificate does not name {}",
                       base::Quote(st_->domain));
  TW_RETURN_IF_ERROR(usableNow(**cert, st_->now()));
  TW_RETURN_IF_ERROR(store.SaveCert(chain, certKey.PEM()));
  return *cert;
}

void Manager::loadStored() {
  const std::string& domain = st_->domain;
  Storage store(dataDir_, directory_, domain);
  auto c = store.LoadCert();
  if (!c) {
    if (!base::Is(c.error(), base::ErrNotExist))
      log::Warn("tlsmgr: stored certificate unusable; ordering a new one",
                {{"domain", domain}, {"err", c.error()}});
    return;
  }
  base::Time now = st_->now();
  if (!coversDomain(**c, domain) || now < (*c)->NotBefore() || now >= (*c)->NotAfter()) return;
  log::Info("tlsmgr: using the stored certificate",
            {{"domain", domain}, {"not_after", base::FormatRFC3339((*c)->NotAfter())}});
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->managed = *c;
}

void Manager::run(const base::Context& ctx) {
  const std::string& domain = st_->domain;
  Storage store(dataDir_, directory_, domain);

  // What Start loaded from the data folder, if anything.
  CertPtr held = st_->current();

  Backoff bo;
  if (auto b = store.LoadBackoff(); b) {
    bo = *b;
  } else {
    // Not ours: start afresh rather than trust it.
    log::Warn("tlsmgr: stored back-off unusable; ignoring it", {{"err", b.error()}});
  }
  // No stored wait lasts beyond the longest the authority may ask for: one
  // stored under a clock set far ahead, or by a version that knew no bound,
  // must not keep the server from ever asking again.
  base::Time start = st_->now();
  bo.next = std::min(bo.next, start + acme::kMaxRetryAfter);
  bo.authorityUntil = std::min(bo.authorityUntil, start + acme::kMaxRetryAfter);
  if (opts_.newRequest && bo.next > start) {
    // The administrator changed what the certificate is asked for, most
    // likely to mend what made the orders fail: ask once now, unless the
    // authority itself asked for the wait.
    base::Time at = std::max(start, bo.authorityUntil);
    if (at < bo.next) {
      log::Info("tlsmgr: settings changed; ordering again without waiting out the back-off",
                {{"domain", domain}, {"at", base::FormatRFC3339(at)}});
      bo.next = at;
    }
  }
  if (bo.failures > 0 && !bo.lastError.empty()) {
    setNextTry(bo.next);
    onEvent("cert_failed", Event{domain, base::NewError(bo.lastError)});
  }

  // Kept here as well as in the file, so that no order follows another
  // closer than the spacing even when the file cannot be written, or when a
  // certificate comes due for renewal soon after it arrived.
  base::Time spaced{};
  while (!ctx.Done()) {
    base::Time now = st_->now();
    base::Time renew = held ? renewalTime(*held) : now;
    base::Time due = std::max({renew, bo.next, spaced});
    if (due > now) {
      if (due > renew)
        log::Info("tlsmgr: waiting before the next order",
                  {{"domain", domain}, {"until", base::FormatRFC3339(due)}});
      if (bo.failures > 0) setNextTry(due);
      if (!waitUntil(ctx, due)) return;
      continue;
    }

    // Noted before the order goes out, so that a restart in the middle of
    // it (a settings save) does not start another one at once.
    spaced = now + opts_.orderSpacing;
    Backoff pending = bo;
    pending.next = spaced;
    if (auto st = store.SaveBackoff(pending); !st)
      log::Warn("tlsmgr: cannot store the back-off", {{"err", st.error()}});

    auto got = obtain(ctx);
    if (ctx.Done()) return;
    if (got) {
      held = *got;
      {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->managed = held;
      }
      bo = Backoff{};
      if (auto st = store.ClearBackoff(); !st)
        log::Warn("tlsmgr: cannot remove the back-off", {{"err", st.error()}});
      log::Info("tlsmgr: certificate obtained",
                {{"domain", domain},
                 {"issuer", IssuerName(*held)},
                 {"not_after", base::FormatRFC3339(held->NotAfter())}});
      onEvent("cert_obtained", Event{domain, {}});
      continue;
    }

    bo.failures++;
    base::Duration wait = opts_.backoffBase;
    for (int i = 1; i < bo.failures && wait < opts_.backoffMax; ++i) wait *= 2;
    wait = std::min(wait, opts_.backoffMax);
    const auto* p = base::As<acme::Problem>(got.error());
    if (p && p->retryAfter) wait = std::max(wait, *p->retryAfter);
    wait = std::max(wait, opts_.orderSpacing);
    bo.next = st_->now() + wait;
    // A rate limit without a Retry-After is the authority's wait all the same.
    bool authority = p && (p->retryAfter || p->type == acme::kRateLimited);
    bo.authorityUntil = authority ? bo.next : base::Time{};
    bo.lastError = got.error().Text();
    if (auto st = store.SaveBackoff(bo); !st)
      log::Warn("tlsmgr: cannot store the back-off", {{"err", st.error()}});
    log::Warn("tlsmgr: certificate order failed", {{"domain", domain},
                                                   {"err", got.error()},
                                                   {"failures", bo.failures},
                                                   {"retry_in", base::FormatDuration(wait)}});
    setNextTry(bo.next);
    onEvent("cert_failed", Event{domain, got.error()});
  }
}

}  // namespace tarnwick::tlsmgr
