// Supervision of the Odoo pollers: one poller per enabled link, restarted as
// a whole generation when a link is saved, stopped as a whole at shutdown.
#include "internal/app/server.h"
#include "internal/base/log.h"
#include "internal/odoo/poller.h"

namespace tarnwick::app {

namespace log = base::log;

void server::stopOdooLocked() {
  if (odooCancel_) {
    odooCancel_();
    odooCancel_ = nullptr;
  }
  odooWG_.Wait();
}

void server::restartOdoo() {
  std::lock_guard<std::mutex> lock(odooMu_);
  stopOdooLocked();
  if (ctx_.Done()) return;
  auto links = st_->ListOdooLinks();
  if (!links) {
    log::Error("app: list Odoo links", {{"err", links.error()}});
    return;
  }
  // The generation ends with the stop signal too, so pollers begin to stop
  // before the listeners drain.
  auto [gen, cancel] = base::WithCancel(ctx_);
  odooCancel_ = cancel;
  const OdooPollerFunc poller = odooPoller ? odooPoller : OdooPollerFunc(odoo::Run);
  for (const auto& link : *links) {
    if (!link.Enabled) continue;
    odooWG_.Add(1);
    goRetry([this, poller, gen = gen, link] {
      poller(gen, *st_, q_.get(), link);
      odooWG_.Done();
    });
  }
}

void server::stopOdoo() {
  std::lock_guard<std::mutex> lock(odooMu_);
  stopOdooLocked();
}

void server::onOdooChanged() {
  std::lock_guard<std::mutex> lock(pubMu_);
  if (closing_) return;
  goBG([this] {
    log::Info("app: Odoo links changed; restarting the pollers");
    restartOdoo();
  });
}

base::Result<convert::Output> server::convert(const base::Context& ctx, const std::string& path,
                                              std::string_view format, const model::Caps& caps,
                                              const convert::Options& opts) {
  auto hold = release_->Begin();
  TW_ASSIGN_OR_RETURN(auto r, rend_->get(ctx));
  return convert::Prepare(ctx, *r, path, format, caps, opts);
}

}  // namespace tarnwick::app
