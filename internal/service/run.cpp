#include "internal/service/run.h"

#include "internal/base/sync.h"
#include "internal/platform/scm.h"

namespace tarnwick::service {

using platform::Control;
using platform::ServiceStatus;
using platform::SvcState;

handler::handler(RunFunc run, base::Duration stopWait)
    : run_(std::move(run)), stopWait_(stopWait) {}

handler::~handler() {
  if (!server_.joinable()) return;
  // A server that did not finish within the stop bound is left to the end
  // of the process, which follows at once: the manager has been told the
  // service stopped, and waiting longer would hold the stop past its bound.
  if (abandoned_) {
    server_.detach();
  } else {
    server_.join();
  }
}

std::pair<bool, uint32_t> handler::Execute(
    const std::shared_ptr<platform::ServiceChannel>& changes,
    const std::function<void(const platform::ServiceStatus&)>& report) {
  report({SvcState::kStartPending, 0, 0, 0, false});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread holds its own references, so that a server abandoned after
  // the stop wait still delivers into a live channel.
  auto started = base::StartThread([run = run_, ctx = ctx, ch = changes] {
    base::Status st = run(ctx);
    ch->SetResult(st ? base::Error() : st.error());
  });
  if (!started) {
    err = base::Errorf("service: start: {}", started.error());
    cancel();
    return {true, 1};
  }
  server_ = std::move(*started);
  ServiceStatus running{SvcState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0,
                        false};
  report(running);
  for (;;) {
    auto ev = changes->Next();
    if (!ev.request) {
      err = ev.result ? ev.result : ErrStoppedUnexpectedly;
      cancel();
      return {true, 1};
    }
    switch (ev.request->cmd) {
      case Control::kInterrogate:
        report(ev.request->current);
        break;
      case Control::kStop:
      case Control::kShutdown: {
        report({SvcState::kStopPending, 0, 30000, 0, false});
        cancel();
        if (auto r = changes->WaitResult(stopWait_)) {
          err = *r;
        } else {
          abandoned_ = true;
        }
        return {false, 0};
      }
      default:
        break;
    }
  }
}

bool IsWindowsService() { return platform::RunningAsService(); }

base::Status RunWindowsService(RunFunc run) {
  handler h(std::move(run));
  auto st = platform::RunServiceDispatcher(
      platform::kServiceName,
      [&](const std::shared_ptr<platform::ServiceChannel>& ch,
          const std::function<void(const platform::ServiceStatus&)>& report) {
        return h.Execute(ch, report);
      });
  if (!st) return st;
  if (h.err) return base::Fail(h.err);
  return base::Ok();
}

}  // namespace tarnwick::service
