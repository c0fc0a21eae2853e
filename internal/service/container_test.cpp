// The service command against a real systemd: the machine's own OS booted in
// a throw-away container (a fresh tmpfs root over the host's read-only
// /usr, its own loopback only), with the built executable in a bound folder.
// systemd is never started as an init on the machine itself.
#include "internal/testutil/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

TEST(ServiceContainerTest, InstallRunCrashRecoverUninstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
  TW_REQUIRE_PROGRAM("systemd-nspawn");
  TW_REQUIRE_PROGRAM("nsenter");
  TW_REQUIRE_PROGRAM("systemd-analyze");
  testutil::TempDir host("tw-nspawn");
  ASSERT_EQ(::chmod(host.path().c_str(), 0755), 0);
  auto cp = testutil::RunProcess({"cp", TW_TARNWICK_EXE, host.Join("tarnwick")});
  ASSERT_EQ(cp.exitCode, 0) << cp.out;
  // Stands in for the previous executable's finisher: records its arguments.
  std::ofstream(host.Join("prev")) << "#!/bin/sh\necho \"$@\" > /srv/t/recovered\n";
  ASSERT_EQ(::chmod(host.Join("prev").c_str(), 0755), 0);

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
  EXPECT_NE(r.out.find("Tarnwick service installed. Open http://localhost:8631 to finish setup\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ct.In({"cp", "/srv/t/prev", "/opt/tarnwick/tarnwick-prev"}).exitCode, 0);
  r = ct.In({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/tarnwick.service",
             "/etc/systemd/system/tarnwick-recovery.service"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ct.show("UnitFileState"), "enabled");

  // The first start may wait for the network to be reported online.
  std::string pid = ct.waitRunning("", 180s);
  ASSERT_FALSE(pid.empty()) << ct.In({"systemctl", "status", "tarnwick"}).out;
  bool healthy = false;
  for (int i = 0; i < 100 && !healthy; ++i) {
    r = ct.In({tw, "healthcheck"});
    healthy = r.exitCode == 0;
    if (!healthy) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(healthy) << r.out;
  EXPECT_TRUE(r.out.starts_with("ok ")) << r.out;
  r = ct.In({tw, "service", "status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "running\n");

  // A crash is restarted, no sooner than the restart delay.
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(ct.In({"kill", "-9", pid}).exitCode, 0);
  std::string next = ct.waitRunning(pid);
  ASSERT_FALSE(next.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 5s);
  EXPECT_EQ(ct.show("NRestarts"), "1");

  // A stop is a clean end; status then says stopped.
  r = ct.In({tw, "service", "stop"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ct.show("ActiveState"), "inactive");
  EXPECT_EQ(ct.show("Result"), "success");
  r = ct.In({tw, "service", "status"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "stopped\n");
  EXPECT_NE(
      ct.In({"cat", "/var/lib/tarnwick/logs/tarnwick.log"}).out.find("msg=\"tarnwick: serving\""),
      std::string::npos);

  // Repeated crashes: three restarts, then the recovery command.
  r = ct.In({tw, "service", "start"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  pid = ct.waitRunning("");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(ct.In({"kill", "-9", pid}).exitCode, 0);
    if (i < 3) pid = ct.waitRunning(pid);
  }
  std::string recovered;
  for (int i = 0; i < 150 && recovered.empty(); ++i) {
    recovered = ReadFile(host.Join("recovered"));
    if (recovered.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(recovered, "update --finish --data /var/lib/tarnwick\n");
  EXPECT_EQ(ct.show("ActiveState"), "failed");

  r = ct.In({tw, "service", "uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ct.show("LoadState"), "not-found");
  r = ct.In({"sh", "-c", "ls /etc/systemd/system | grep tarnwick"});
  EXPECT_EQ(r.out, "");
  r = ct.In({tw, "service", "status"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "not installed\n");
}

}  // namespace
}  // namespace tarnwick::service
