/*
 * Runs Execute on the test's own thread against a ServiceChannel that the test holds, so no
 * service manager is needed. Execute returns only once the server has ended or a stop has been
 * handled, so control requests are pushed before the call and wait in the channel. The reports go
 * to a recorder, and the exit pair, h.err and the recorded states are checked afterwards. The last
 * test goes through RunWindowsService to show what happens when the dispatcher itself fails.
 */
#include "internal/service/run.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace tarnwick::service {
namespace {

using platform::ChangeRequest;
using platform::Control;
using platform::ServiceChannel;
using platform::ServiceStatus;
using platform::SvcState;

// The function from fn() keeps a pointer to this object, so a Reports must outlive the Execute
// call it is given to. Execute reports on the caller's thread, which is why the tests read got
// without the lock once it has returned.
struct Reports {
  std::mutex mu;
  std::vector<ServiceStatus> got;
  std::function<void(const ServiceStatus&)> fn() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lk(mu);
      got.push_back(s);
    };
  }
  std::vector<SvcState> states() {
    std::lock_guard lk(mu);
    std::vector<SvcState> out;
    for (const auto& s : got) out.push_back(s.state);
    return out;
  }
};

// A server that runs until its context ends, then returns result.
RunFunc untilCancelled(base::Error result = {}) {
  // The server ends only after Execute cancels the context, so a result that arrives within the
  // stop wait shows that the cancel reached it.
  return [result](const base::Context& ctx) -> base::Status {
    ctx.Wait();
    if (result) return base::Fail(result);
    return base::Ok();
  };
}

// No request is pushed, so the first thing Next can yield is the server's own result. An empty
// result must become ErrStoppedUnexpectedly, while a real error is kept as it is; both end with
// {true, 1}.
TEST(ExecuteTest, EndNobodyAskedForIsAFailure) {
  struct Case {
    std::string name;
    base::Error ret;
    std::string want;
  } cases[] = {{"no error", {}, "server stopped unexpectedly"},
               {"an error", base::NewError("app: open store: disk I/O error"),
                "app: open store: disk I/O error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_shared<ServiceChannel>();
    Reports rep;
    handler h([&](const base::Context&) -> base::Status {
      if (c.ret) return base::Fail(c.ret);
      return base::Ok();
    });
    auto [specific, code] = h.Execute(ch, rep.fn());
    EXPECT_TRUE(specific);
    EXPECT_EQ(code, 1u);
    ASSERT_TRUE(h.err);
    EXPECT_EQ(h.err.Text(), c.want);
    ASSERT_GE(rep.got.size(), 2u);
    EXPECT_EQ(rep.got[0].state, SvcState::kStartPending);
    EXPECT_EQ(rep.got[0].accepts, 0u);
    EXPECT_EQ(rep.got[1].state, SvcState::kRunning);
    EXPECT_EQ(rep.got[1].accepts, platform::kAcceptStop | platform::kAcceptShutdown);
  }
  // Equal text alone would also fit a new error with the same words; this checks that err is the
  // sentinel itself.
  EXPECT_TRUE(base::Is(
      [] {
        auto ch = std::make_shared<ServiceChannel>();
        handler h([](const base::Context&) { return base::Ok(); });
        Reports rep;
        (void)h.Execute(ch, rep.fn());
        return h.err;
      }(),
      ErrStoppedUnexpectedly));
}

TEST(ExecuteTest, StopAndShutdownCancelAndEndNormally) {
  struct Case {
    std::string name;
    std::vector<Control> requests;
    base::Error serverResult;
  } cases[] = {
      {"stop", {Control::kStop}, {}},
      {"shutdown", {Control::kShutdown}, {}},
      {"interrogate and pause first", {Control::kInterrogate, Control::kPause, Control::kStop}, {}},
      {"stop with an error on the way out", {Control::kStop}, base::NewError("close store: busy")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_shared<ServiceChannel>();
    ServiceStatus current{SvcState::kRunning, 5, 0, 0, false};
    for (auto r : c.requests) ch->Push({r, current});
    Reports rep;
    handler h(untilCancelled(c.serverResult));
    auto [specific, code] = h.Execute(ch, rep.fn());
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 0u);
    // An error met while stopping is kept in err, yet the exit pair stays {false, 0} because the
    // end was asked for.
    EXPECT_EQ(h.err, c.serverResult);
    ASSERT_FALSE(rep.got.empty());
    const auto& last = rep.got.back();
    EXPECT_EQ(last.state, SvcState::kStopPending);
    EXPECT_EQ(last.waitHintMs, 30000u);
    bool interrogated = c.requests.front() == Control::kInterrogate;
    // Start pending, running and stop pending make three reports. Interrogate adds one that echoes
    // the current status, which makes four; pause falls to the default branch and reports nothing.
    EXPECT_EQ(rep.got.size(), interrogated ? 4u : 3u);
  }
}

// The server is released only after the handler is gone, so a destructor that joined instead of
// detaching would hang here.
TEST(ExecuteTest, ServerSlowerThanTheStopBoundIsLeftBehind) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto ch = std::make_shared<ServiceChannel>();
  ch->Push({Control::kStop, {}});
  Reports rep;
  {
    // The bound is shortened for the test; the server needs longer.
    handler h(
        [released](const base::Context& ctx) -> base::Status {
          ctx.Wait();
          released.wait();
          return base::Fail(base::NewError("late"));
        },
        std::chrono::milliseconds(50));
    auto [specific, code] = h.Execute(ch, rep.fn());
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 0u);
    // No result came within the 50 ms, so err stays empty and the stop still counts as normal.
    EXPECT_FALSE(h.err);
  }
  // The abandoned server still delivers into a live channel.
  release->set_value();
  auto r = ch->WaitResult(std::chrono::seconds(30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(), "late");
}

TEST(RunWindowsServiceTest, OutsideTheManagerTheDispatcherFails) {
  ::unsetenv("INVOCATION_ID");
  // Stays false because the dispatcher fails before it calls Execute, the only place that starts
  // the server.
  bool ran = false;
  auto st = RunWindowsService([&](const base::Context&) {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "platform: Tarnwick was not started by the service manager");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(IsWindowsService());
}

}  // namespace
}  // namespace tarnwick::service
