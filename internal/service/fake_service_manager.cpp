/*
 * Plays a service manager in memory, for tests. The state, configuration, call list and planned
 * failures sit in a World that the caller owns, so several short-lived objects can act on the same
 * service. Each operation first records itself and returns a planned failure, if there is one,
 * before it changes any state. Stop leaves the service pending, and the polls made through Query
 * bring it to stopped.
 */
#include "internal/service/fake_service_manager.h"

namespace tarnwick::service {

FakeServiceManager::FakeServiceManager(World& w, platform::StopWait wait)
    : w_(w), wait_(std::move(wait)) {
  // An empty sleep becomes one that returns at once, so waiting for a stop takes no real time; a
  // caller's own is kept.
  if (!wait_.sleep) wait_.sleep = [](base::Duration) {};
}

// The call is recorded even when it is made to fail. The planned error stays in the map, so it
// repeats on later calls.
base::Error FakeServiceManager::injected(const std::string& op) {
  w_.calls.push_back(op);
  auto it = w_.fail.find(op);
  return it == w_.fail.end() ? base::Error() : it->second;
}

base::Status FakeServiceManager::Create(const platform::WinConfig& cfg) {
  if (auto e = injected("Create")) return base::Fail(e);
  if (w_.state != St::kNotInstalled)
    return base::Failf("service {} already exists", platform::kServiceName);
  w_.cfg = cfg;
  w_.state = St::kStopped;
  return base::Ok();
}

base::Status FakeServiceManager::Update(const platform::WinConfig& cfg) {
  if (auto e = injected("Update")) return base::Fail(e);
  if (w_.state == St::kNotInstalled)
    return base::Failf("service {} does not exist", platform::kServiceName);
  w_.cfg = cfg;
  return base::Ok();
}

base::Status FakeServiceManager::Delete() {
  if (auto e = injected("Delete")) return base::Fail(e);
  if (w_.state == St::kNotInstalled)
    return base::Failf("service {} does not exist", platform::kServiceName);
  w_.state = St::kNotInstalled;
  w_.cfg = {};
  return base::Ok();
}

base::Result<platform::ServiceQuery> FakeServiceManager::Query() {
  if (auto e = injected("Query")) return base::Fail(e);
  // With pollsUntilStopped at 2, two queries still report stopping and the third reports stopped.
  if (w_.state == St::kStopPending && !w_.neverStops) {
    if (w_.pollsUntilStopped <= 0) {
      w_.state = St::kStopped;
    } else {
      --w_.pollsUntilStopped;
    }
  }
  platform::ServiceQuery q;
  q.installed = w_.state != St::kNotInstalled;
  // Both pending states count as running.
  q.running = q.installed && w_.state != St::kStopped;
  q.stopping = w_.state == St::kStopPending;
  return q;
}

base::Status FakeServiceManager::Start() {
  if (auto e = injected("Start")) return base::Fail(e);
  if (w_.state == St::kNotInstalled)
    return base::Failf("service {} does not exist", platform::kServiceName);
  if (w_.state == St::kStopped) w_.state = St::kRunning;
  return base::Ok();
}

base::Status FakeServiceManager::Stop() {
  if (auto e = injected("Stop")) return base::Fail(e);
  if (w_.state == St::kNotInstalled)
    return base::Failf("service {} does not exist", platform::kServiceName);
  if (w_.state == St::kRunning || w_.state == St::kStartPending) w_.state = St::kStopPending;
  return platform::WaitStopped(
      [this]() -> base::Result<platform::ServiceQuery> {
        // The wait's polls are not recorded as calls of their own.
        auto q = Query();
        // Query adds exactly one entry, also when it fails, so this removes that one and leaves
        // Stop last.
        w_.calls.pop_back();
        return q;
      },
      wait_);
}

base::Status FakeServiceManager::Kill() {
  if (auto e = injected("Kill")) return base::Fail(e);
  if (w_.state == St::kNotInstalled)
    return base::Failf("service {} does not exist", platform::kServiceName);
  w_.state = St::kStopped;
  // Cleared so that a later Stop can finish.
  w_.neverStops = false;
  return base::Ok();
}

// With two entries in Restarts, the first two crashes record their delays and leave the service
// running; the third leaves it stopped and records FailureCommand.
void FakeServiceManager::Crash(World& w) {
  w.state = St::kStopped;
  ++w.failures;
  size_t n = static_cast<size_t>(w.failures);
  if (n <= w.cfg.Restarts.size()) {
    w.restartDelays.push_back(w.cfg.Restarts[n - 1]);
    ++w.restarts;
    w.state = St::kRunning;
    return;
  }
  w.failureCommandsRun.push_back(w.cfg.FailureCommand);
}

}  // namespace tarnwick::service
