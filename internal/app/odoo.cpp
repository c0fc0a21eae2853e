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
  TW_ASSIGN_OR_RETURN(convert::Output out, convert::Prepare(ctx, *r, path, format, caps, opts));
  if (out.Produce) {
    // Each making of the document is a conversion in flight of its own,
    // and keeps the renderer it was planned with.
    out.Produce = [this, r, produce = std::move(out.Produce)](const base::Context& pctx,
                                                              base::io::Writer& w) {
      auto running = release_->Begin();
      return produce(pctx, w);
    };
  }
  return out;
}

}  // namespace tarnwick::app
