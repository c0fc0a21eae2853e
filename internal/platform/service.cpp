/*
 * Runs a service body under systemd and turns signals into stop requests. The dispatcher blocks
 * the signals, starts a watcher thread that waits for them, and calls the handler with a channel
 * and a report function. The watcher pushes requests into the channel together with the last
 * reported status, which both sides share under a mutex. Once the handler returns, the watcher is
 * ended and joined before the old signal mask comes back.
 */
#include "internal/platform/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/sync.h"

namespace tarnwick::platform {

// Children inherit INVOCATION_ID, so a program started from a service's shell has it too; the
// parent being process 1 tells the service itself apart.
bool RunningAsService() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && ::getppid() == 1;
}

void ServiceChannel::Push(ChangeRequest r) {
  {
    std::lock_guard lk(mu);
    requests.push_back(r);
  }
  cv.notify_all();
}

// The first result wins; later ones are dropped.
void ServiceChannel::SetResult(base::Error err) {
  {
    std::lock_guard lk(mu);
    if (hasResult) return;
    hasResult = true;
    result = std::move(err);
  }
  cv.notify_all();
}

// Queued requests go out before the result, and the result is delivered once. With both present,
// the first call returns the request and the second the result.
ServiceChannel::Event ServiceChannel::Next() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return !requests.empty() || (hasResult && !resultTaken); });
  Event e;
  if (!requests.empty()) {
    e.request = requests.front();
    requests.pop_front();
    return e;
  }
  resultTaken = true;
  e.result = result;
  return e;
}

// An empty optional means that no result came in time. A result fetched here is no longer
// delivered by Next.
std::optional<base::Error> ServiceChannel::WaitResult(std::chrono::nanoseconds limit) {
  std::unique_lock lk(mu);
  if (!cv.wait_for(lk, limit, [&] { return hasResult; })) return std::nullopt;
  resultTaken = true;
  return result;
}

namespace {

const char* stateName(SvcState s) {
  switch (s) {
    case SvcState::kStartPending:
      return "start pending";
    case SvcState::kRunning:
      return "running";
    case SvcState::kStopPending:
      return "stop pending";
    default:
      return "stopped";
  }
}

}  // namespace

base::Status RunServiceDispatcher(std::string_view name, const ServiceHandler& h) {
  if (!RunningAsService()) {
    return base::Failf("platform: {} was not started by the service manager", name);
  }
  // Wakes the watcher to end it; only a signal from this process counts.
  const int stopSignal = SIGRTMIN + 1;
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, stopSignal);
  // Must precede any new thread: the watcher and the handler's threads inherit this mask, and an
  // unblocked SIGTERM would end the process.
  pthread_sigmask(SIG_BLOCK, &set, &old);

  auto ch = std::make_shared<ServiceChannel>();
  std::mutex mu;  // guards last
  ServiceStatus last;
  auto watching = base::StartThread([&] {
    for (;;) {
      siginfo_t info;
      int sig = sigwaitinfo(&set, &info);
      if (sig == stopSignal) {
        if (info.si_pid == getpid()) return;
        continue;
      }
      if (sig == SIGTERM || sig == SIGINT) {
        std::lock_guard lk(mu);
        ch->Push({Control::kStop, last});
      }
    }
  });
  if (!watching) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return base::Failf("platform: {}: {}", name, watching.error());
  }
  std::thread watcher = std::move(*watching);
  auto report = [&](const ServiceStatus& s) {
    {
      std::lock_guard lk(mu);
      last = s;
    }
    base::log::Debug("platform: service status",
                     {{"service", std::string(name)}, {"state", stateName(s.state)}});
  };
  auto [specific, code] = h(ch, report);
  report({SvcState::kStopped, 0, 0, code, specific});
  // The watcher returns on this signal alone, so the join would hang without it.
  pthread_kill(watcher.native_handle(), stopSignal);
  watcher.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return base::Ok();
}

}  // namespace tarnwick::platform
