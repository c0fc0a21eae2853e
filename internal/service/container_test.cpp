// The service command against a real systemd: the machine's own OS booted in
// a throw-away container (a fresh tmpfs root over the host's read-only
// /usr, its own loopback only), with the built executable in a bound folder.
// systemd is never started as an init on the machine itself.
#include "internal/testutil/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::service {
namespace {

using namespace std::chrono_literals;

using testutil::ReadFile;

// The shared container, and the service unit's state as systemd shows it.
class Container : public testutil::Container {
 public:
  explicit Container(const std::string& host) : testutil::Container(host, "twtest", 600s, 120s) {}
  std::string show(const std::string& prop, const std::string& unit = "tarnwick") {
    return std::string(base::TrimSpace(In({"systemctl", "show", "-p", prop, "--value", unit}).out));
  }
  // Waits until the service runs with a main process other than notPid.
  std::string waitRunning(const std::string& notPid, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string pid = show("MainPID");
      if (show("SubState") == "running" && pid != "0" && pid != notPid) return pid;
      std::this_thread::sleep_for(200ms);
    }
    return "";
  }
};

// Waits until the installed server answers /healthz.
bool answers(Container& ct, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ct.In({"/opt/tarnwick/tarnwick", "healthcheck"}).exitCode == 0) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

TEST(ServiceContainerTest, InstallRunCrashRecoverUninstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
  TW_REQUIRE_PROGRAM("systemd-nspawn");
  TW_REQUIRE_PROGRAM("nsenter");
  TW_REQUIRE_PROGRAM("systemd-analyze");
  testutil::TempDir host("tw-nspawn");
  ASSERT_EQ(::chmod(host.path().c_str(), 0755), 0);
  auto cp = testutil::RunProcess({"cp", TW_TARNWICK_EXE, host.Join("tarnwick")});
  ASSERT_EQ(cp.exitCode, 0) << cp.out;

  Container ct(host.path());
  ASSERT_TRUE(ct.FindInit()) << ReadFile(host.Join("nspawn.log"));
  std::string state;
  ASSERT_TRUE(ct.WaitSystemUp(&state)) << state;

  // The container has only its loopback: waiting for a network to come
  // online would only hold the first start for two minutes.
  (void)ct.In({"systemctl", "mask", "--runtime", "systemd-networkd-wait-online.service"});
  const std::string tw = "/srv/t/tarnwick";
  auto r = ct.In({tw, "service", "status"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "not installed\n");

  r = ct.In(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tw, "service", "install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "tarnwick: service install needs administrator rights (sudo on Linux and macOS, an "
            "elevated prompt on Windows)\n");
  EXPECT_EQ(ct.In({"test", "-e", "/etc/systemd/system/tarnwick.service"}).exitCode, 1);

  r = ct.In({tw, "service", "install"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "Tarnwick service installed. Open http://localhost:8631 to finish setup\n");
  r = ct.In({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/tarnwick.service",
             "/etc/systemd/system/tarnwick-recovery.service"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ct.show("UnitFileState"), "enabled");
  std::string exposure =
      ct.Sh("systemd-analyze security --no-pager tarnwick.service | grep 'Overall exposure'");
  std::cout << "[ service ] " << exposure << "\n";
  RecordProperty("exposure", exposure);

  // The first start may wait for the network to be reported online.
  std::string pid = ct.waitRunning("", 180s);
  ASSERT_FALSE(pid.empty()) << ct.In({"systemctl", "status", "tarnwick"}).out;
  ASSERT_TRUE(answers(ct, 30s)) << ct.In({"systemctl", "status", "tarnwick"}).out;
  r = ct.In({tw, "service", "status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "running\n");

  {
    SCOPED_TRACE("crashes 7 s apart: it always comes back, after the recovery command too");
    // A fresh install has no previous executable: the recovery command is
    // the installed one's.
    EXPECT_EQ(ct.In({"test", "-e", "/opt/tarnwick/tarnwick-prev"}).exitCode, 1);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(pid.empty());
      auto killed = std::chrono::steady_clock::now();
      ASSERT_EQ(ct.In({"kill", "-9", pid}).exitCode, 0);
      for (int j = 0; j < 50 && ct.show("MainPID") == pid; ++j) std::this_thread::sleep_for(100ms);
      // Dead and waiting for its restart: stopped, as a crashed service is.
      r = ct.In({tw, "service", "status"});
      EXPECT_EQ(r.exitCode, 3) << ct.show("ActiveState") << "/" << ct.show("SubState");
      EXPECT_EQ(r.out, "stopped\n");
      ASSERT_TRUE(answers(ct, 60s)) << ct.In({"systemctl", "status", "tarnwick"}).out
                                    << ct.In({"systemctl", "status", "tarnwick-recovery"}).out;
      EXPECT_LT(std::chrono::steady_clock::now() - killed, 60s);
      pid = ct.waitRunning(pid, 10s);
      std::this_thread::sleep_until(killed + 7s);
    }
    std::string log = ct.Sh("cat /var/lib/tarnwick/logs/updater.log");
    EXPECT_NE(log.find("msg=\"update: recovery: starting the service again\" round=0 pause=5s"),
              std::string::npos)
        << log;
    r = ct.In({tw, "service", "status"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "running\n");
  }

  // A stop is a clean end; status then says stopped.
  r = ct.In({tw, "service", "stop"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ct.show("ActiveState"), "inactive");
  EXPECT_EQ(ct.show("Result"), "success");
  r = ct.In({tw, "service", "status"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "stopped\n");
  std::string serverLog = ct.In({"cat", "/var/lib/tarnwick/logs/tarnwick.log"}).out;
  EXPECT_NE(serverLog.find("msg=\"tarnwick: serving\""), std::string::npos);
  // The sandbox takes nothing the server uses.
  EXPECT_EQ(ct.Sh("grep -ciE 'read-only file system|permission denied|operation not permitted|"
                  "address family not supported' /var/lib/tarnwick/logs/tarnwick.log || true"),
            "0")
      << serverLog;

  {
    SCOPED_TRACE("a package upgrade leaves a disabled service disabled and stopped");
    ASSERT_EQ(ct.In({"systemctl", "disable", "tarnwick.service"}).exitCode, 0);
    ASSERT_EQ(
        ct.In({"sh", "-c", "echo '# stale' >> /etc/systemd/system/tarnwick.service"}).exitCode, 0);
    r = ct.In({tw, "service", "install", "--keep-disabled"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ct.show("UnitFileState"), "disabled");
    EXPECT_EQ(ct.show("ActiveState"), "inactive");
    EXPECT_EQ(ct.Sh("grep -c stale /etc/systemd/system/tarnwick.service || true"), "0");
    EXPECT_EQ(ct.show("NeedDaemonReload"), "no");
    // A running service is brought back after its executable was replaced.
    r = ct.In({tw, "service", "start"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    pid = ct.waitRunning("");
    ASSERT_FALSE(pid.empty());
    r = ct.In({tw, "service", "install", "--keep-disabled"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(ct.waitRunning(pid).empty());
    EXPECT_EQ(ct.show("UnitFileState"), "disabled");
  }

  r = ct.In({tw, "service", "uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ct.show("LoadState"), "not-found");
  r = ct.In({"sh", "-c", "ls /etc/systemd/system | grep tarnwick"});
  EXPECT_EQ(r.out, "");
  r = ct.In({tw, "service", "status"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "not installed\n");
}

// An image build: the units, the executable and the folders land in a root
// folder whose service manager does not run, and nothing asks one (the
// system folder holds no systemctl, so any call would fail the install).
TEST(ServiceOfflineTest, WritesAnImageThatStartsAtBoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "folder owners can be set only by root";
  TW_REQUIRE_PROGRAM("systemd-analyze");
  testutil::TempDir root("tw-image");
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string R = root.path();
  std::string units = R + "/etc/systemd/system";
  auto r = testutil::RunProcess(
      {"env", "TARNWICK_PROGRAMFILES=" + R + "/opt", "TARNWICK_PROGRAMDATA=" + R + "/var/lib",
       "TARNWICK_UNITDIR=" + units, "TARNWICK_SYSTEMDIR=" + R + "/nosystem", TW_TARNWICK_EXE,
       "service", "install", "--offline"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "Tarnwick service installed; it starts at the next boot\n");
  EXPECT_EQ(ReadFile(R + "/opt/tarnwick/tarnwick"), ReadFile(TW_TARNWICK_EXE));
  struct stat st {};
  ASSERT_EQ(::stat((R + "/var/lib/tarnwick/logs").c_str(), &st), 0);
  ASSERT_EQ(::stat((units + "/tarnwick-recovery.service").c_str(), &st), 0);
  // Enabled as systemctl would: the link that the boot follows.
  ASSERT_EQ(::stat((units + "/multi-user.target.wants/tarnwick.service").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(units + "/multi-user.target.wants/tarnwick.service"),
            ReadFile(units + "/tarnwick.service"));
  r = testutil::RunProcess({"systemd-analyze", "verify", "--man=no", units + "/tarnwick.service",
                            units + "/tarnwick-recovery.service"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Running it again repeats every step.
  r = testutil::RunProcess({"env", "TARNWICK_PROGRAMFILES=" + R + "/opt",
                            "TARNWICK_PROGRAMDATA=" + R + "/var/lib", "TARNWICK_UNITDIR=" + units,
                            "TARNWICK_SYSTEMDIR=" + R + "/nosystem", TW_TARNWICK_EXE, "service",
                            "install", "--offline"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace
}  // namespace tarnwick::service
