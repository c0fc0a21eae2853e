/*
 * Checks what ServiceCmd prints, the exit code it returns and the Config it passes to the manager
 * factory, with no real service involved. Each run builds new dependencies and output buffers from
 * a Harness, while the Harness itself keeps the World, the recorded Config and the installed flag
 * from one run to the next. Start, Stop, Kill and Status act on that World through
 * FakeServiceManager; Install and Uninstall only record that they were asked for. Tests therefore
 * set fields first, call run, then look at both the result and the Harness.
 */
#include "internal/service/command.h"

#include <gtest/gtest.h>

#include "internal/service/fake_service_manager.h"

namespace tarnwick::service {
namespace {

using St = FakeServiceManager::St;
// The trailing newline is part of the expected text, since the tests compare the error stream
// exactly or by its ending.
const std::string kUsage = std::string(kServiceUsage) + "\n";

// A manager over the fake that records the Config it was given.
struct Harness {
  FakeServiceManager::World world;
  bool admin = true;
  std::string lan = "192.168.1.20";
  base::Result<std::string> exe = std::string("/tmp/x/tarnwick");
  // Empty until newManager is called, so an empty value after a run shows that the command gave up
  // before it made a manager.
  std::optional<Config> got;
  // A default Error counts as no error, so Install succeeds unless a test sets this.
  base::Error installErr;
  bool installed = false;

  struct M : Manager {
    // A reference, not a copy: the Harness must outlive the manager, and what the manager records
    // is visible to the test.
    Harness& h;
    explicit M(Harness& h) : h(h) {}
    base::Status Install() override {
      // Set before the error check, so it records the attempt, even one that then fails.
      h.installed = true;
      if (h.installErr) return base::Fail(h.installErr);
      return base::Ok();
    }
    // A temporary fake per call is enough, because the service's state lives in h.world and not in
    // the fake.
    base::Status Start() override { return FakeServiceManager(h.world).Start(); }
    base::Status Stop() override { return FakeServiceManager(h.world).Stop(); }
    base::Status Kill() override { return FakeServiceManager(h.world).Kill(); }
    base::Result<State> Status() override {
      // Asking is not passive: Query can move a pending stop on to stopped, and it adds an entry
      // to the call list.
      auto q = FakeServiceManager(h.world).Query();
      if (!q) return base::Fail(q.error());
      // Tested before running, because the fake reports a stopping service as running too.
      if (q->stopping) return State::kStopping;
      return q->running ? State::kRunning : q->installed ? State::kStopped : State::kNotInstalled;
    }
    base::Status Uninstall(bool purge) override {
      // The World's state stays as it was, so a test can uninstall twice in a row.
      h.world.calls.push_back(purge ? "Uninstall purge" : "Uninstall");
      return base::Ok();
    }
  };

  CommandDeps deps() {
    CommandDeps d;
    // The lambdas capture this and read the fields when called, so the Harness must stay in place
    // while the dependencies are in use.
    d.newManager = [this](Config c) {
      got = c;
      return std::make_unique<M>(*this);
    };
    d.isAdmin = [this] { return admin; };
    d.executable = [this] { return exe; };
    d.lanIP = [this] { return lan; };
    d.bin = "/opt/tarnwick/tarnwick";
    d.data = "/var/lib/tarnwick";
    d.logs = "/var/lib/tarnwick/logs";
    return d;
  }
  struct Out {
    int code;
    std::string out, err;
  };
  Out run(std::vector<std::string> args) {
    base::io::StringWriter o, e;
    int code = ServiceCmd(args, o, e, deps());
    return {code, o.str(), e.str()};
  }
};

TEST(ServiceCmdTest, UsageErrors) {
  // One message serves both mistakes: a manifest without its two companions, and a full set with
  // an unknown channel.
  const std::string together =
      "tarnwick: service install: --manifest, --sig and --artefact go together (and --channel is "
      "stable or beta)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: only check the usage line ends it
  } cases[] = {
      {{}, kUsage},
      {{"restart"}, kUsage},
      {{"status", "extra"}, kUsage},
      {{"install", "--manifest", "m.json"}, together + kUsage},
      {{"install", "--manifest", "m", "--sig", "s", "--artefact", "linux-amd64", "--channel",
        "nightly"},
       together + kUsage},
      {{"install", "--no-such-flag"}, ""},
      {{"start", "-h"}, ""},
  };
  for (const auto& c : cases) {
    // The argument count tells the install cases apart in a failure: 3, 9 and 2 words. The empty
    // check keeps args[0] from being read when there is none.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size()));
    Harness h;
    auto r = h.run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.ends_with(kUsage)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(h.installed);
    EXPECT_TRUE(h.world.calls.empty());
  }
}

// Exit code 0 means running, and a pending start counts as that; 3 covers the other states, and 1
// is left for a query that failed.
TEST(ServiceCmdTest, StatusNeedsNoRightsAndAnswersThree) {
  struct Case {
    St state;
    std::string out;
    int code;
  } cases[] = {{St::kNotInstalled, "not installed\n", 3},
               {St::kStopped, "stopped\n", 3},
               {St::kRunning, "running\n", 0},
               {St::kStartPending, "running\n", 0},
               {St::kStopPending, "stopping\n", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    Harness h;
    h.admin = false;
    h.world.state = c.state;
    // Without this, the Query behind Status could finish the pending stop and the last case would
    // print stopped.
    h.world.neverStops = true;
    auto r = h.run({"status"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  Harness h;
  h.world.fail["Query"] = base::NewError("systemctl show tarnwick.service: exit status 1");
  auto r = h.run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tarnwick: systemctl show tarnwick.service: exit status 1\n");
}

TEST(ServiceCmdTest, NonRootIsRefusedWithoutTouchingTheService) {
  for (std::string sub : {"install", "start", "stop", "uninstall"}) {
    SCOPED_TRACE(sub);
    Harness h;
    h.admin = false;
    // A stop that got past the rights check would move the state off kRunning.
    h.world.state = St::kRunning;
    auto r = h.run({sub});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tarnwick: service " + sub +
                         " needs administrator rights (sudo on Linux and macOS, an elevated prompt "
                         "on Windows)\n");
    EXPECT_EQ(h.world.state, St::kRunning);
    // A start on a running service changes no state, so only the call list would give it away.
    EXPECT_TRUE(h.world.calls.empty());
    EXPECT_FALSE(h.installed);
  }
}

TEST(ServiceCmdTest, InstallMessagesAndConfig) {
  Harness h;
  auto r = h.run({"install", "--public-port", "443", "--channel", "beta"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Tarnwick service installed. Open http://192.168.1.20:8631 to finish setup\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(h.got);
  EXPECT_EQ(h.got->Exe, "/tmp/x/tarnwick");
  EXPECT_EQ(h.got->Bin, "/opt/tarnwick/tarnwick");
  EXPECT_EQ(h.got->Data, "/var/lib/tarnwick");
  EXPECT_EQ(h.got->Logs, "/var/lib/tarnwick/logs");
  EXPECT_EQ(h.got->PublicPort, 443);

  EXPECT_FALSE(h.got->KeepDisabled);
  EXPECT_FALSE(h.got->Offline);

  // The package and image flags reach the installer, with their own message.
  struct Mode {
    std::string flag, out;
  } modes[] = {
      {"--keep-disabled",
       "Tarnwick service refreshed; enabling and starting it are left as they were\n"},
      {"--offline", "Tarnwick service installed; it starts at the next boot\n"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.flag);
    Harness hm;
    r = hm.run({"install", m.flag});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, m.out);
    ASSERT_TRUE(hm.got);
    // Each flag must set its own field and leave the other false.
    EXPECT_EQ(hm.got->KeepDisabled, m.flag == "--keep-disabled");
    EXPECT_EQ(hm.got->Offline, m.flag == "--offline");
  }

  Harness noLan;
  // With no LAN address to show, the message falls back to localhost.
  noLan.lan = "";
  EXPECT_EQ(noLan.run({"install"}).out,
            "Tarnwick service installed. Open http://localhost:8631 to finish setup\n");

  Harness failing;
  failing.installErr = base::NewError("service Tarnwick did not stop within 30s");
  r = failing.run({"install"});
  EXPECT_EQ(r.code, 1);
  // The success message must not appear when the installer reports an error.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarnwick: service install: service Tarnwick did not stop within 30s\n");

  Harness lost;
  lost.exe = base::Fail(base::NewError("readlink /proc/self/exe: no such file or directory"));
  r = lost.run({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tarnwick: service install: cannot locate its own binary (readlink /proc/self/exe: no "
            "such file or directory)\n");
  // The other subcommands go on without it.
  lost.world.state = St::kStopped;
  EXPECT_EQ(lost.run({"start"}).code, 0);

  // Without the release code, a release install is refused before any change.
  Harness rel;
  // The three flags are complete here, so this gets past the usage check and fails with 1 instead
  // of 2.
  r = rel.run({"install", "--manifest", "m", "--sig", "s", "--artefact", "linux-amd64"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("; not installing this binary\n")) << r.err;
  EXPECT_FALSE(rel.got);
}

TEST(ServiceCmdTest, StartStopUninstall) {
  Harness h;
  auto r = h.run({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tarnwick: service start: service Tarnwick does not exist\n");
  // Set by hand, because the Harness's Install does not touch the World.
  h.world.state = St::kStopped;
  r = h.run({"start"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(h.world.state, St::kRunning);
  // The fake goes from kRunning to kStopPending, and its wait polls until kStopped, so the state
  // is settled when run returns.
  r = h.run({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(h.world.state, St::kStopped);
  EXPECT_EQ(h.run({"uninstall", "--purge"}).code, 0);
  EXPECT_EQ(h.run({"uninstall"}).code, 0);
  EXPECT_EQ(h.world.calls.back(), "Uninstall");
  EXPECT_EQ(h.world.calls[h.world.calls.size() - 2], "Uninstall purge");
}

}  // namespace
}  // namespace tarnwick::service
