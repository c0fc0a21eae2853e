/*
 * Checks the systemd side of the platform layer: unit texts, the calls made to systemctl, the stop
 * wait and the runner of external programs. A scripted runner stands in for systemctl, recording
 * each command line and feeding back prepared "show" answers, so these tests need no service
 * manager and can compare exact calls. Time is injected through StopWait, which lets the 30 s
 * limit pass at once. Unit files go into temporary folders, where their presence, the enabling
 * link and the verdict of systemd-analyze are examined. The ExecRunner tests are the ones that run
 * real shell commands through the code under test.
 */
#include "internal/platform/scm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <thread>

#include "internal/testutil/testutil.h"

namespace tarnwick::platform {
namespace {

using std::chrono::seconds;

// The data path goes into the arguments, the failure command and the writable paths, so one
// awkward path exercises quoting in all three places. Five immediate restarts within ten seconds
// give StartLimitBurst=6 in the unit: the first start counts too, so 1 + 5.
WinConfig sampleConfig(const std::string& bin, const std::string& data) {
  WinConfig c;
  c.Exe = bin + "/tarnwick";
  c.Args = {"serve", "--data", data};
  c.DisplayName = "Tarnwick";
  c.Description = "Tarnwick print server (admin UI on port 8631)";
  c.DelayedAutoStart = true;
  c.Restarts.assign(5, seconds(0));
  c.ResetPeriod = seconds(10);
  c.FailureCommand = {bin + "/tarnwick-prev", "update", "--finish", "--data", data};
  c.WritablePaths = {data, bin};
  return c;
}

TEST(ServiceUnitTest, CarriesCommandLineRestartsAndRecovery) {
  // The space forces quoting, and the percent sign must be doubled because systemd expands %
  // specifiers even inside quotes: "nwick%1" has to come out as "nwick%%1".
  auto c = sampleConfig("/opt/tarnwick", "/var/lib/tar nwick%1");
  auto u = ServiceUnit(c);
  ASSERT_TRUE(u) << u.error().Text();
  for (const char* want :
       {"Description=Tarnwick print server (admin UI on port 8631)\n",
        "ExecStart=\"/opt/tarnwick/tarnwick\" \"serve\" \"--data\" \"/var/lib/tar nwick%%1\"\n",
        "Restart=on-failure\n", "RestartSec=0ms\n", "StartLimitBurst=6\n",
        "StartLimitIntervalSec=10\n", "OnFailure=tarnwick-recovery.service\n",
        "After=network-online.target\n", "WantedBy=multi-user.target\n",
        "ReadWritePaths=\"/var/lib/tar nwick%%1\" \"/opt/tarnwick\"\n", "ProtectSystem=strict\n",
        "NoNewPrivileges=yes\n", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"}) {
    EXPECT_NE(u->find(want), std::string::npos) << want << "\n" << *u;
  }
  auto r = RecoveryUnit(c);
  ASSERT_TRUE(r);
  // The recovery command gets the same word-by-word quoting as the service's own command line.
  EXPECT_NE(r->find("ExecStart=\"/opt/tarnwick/tarnwick-prev\" \"update\" \"--finish\" \"--data\" "
                    "\"/var/lib/tar nwick%%1\"\n"),
            std::string::npos)
      << *r;
}

// In a unit file a line break ends the directive, so the rest of this path would be read as an
// ExecStartPre line of its own. The path sits in both the arguments and the failure command, hence
// both units must refuse it.
TEST(ServiceUnitTest, LineBreakCannotReachTheUnit) {
  auto c = sampleConfig("/opt/tarnwick", "/var/lib/x\nExecStartPre=/bin/evil");
  EXPECT_FALSE(ServiceUnit(c));
  EXPECT_FALSE(RecoveryUnit(c));
}

// Records systemctl calls and answers from a script.
struct ScriptedSystemctl {
  // Program and arguments joined by single spaces, in call order; a call that is told to fail is
  // recorded as well.
  std::vector<std::string> calls;
  // The last answer is never removed, so a script of one entry repeats for as long as it is
  // polled. With no entries at all, the service counts as not installed.
  std::deque<std::string> shows;  // answers of "show", in order
  // Compared with the first argument only, so options and unit names play no part.
  std::string failOn;             // a verb that fails
  Runner runner() {
    // The runner captures this object by pointer, so the script must outlive the SCM that was
    // given the runner and must not move meanwhile.
    return [this](const std::string& prog,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string line = prog;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      if (!args.empty() && args[0] == failOn) return base::Failf("{}: exit status 5", line);
      if (!args.empty() && args[0] == "show") {
        std::string s =
            shows.empty() ? "LoadState=not-found\nActiveState=inactive\n" : shows.front();
        if (shows.size() > 1) shows.pop_front();
        return s;
      }
      return std::string();
    };
  }
};

// The table fixes how systemd's states map to the three flags. An activating unit counts as
// running only if MainPID or ControlPID is non-zero, which separates a real start-up from a wait
// for the next restart. An active unit with MainPID=0 has lost its main process and counts as
// stopping, as does every deactivating one. A failed unit is installed but stopped.
TEST(SystemdSCMTest, QueryReadsLoadAndActiveState) {
  struct Case {
    std::string show;
    bool installed, running, stopping;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", false, false, false},
      {"LoadState=loaded\nActiveState=inactive\n", true, false, false},
      {"LoadState=loaded\nActiveState=failed\n", true, false, false},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=412\n", true, true, false},
      {"LoadState=loaded\nActiveState=reloading\nSubState=reload\nMainPID=412\n", true, true,
       false},
      {"LoadState=loaded\nActiveState=deactivating\n", true, true, true},
      // The main process was killed; systemd ends what is left of the unit.
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nMainPID=0\n"
       "ControlPID=0\n",
       true, true, true},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nMainPID=412\n", true,
       true, true},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=0\n", true, true, true},
      // Crash-looping: waiting for the restart delay with no process.
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nMainPID=0\n"
       "ControlPID=0\n",
       true, false, false},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\nMainPID=0\nControlPID=0\n", true,
       false, false},
      // Starting with a live start-up process: start pending.
      {"LoadState=loaded\nActiveState=activating\nSubState=start\nMainPID=412\nControlPID=0\n",
       true, true, false},
      {"LoadState=loaded\nActiveState=activating\nSubState=start-pre\nMainPID=0\n"
       "ControlPID=77\n",
       true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show);
    ScriptedSystemctl sc;
    sc.shows = {c.show};
    auto scm = NewSystemdSCM("/nonexistent", sc.runner());
    auto q = scm->Query();
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->installed, c.installed);
    EXPECT_EQ(q->running, c.running);
    EXPECT_EQ(q->stopping, c.stopping);
  }
}

TEST(SystemdSCMTest, StopPollsUntilStoppedAndTimesOut) {
  ScriptedSystemctl sc;
  sc.shows = {"LoadState=loaded\nActiveState=deactivating\n",
              "LoadState=loaded\nActiveState=inactive\n"};
  int sleeps = 0;
  StopWait w;
  // The first poll comes before any sleep and sees "deactivating"; the second sees "inactive".
  // That makes exactly one sleep.
  w.sleep = [&](base::Duration) { ++sleeps; };
  auto scm = NewSystemdSCM("/nonexistent", sc.runner(), w);
  ASSERT_TRUE(scm->Stop());
  EXPECT_EQ(sleeps, 1);
  // With --no-block systemctl returns before the stop is done, so the polling alone decides when
  // Stop succeeds.
  EXPECT_EQ(sc.calls.front(), "systemctl stop --no-block tarnwick.service");

  // A service that never stops: the fake clock runs 300 ms per sleep.
  ScriptedSystemctl stuck;
  stuck.shows = {"LoadState=loaded\nActiveState=deactivating\n"};
  auto t = std::chrono::steady_clock::time_point{};
  StopWait w2;
  w2.now = [&] { return t; };
  // Time moves only here. At 300 ms a poll it takes 100 sleeps to reach 30 s, and the test itself
  // takes no such time.
  w2.sleep = [&](base::Duration d) { t += d; };
  auto scm2 = NewSystemdSCM("/nonexistent", stuck.runner(), w2);
  auto st = scm2->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "service Tarnwick did not stop within 30s");
  EXPECT_GE(t - std::chrono::steady_clock::time_point{}, seconds(30));
}

TEST(SystemdSCMTest, KillEndsEveryProcessAndWaits) {
  ScriptedSystemctl sc;
  sc.shows = {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nMainPID=9\n",
              "LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\n"};
  StopWait w;
  w.sleep = [](base::Duration) {};
  auto scm = NewSystemdSCM("/nonexistent", sc.runner(), w);
  ASSERT_TRUE(scm->Kill());
  EXPECT_EQ(sc.calls.front(), "systemctl kill --signal=SIGKILL tarnwick.service");
  // One kill and two queries: the first still finds the unit deactivating, the second finds it
  // failed, which ends the wait like any stopped state.
  EXPECT_EQ(sc.calls.size(), 3u);
}

// A package upgrade reloads but never enables; an image build writes the
// enabling link itself and never runs systemctl.
TEST(SystemdSCMTest, KeepDisabledAndOfflineModes) {
  {
    testutil::TempDir dir("tw-units");
    ScriptedSystemctl sc;
    auto scm = NewSystemdSCM(dir.path(), sc.runner(), {}, UnitMode::kKeepDisabled);
    ASSERT_TRUE(scm->Create(sampleConfig("/opt/tarnwick", "/var/lib/tarnwick")));
    // Comparing the whole list proves that no enable call was made.
    EXPECT_EQ(sc.calls, (std::vector<std::string>{"systemctl daemon-reload"}));
  }
  testutil::TempDir dir("tw-units");
  ScriptedSystemctl sc;
  // These nested folders do not exist yet, so Create has to make them.
  std::string units = dir.Join("etc/systemd/system");
  auto scm = NewSystemdSCM(units, sc.runner(), {}, UnitMode::kOffline);
  // Offline, even a query must be answered without systemctl; the empty call list below covers
  // this call too.
  auto q = scm->Query();
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->installed);
  ASSERT_TRUE(scm->Create(sampleConfig("/opt/tarnwick", "/var/lib/tarnwick")));
  // By now the units and the enabling link exist, and writing them again must not fail on that.
  ASSERT_TRUE(scm->Update(sampleConfig("/opt/tarnwick", "/var/lib/tarnwick")));  // repeatable
  EXPECT_TRUE(sc.calls.empty());
  std::string link = units + "/multi-user.target.wants/tarnwick.service";
  // readlink adds no terminator, so the buffer is zeroed and its last byte is held back.
  char target[256] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  // A relative target keeps the link valid wherever the image's root folder is mounted while it is
  // built.
  EXPECT_STREQ(target, "../tarnwick.service");
  struct stat st {};
  EXPECT_EQ(::stat(link.c_str(), &st), 0) << "the link resolves";
  EXPECT_FALSE(scm->Start());
  EXPECT_TRUE(sc.calls.empty());
}

TEST(SystemdSCMTest, CreateWritesUnitsReloadsAndEnables) {
  testutil::TempDir dir("tw-units");
  ScriptedSystemctl sc;
  auto scm = NewSystemdSCM(dir.path(), sc.runner());
  ASSERT_TRUE(scm->Create(sampleConfig("/opt/tarnwick", "/var/lib/tarnwick")));
  // The order is part of the check: the manager reloads the new files first, then the service is
  // enabled.
  EXPECT_EQ(sc.calls, (std::vector<std::string>{"systemctl daemon-reload",
                                                "systemctl enable tarnwick.service"}));
  struct stat st {};
  EXPECT_EQ(::stat(dir.Join(kUnitName).c_str(), &st), 0);
  EXPECT_EQ(::stat(dir.Join(kRecoveryUnitName).c_str(), &st), 0);

  // Cleared so that the front entry below is the first call made by Delete.
  sc.calls.clear();
  ASSERT_TRUE(scm->Delete());
  EXPECT_NE(::stat(dir.Join(kUnitName).c_str(), &st), 0);
  EXPECT_NE(::stat(dir.Join(kRecoveryUnitName).c_str(), &st), 0);
  EXPECT_EQ(sc.calls.front(), "systemctl disable tarnwick.service");

  // A failing systemctl passes its error through unchanged.
  ScriptedSystemctl bad;
  bad.failOn = "start";
  auto scm3 = NewSystemdSCM(dir.path(), bad.runner());
  auto s = scm3->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "systemctl start --no-block tarnwick.service: exit status 5");
}

// Every unit file written passes systemd's own checker.
TEST(SystemdSCMTest, UnitsPassSystemdAnalyzeVerify) {
  TW_REQUIRE_PROGRAM("systemd-analyze");
  testutil::TempDir dir("tw-verify");
  // The space in the folder name puts the quoting before systemd's own parser.
  std::string bin = dir.Join("opt tarnwick");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  for (const char* exe : {"/tarnwick", "/tarnwick-prev"}) {
    // The checker complains about commands that are missing or not executable, so both programs
    // exist as stub scripts.
    std::ofstream(bin + exe) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((bin + exe).c_str(), 0755), 0);
  }
  std::string units = dir.Join("units");
  ScriptedSystemctl sc;
  auto scm = NewSystemdSCM(units, sc.runner());
  ASSERT_TRUE(scm->Create(sampleConfig(bin, dir.Join("data"))));
  auto r = testutil::RunProcess({"systemd-analyze", "verify", "--man=no", units + "/" + kUnitName,
                                 units + "/" + kRecoveryUnitName});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The checker can print warnings and still exit with 0, so silence is required as well.
  EXPECT_EQ(r.out, "");
}

TEST(ExecRunnerTest, OutputAndFailureText) {
  auto ok = ExecRunner("/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok) << ok.error().Text();
  // Standard output and standard error arrive as one text, in the order written.
  EXPECT_EQ(*ok, "out\nerr\n");
  auto bad = ExecRunner("/bin/sh", {"-c", "echo ' nope '; exit 3"});
  ASSERT_FALSE(bad);
  // The arguments are joined without quoting, and the output " nope " is trimmed before it is
  // appended.
  EXPECT_EQ(bad.error().Text(), "/bin/sh -c echo ' nope '; exit 3: exit status 3: nope");
  EXPECT_FALSE(ExecRunner("/nonexistent/tool", {}));
}

// The server runs with SIGTERM blocked in every thread (its own watcher
// takes it); a program it runs must still end on SIGTERM, as the service
// manager's stop sends it to every process of the service.
TEST(ExecRunnerTest, TheProgramEndsOnSIGTERMThoughTheServerBlocksIt) {
  // Starts as a failure with a different text, so the comparison at the end cannot pass unless
  // ExecRunner replaced it.
  base::Result<std::string> r = base::Fail(base::NewError("not run"));
  // A thread of its own keeps the blocked SIGTERM out of the signal mask of the thread running the
  // tests.
  std::thread([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // A signal mask survives fork and exec. If the runner did not unblock SIGTERM for the child,
    // the shell's signal to itself would stay pending and it would print "survived" and exit with
    // 0.
    r = ExecRunner("/bin/sh", {"-c", "kill -TERM $$; echo survived"});
  }).join();
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().Text(), "/bin/sh -c kill -TERM $$; echo survived: signal: 15: ");
}

// A stop signals the server alone, within a stop time above its own
// bound: the engine that draws the pages of the sends still under way is
// not ended under them.
TEST(ServiceUnitTest, TheStopSignalsTheServerAlone) {
  auto u = ServiceUnit(sampleConfig("/opt/tarnwick", "/var/lib/tarnwick"));
  ASSERT_TRUE(u) << u.error().Text();
  // With mixed, systemd sends SIGTERM to the main process only and SIGKILL later to whatever
  // remains. The leading line break in the search ties the key to the start of a line.
  EXPECT_NE(u->find("\nKillMode=mixed\n"), std::string::npos) << *u;
  EXPECT_NE(u->find("\nTimeoutStopSec=35\n"), std::string::npos) << *u;
}

}  // namespace
}  // namespace tarnwick::platform
