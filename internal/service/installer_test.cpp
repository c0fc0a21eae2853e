/*
 * Runs the installer on real files in a temporary folder, with the platform's real ownership and
 * permission checks but a fake service manager and a recording firewall. The fixture keeps the
 * fake's World and the rule log, so a test can inject faults before a call and read the exact
 * order of operations after it, although the manager owns both fakes. Each call of manager()
 * builds an installer from the current cfg_, so a test changes cfg_ first. Most checks compare
 * whole call lists and whole error texts, so a reordered step or a reworded message shows up here.
 */
#include "internal/service/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/platform/trust.h"
#include "internal/service/fake_service_manager.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::service {
namespace {

using St = FakeServiceManager::St;
// chown accepts a numeric id with no account behind it, so no second user has to exist.
constexpr uid_t kStranger = 54321;

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// The temporary stream ends with the statement, so the file is flushed and closed before the next
// line runs.
void writeFile(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Writes one line per call into the test's log, which is held by reference and must outlive the
// installer.
struct RecordingFirewall : platform::Firewall {
  explicit RecordingFirewall(std::vector<std::string>& log) : log(log) {}
  base::Status Delete(const std::string& name) override {
    log.push_back("delete " + name);
    return base::Failf("no rule {}", name);  // deletion failures are ignored
  }
  base::Status Add(const platform::FirewallRule& r) override {
    // Gives for example "add Tarnwick-Public TCP 443 any"; the program follows only when the rule
    // has one.
    log.push_back("add " + r.name + " " + r.protocol + " " + std::to_string(r.port) + " " +
                  r.profiles + (r.program.empty() ? "" : " " + r.program));
    return base::Ok();
  }
  std::vector<std::string>& log;
};

class InstallerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "folder owners can be set only by root";
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    ::mkdir(tmp_.Join("src").c_str(), 0755);
    ::mkdir(tmp_.Join("opt").c_str(), 0755);
    ::mkdir(tmp_.Join("opt/tarnwick").c_str(), 0755);
    ::mkdir(tmp_.Join("lib").c_str(), 0755);
    // The two contents differ, so reading Bin after a run tells whether the executable was
    // replaced.
    writeFile(cfg_.Exe, "new executable");
    writeFile(cfg_.Bin, "old executable");
  }

  // world_ and rules_ go in by reference and stay readable after the manager is gone. cfg_ is
  // copied, so a later change to it needs a new manager. wait lets a test replace the clock and
  // sleep of the stop wait.
  std::unique_ptr<Manager> manager(platform::StopWait wait = {}) {
    Deps d;
    d.fs = NewOSFS();
    d.scm = std::make_unique<FakeServiceManager>(world_, std::move(wait));
    d.firewall = std::make_unique<RecordingFirewall>(rules_);
    d.ownerAdmin = platform::OwnerAdmin;
    d.trusted = platform::OwnerTrusted;
    d.findReparse = platform::FindReparse;
    d.restrict = platform::RestrictToAdmins;
    return newWinService(cfg_, std::move(d));
  }

  // Sets up what an earlier install would leave, without running one, so nothing is added to the
  // recorded calls or rules.
  void installedAndRunning() {
    world_.state = St::kRunning;
    world_.cfg = Registration(cfg_);
  }

  // Must stay declared before cfg_, whose paths are built from it: members are initialized in the
  // order of declaration.
  testutil::TempDir tmp_{"tw-install"};
  // The braces fill Exe, Bin, Data, Logs, PublicPort and CopyBinary in that order; KeepDisabled
  // and Offline keep their defaults of false. The log folder lies inside the data folder, so a
  // purge takes it too.
  Config cfg_{tmp_.Join("src/tarnwick"),
              tmp_.Join("opt/tarnwick/tarnwick"),
              tmp_.Join("lib/tarnwick"),
              tmp_.Join("lib/tarnwick/logs"),
              8443,
              {}};
  FakeServiceManager::World world_;
  std::vector<std::string> rules_;
};

TEST_F(InstallerTest, FreshInstallRegistersAndStarts) {
  // Differs from the default 8443, so the rule list below shows that the port comes from the
  // configuration.
  cfg_.PublicPort = 443;
  ASSERT_TRUE(manager()->Install());
  // No Stop, since nothing ran, and Create instead of Update, since nothing was registered.
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query", "Create", "Start"}));
  EXPECT_EQ(world_.state, St::kRunning);
  EXPECT_EQ(readFile(cfg_.Bin), "new executable");
  EXPECT_FALSE(exists(cfg_.Bin + ".new"));
  EXPECT_TRUE(exists(cfg_.Logs));
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.Data.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);

  const auto& w = world_.cfg;
  EXPECT_EQ(w.Exe, cfg_.Bin);
  EXPECT_EQ(w.Args, (std::vector<std::string>{"serve", "--data", cfg_.Data}));
  EXPECT_EQ(w.DisplayName, "Tarnwick");
  EXPECT_EQ(w.Description, "Tarnwick print server (admin UI on port 8631)");
  EXPECT_TRUE(w.DelayedAutoStart);
  // Written as plain numbers, so a change of kQuickRestarts or kRestartWindow has to be made here
  // as well.
  EXPECT_EQ(w.Restarts, std::vector<base::Duration>(5, std::chrono::seconds(0)));
  EXPECT_EQ(w.ResetPeriod, std::chrono::seconds(10));
  // The previous executable when there is one, else the installed one.
  EXPECT_EQ(w.FailureCommand, (std::vector<std::string>{"/bin/sh", "-c", kRecoveryScript,
                                                        tmp_.Join("opt/tarnwick/tarnwick-prev"),
                                                        cfg_.Bin, cfg_.Data}));
  EXPECT_EQ(w.WritablePaths, (std::vector<std::string>{cfg_.Data, tmp_.Join("opt/tarnwick")}));
  // The three deletions come before the first addition, and only the mDNS rule carries the program
  // path.
  EXPECT_EQ(rules_,
            (std::vector<std::string>{
                "delete Tarnwick-Admin", "delete Tarnwick-Public", "delete Tarnwick-mDNS",
                "add Tarnwick-Admin TCP 8631 private,domain", "add Tarnwick-Public TCP 443 any",
                "add Tarnwick-mDNS UDP 5353 private,domain " + cfg_.Bin}));
}

// A package upgrade leaves a stopped service stopped and brings back one it
// stopped for the copy; an image build asks the manager nothing.
TEST_F(InstallerTest, KeepDisabledAndOfflineStartOnlyWhatRan) {
  cfg_.KeepDisabled = true;
  world_.state = St::kStopped;
  world_.cfg = Registration(cfg_);
  ASSERT_TRUE(manager()->Install());
  // The registration is refreshed and the executable replaced, but without a Start the service
  // stays stopped.
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query", "Update"}));
  EXPECT_EQ(world_.state, St::kStopped);
  EXPECT_EQ(readFile(cfg_.Bin), "new executable");

  world_.calls.clear();
  // The same flag with a running service: the first query of Install saw it running, so it is
  // started again after the update.
  world_.state = St::kRunning;
  ASSERT_TRUE(manager()->Install());
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query", "Stop", "Update", "Start"}));
  EXPECT_EQ(world_.state, St::kRunning);

  cfg_.KeepDisabled = false;
  cfg_.Offline = true;
  // Back to a service that is not installed, so the offline run takes the Create path and ends
  // stopped.
  world_ = {};
  ASSERT_TRUE(manager()->Install());
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query", "Create"}));
  EXPECT_EQ(world_.state, St::kStopped);
}

TEST_F(InstallerTest, ReinstallStopsReplacesUpdatesAndStarts) {
  installedAndRunning();
  // Lets the stop need two polls, so that Install has to wait before it goes on to the copy.
  world_.pollsUntilStopped = 2;
  ASSERT_TRUE(manager()->Install());
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query", "Stop", "Update", "Start"}));
  EXPECT_EQ(world_.state, St::kRunning);
  EXPECT_EQ(readFile(cfg_.Bin), "new executable");
  // Running it again repeats every step.
  world_.calls.clear();
  ASSERT_TRUE(manager()->Install());
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query", "Stop", "Update", "Start"}));
}

TEST_F(InstallerTest, FromTheInstalledExecutableCopiesNothing) {
  // link fails when the new path exists, so the file made by SetUp goes first.
  ASSERT_EQ(::unlink(cfg_.Exe.c_str()), 0);
  ASSERT_EQ(::link(cfg_.Bin.c_str(), cfg_.Exe.c_str()), 0);  // another path, same file
  struct stat before {};
  ASSERT_EQ(::stat(cfg_.Bin.c_str(), &before), 0);
  ASSERT_TRUE(manager()->Install());
  struct stat after {};
  ASSERT_EQ(::stat(cfg_.Bin.c_str(), &after), 0);
  // A copy and rename would have put another inode at Bin; the same number shows that it was not
  // replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query", "Create", "Start"}));
}

// Every refusal comes before the running service is stopped and before its
// executable is replaced, and leaves the folders as they were.
TEST_F(InstallerTest, RefusalsLeaveTheRunningServiceAlone) {
  // prepare breaks one condition on disk or in cfg_. want is a function because its text holds
  // temporary paths, known only when the test runs.
  struct Case {
    std::string name;
    std::function<void(InstallerTest&)> prepare;
    std::function<std::string(InstallerTest&)> want;
  } cases[] = {
      {"data owned by a stranger",
       [](InstallerTest& t) {
         ::mkdir(t.cfg_.Data.c_str(), 0755);
         ASSERT_EQ(::chown(t.cfg_.Data.c_str(), kStranger, kStranger), 0);
       },
       [](InstallerTest& t) {
         return t.cfg_.Data +
                " exists and is not owned by SYSTEM or Administrators; refusing to use it. Delete "
                "the folder (it holds no Tarnwick data then) and install again";
       }},
      {"link inside the data folder",
       [](InstallerTest& t) {
         ::mkdir(t.cfg_.Data.c_str(), 0750);
         ::mkdir((t.cfg_.Data + "/sub").c_str(), 0750);
         // The link sits one level down, so a look at the top of the data folder alone would miss
         // it.
         ASSERT_EQ(::symlink("/etc", (t.cfg_.Data + "/sub/evil").c_str()), 0);
       },
       [](InstallerTest& t) {
         return t.cfg_.Data +
                "/sub/evil is a junction or symbolic link inside the Tarnwick data folder; "
                "refusing to change permissions through it. Remove it and install again";
       }},
      {"program folder writable by others",
       [](InstallerTest& t) { ASSERT_EQ(::chmod(t.tmp_.Join("opt/tarnwick").c_str(), 0777), 0); },
       [](InstallerTest& t) {
         std::string p = t.tmp_.Join("opt/tarnwick");
         return p +
                " is not owned by root, or lets other users change it; refusing to install "
                "there (fix it with: chown root:root \"" +
                p + "\" && chmod go-w \"" + p + "\")";
       }},
      {"program folder owned by a stranger",
       [](InstallerTest& t) {
         // The loop has just set the mode to 0755, so the owner alone causes the refusal.
         ASSERT_EQ(::chown(t.tmp_.Join("opt/tarnwick").c_str(), kStranger, 0), 0);
       },
       [](InstallerTest& t) {
         std::string p = t.tmp_.Join("opt/tarnwick");
         return p +
                " is not owned by root, or lets other users change it; refusing to install "
                "there (fix it with: chown root:root \"" +
                p + "\" && chmod go-w \"" + p + "\")";
       }},
      // systemd runs no executable from such a path (the last case: it moves
      // the program folder).
      {"a quote in the program folder",
       [](InstallerTest& t) {
         // This folder passes the ownership check, so the refusal comes from building the unit
         // text.
         t.cfg_.Bin = t.tmp_.Join("opt/it's/tarnwick");
         ::mkdir(t.tmp_.Join("opt/it's").c_str(), 0755);
         writeFile(t.cfg_.Bin, "old executable");
       },
       [](InstallerTest& t) {
         return "\"" + t.cfg_.Bin +
                "\" holds a quote, a backslash or a control character, and systemd runs no "
                "executable whose path does; install into a folder without them";
       }},
  };
  // Each round removes the data folder and restores the program folder's mode and owner, so that a
  // case meets only its own fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)testutil::RunProcess({"rm", "-rf", cfg_.Data});
    ::chmod(tmp_.Join("opt/tarnwick").c_str(), 0755);
    ::chown(tmp_.Join("opt/tarnwick").c_str(), 0, 0);
    c.prepare(*this);
    struct stat dataBefore {};
    // The first two cases make the data folder; in the others it is missing and the comparison at
    // the end is skipped.
    bool hadData = ::lstat(cfg_.Data.c_str(), &dataBefore) == 0;
    world_ = {};
    // Runs after prepare, so that the registered configuration matches a Bin changed by the case.
    installedAndRunning();
    auto st = manager()->Install();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want(*this));
    // A single Query means that Install reached neither Stop nor Update.
    EXPECT_EQ(world_.calls, (std::vector<std::string>{"Query"}));
    EXPECT_EQ(world_.state, St::kRunning);
    EXPECT_EQ(readFile(cfg_.Bin), "old executable");
    EXPECT_FALSE(exists(cfg_.Bin + ".new"));
    // Install deletes rules before it adds them, so even the start of the firewall step would
    // leave entries here.
    EXPECT_TRUE(rules_.empty());
    if (hadData) {
      struct stat after {};
      ASSERT_EQ(::lstat(cfg_.Data.c_str(), &after), 0);
      EXPECT_EQ(after.st_uid, dataBefore.st_uid);
      EXPECT_EQ(after.st_mode, dataBefore.st_mode);
      EXPECT_FALSE(exists(cfg_.Logs));
    }
  }
}

TEST_F(InstallerTest, FailuresOfTheManagerAndTheCopy) {
  // An empty want means that the text is built in the loop. binAfter shows how far Install came:
  // the old content if it ended before the rename, the new one if after.
  struct Case {
    std::string name;
    std::function<void(InstallerTest&)> prepare;
    std::string want;
    std::string binAfter;
  } cases[] = {
      {"query fails",
       [](InstallerTest& t) { t.world_.fail["Query"] = base::NewError("access denied"); },
       "access denied", "old executable"},
      {"stop times out", [](InstallerTest& t) { t.world_.neverStops = true; },
       "service Tarnwick did not stop within 30s", "old executable"},
      {"copy fails",
       [](InstallerTest& t) {
         // dst is Bin with ".new" added, so the half-written content does not reach Bin itself.
         t.cfg_.CopyBinary = [](const std::string&, const std::string& dst, mode_t) {
           writeFile(dst, "half");
           return base::Fail(base::NewError("disk full"));
         };
       },
       "", "old executable"},
      {"create fails after the copy",
       [](InstallerTest& t) {
         // Makes Install choose Create instead of Update. The copy comes before the registration,
         // hence the new executable.
         t.world_.state = St::kNotInstalled;
         t.world_.fail["Create"] = base::NewError("recovery actions: denied");
       },
       "recovery actions: denied", "new executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(cfg_.Bin, "old executable");
    ::unlink((cfg_.Bin + ".new").c_str());
    // Undoes the copy function of an earlier case; resetting world_ does the same for injected
    // errors and neverStops.
    cfg_.CopyBinary = nullptr;
    world_ = {};
    installedAndRunning();
    // Comes after the common state is set, because a case may overrule it, as the last one does.
    c.prepare(*this);
    // A clock that moves only when the wait sleeps, so the 30 seconds pass without real delay. The
    // lambdas refer to t, which must outlive the manager; that one ends with the Install
    // statement.
    auto t = std::chrono::steady_clock::time_point{};
    platform::StopWait w;
    w.now = [&] { return t; };
    w.sleep = [&](base::Duration d) { t += d; };
    auto st = manager(w)->Install();
    ASSERT_FALSE(st);
    std::string want =
        c.want.empty() ? "copy " + cfg_.Exe + " to " + cfg_.Bin + ": disk full" : c.want;
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_EQ(readFile(cfg_.Bin), c.binAfter);
  }
}

TEST_F(InstallerTest, StatusStartStopUninstall) {
  // One manager serves the whole test: it keeps no service state of its own, so changes made
  // directly to world_ show in its next Status.
  auto m = manager();
  auto s = m->Status();
  ASSERT_TRUE(s);
  EXPECT_EQ(String(*s), "not installed");
  auto start = m->Start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Text(), "service Tarnwick does not exist");
  // Uninstalling what is not installed only deletes the rules.
  ASSERT_TRUE(m->Uninstall(false));
  // One entry per rule, although the fake firewall fails each deletion.
  EXPECT_EQ(rules_.size(), 3u);

  ASSERT_TRUE(m->Install());
  EXPECT_EQ(String(*m->Status()), "running");
  ASSERT_TRUE(m->Stop());
  EXPECT_EQ(String(*m->Status()), "stopped");
  ASSERT_TRUE(m->Stop());  // already stopped
  world_.state = St::kStartPending;
  // State has no value for a service that is still starting, so it counts as running.
  EXPECT_EQ(String(*m->Status()), "running");
  // On its way down it serves nobody: not running.
  world_.state = St::kStopPending;
  // Keeps the service in the stop-pending state while Status looks at it.
  world_.neverStops = true;
  EXPECT_EQ(String(*m->Status()), "stopping");
  world_.neverStops = false;
  world_.state = St::kRunning;

  ASSERT_TRUE(m->Uninstall(false));
  EXPECT_EQ(world_.state, St::kNotInstalled);
  // Without purge the data folder stays, and Uninstall has no step that removes the executable.
  EXPECT_TRUE(exists(cfg_.Data));
  EXPECT_TRUE(exists(cfg_.Bin));
  ASSERT_TRUE(m->Install());
  ASSERT_TRUE(m->Uninstall(true));
  EXPECT_FALSE(exists(cfg_.Data));
  // 7 names no State. The cast is valid because the enum's underlying type is int, and String
  // takes its default branch.
  EXPECT_EQ(String(static_cast<State>(7)), "not installed");
}

// The registration's failure actions: five restarts at once, then the
// recovery command on every later failure within the window.
TEST_F(InstallerTest, RepeatedCrashesEndInTheFailureCommand) {
  ASSERT_TRUE(manager()->Install());
  // Crashes 1 to 5 use up the five restarts; 6 and 7 each run the failure command, which makes the
  // two runs expected below.
  for (int i = 0; i < 7; ++i) FakeServiceManager::Crash(world_);
  EXPECT_EQ(world_.restarts, 5);
  EXPECT_EQ(world_.restartDelays, (std::vector<base::Duration>(5, std::chrono::seconds(0))));
  ASSERT_EQ(world_.failureCommandsRun.size(), 2u);
  EXPECT_EQ(world_.failureCommandsRun[0], Registration(cfg_).FailureCommand);
}

}  // namespace
}  // namespace tarnwick::service
