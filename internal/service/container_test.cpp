// The service command against a real systemd: the machine's own OS booted in
// a throw-away container (a fresh tmpfs root over the host's read-only
// /usr, its own loopback only), with the built executable in a bound folder.
// systemd is never started as an init on the machine itself.
#include "internal/testutil/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "internal/base/text.h"
#include "internal/platform/scm.h"
#include "internal/service/installer.h"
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
    SCOPED_TRACE("crashes after it came up: back at once every time, without the recovery unit");
    // A fresh install has no previous executable: the recovery command is
    // the installed one's.
    EXPECT_EQ(ct.In({"test", "-e", "/opt/tarnwick/tarnwick-prev"}).exitCode, 1);
    const std::string restarts = ct.show("NRestarts");
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(pid.empty());
      auto killed = std::chrono::steady_clock::now();
      ASSERT_EQ(ct.In({"kill", "-9", pid}).exitCode, 0);
      ASSERT_TRUE(answers(ct, 60s)) << ct.In({"systemctl", "status", "tarnwick"}).out;
      pid = ct.waitRunning(pid, 10s);
      // Crashes a few seconds apart, as a soak's kills come: never a loop.
      std::this_thread::sleep_until(killed + 3s);
    }
    EXPECT_EQ(ct.show("NRestarts"), std::to_string(std::stoi(restarts) + 6));
    EXPECT_EQ(ct.Sh("journalctl -q -u tarnwick | grep -c 'repeated too quickly' || true"), "0");
    EXPECT_EQ(ct.show("ExecMainStartTimestampMonotonic", "tarnwick-recovery"), "0");
    r = ct.In({tw, "service", "status"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "running\n");
  }

  {
    SCOPED_TRACE("a server that cannot stay up: the start limit, then the recovery unit");
    // A release that fails at every start: the installed executable ends
    // at once when it is to serve, and does the rest (the recovery
    // command) as itself.
    ASSERT_EQ(ct.In({"mv", "/opt/tarnwick/tarnwick", "/opt/tarnwick/tarnwick.real"}).exitCode, 0);
    ASSERT_EQ(ct.In({"sh", "-c",
                     "printf '#!/bin/sh\\n[ \"$1\" = serve ] && exit 1\\n"
                     "exec /opt/tarnwick/tarnwick.real \"$@\"\\n' > /opt/tarnwick/tarnwick && "
                     "chmod 755 /opt/tarnwick/tarnwick"})
                  .exitCode,
              0);
    ASSERT_EQ(ct.In({"kill", "-9", pid}).exitCode, 0);
    bool recovering = false;
    for (auto end = std::chrono::steady_clock::now() + 90s;
         !recovering && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      recovering = ct.Sh(
                       "cat /var/lib/tarnwick/logs/updater.log 2>/dev/null | grep -c "
                       "'update: recovery: starting the service again' || true") != "0";
    }
    ASSERT_TRUE(recovering) << ct.In({"systemctl", "status", "tarnwick"}).out
                            << ct.In({"systemctl", "status", "tarnwick-recovery"}).out;
    EXPECT_NE(ct.show("ExecMainStartTimestampMonotonic", "tarnwick-recovery"), "0");
    // The release is mended: the recovery's next start serves.
    ASSERT_EQ(ct.In({"mv", "/opt/tarnwick/tarnwick.real", "/opt/tarnwick/tarnwick"}).exitCode, 0);
    ASSERT_TRUE(answers(ct, 120s)) << ct.In({"systemctl", "status", "tarnwick"}).out
                                   << ct.In({"systemctl", "status", "tarnwick-recovery"}).out;
    std::string log = ct.Sh("cat /var/lib/tarnwick/logs/updater.log");
    EXPECT_NE(log.find("msg=\"update: recovery: starting the service again\" round=0 pause=5s"),
              std::string::npos)
        << log;
    pid = ct.waitRunning("", 10s);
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
    SCOPED_TRACE("the journal carries the server's warnings and errors, not its other lines");
    // Another program holds the admin port: the server cannot start, and
    // says why where the owner of a service looks first.
    r = ct.In({"systemd-run", "--unit=tw-port-holder", "python3", "-c",
               "import socket,time\ns=socket.socket()\ns.bind(('0.0.0.0',8631))\ns.listen()\n"
               "open('/run/tw-port-held','w').close()\ntime.sleep(600)"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // systemd-run returns before the program has the port: wait until it has.
    bool held = false;
    for (int i = 0; i < 300 && !held; ++i) {
      held = ct.Sh("test -e /run/tw-port-held && echo held") == "held";
      if (!held) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(held) << ct.In({"systemctl", "status", "tw-port-holder"}).out;
    (void)ct.In({tw, "service", "start"});
    std::string journal;
    for (int i = 0; i < 300; ++i) {
      journal = ct.In({"journalctl", "-u", "tarnwick", "--no-pager", "-o", "cat"}).out;
      if (journal.find("address already in use") != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(journal.find("level=ERROR msg=\"tarnwick: serve failed\""), std::string::npos)
        << journal;
    EXPECT_NE(journal.find("address already in use"), std::string::npos) << journal;
    // The lines of a normal start and stop stay in the file alone.
    EXPECT_EQ(journal.find("msg=\"tarnwick: serving\""), std::string::npos) << journal;
    (void)ct.In({"systemctl", "stop", "tw-port-holder"});
    // Once the port is free the service comes back by itself (its quick
    // restarts, or the recovery unit once they ran out); it is stopped
    // from there, so that what follows starts from a clean stop.
    EXPECT_TRUE(answers(ct, 120s)) << ct.In({"systemctl", "status", "tarnwick"}).out
                                   << ct.In({"systemctl", "status", "tarnwick-recovery"}).out;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end &&
         ct.show("ActiveState", "tarnwick-recovery") == "activating";
         std::this_thread::sleep_for(200ms)) {
    }
    r = ct.In({tw, "service", "stop"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ct.show("ActiveState"), "inactive");
  }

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

// The words that systemd gives the programs of both units, and sh those of
// the recovery command's fall-back, are the folders as they are, whatever
// characters they hold. The programs are a script that writes down its
// words; the units are the installer's, under names of the test's own.
TEST(ServiceContainerTest, FoldersReachBothUnitsWordForWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
  TW_REQUIRE_PROGRAM("systemd-nspawn");
  TW_REQUIRE_PROGRAM("nsenter");
  namespace fs = std::filesystem;
  testutil::TempDir host("tw-nspawn-q");
  ASSERT_EQ(::chmod(host.path().c_str(), 0755), 0);
  const std::string H = host.path();
  // Each run leaves its words, NUL-terminated, as <data>/<its name>.args,
  // and fails when <data>/fail-<its name> exists. The words are written
  // aside and then renamed, so that the file, once there, holds them all:
  // the service's start does not wait for its program, and a file that the
  // shell has made but not yet written reads empty.
  const std::string fake =
      "#!/bin/sh\n"
      "data= last=\n"
      "for a in \"$@\"; do [ \"$last\" = --data ] && data=$a; last=$a; done\n"
      "me=$(basename \"$0\")\n"
      "printf '%s\\0' \"$0\" \"$@\" > \"$data/.$me.args\"\n"
      "mv -f \"$data/.$me.args\" \"$data/$me.args\"\n"
      "[ ! -e \"$data/fail-$me\" ]\n";
  const std::vector<std::string> folders = {
      "with space",  "quote\"d",    "back\\slash",
      "trailing\\",  "dollar$HOME", "$(id)",
      "per%ncent%%", "it's",        "all \"of\" \\$ % ' \\\" them"};
  fs::create_directories(H + "/units");
  struct Installed {
    std::string bin, prev, data;
  };
  std::vector<Installed> cases;
  std::vector<std::string> opts;
  for (size_t i = 0; i < folders.size(); ++i) {
    std::string in = "/srv/t/" + std::to_string(i);
    // systemd runs no executable from a path with a quote or a backslash
    // (the installer refuses such a program folder): those go to the data
    // folder only.
    opts.push_back(folders[i].find_first_of("\"'\\") == std::string::npos ? folders[i] : "plain");
    Config cfg;
    cfg.Bin = in + "/opt " + opts[i] + "/tarnwick";
    cfg.Data = in + "/data " + folders[i];
    cfg.Logs = cfg.Data + "/logs";
    platform::WinConfig w = Registration(cfg);
    auto unit = platform::ServiceUnit(w);
    auto rec = platform::RecoveryUnit(w);
    ASSERT_TRUE(unit && rec) << folders[i];
    if (opts[i] != folders[i]) {
      Config refused = cfg;
      refused.Bin = in + "/opt " + folders[i] + "/tarnwick";
      EXPECT_FALSE(platform::ServiceUnit(Registration(refused))) << folders[i];
    }
    std::ofstream(H + "/units/twq" + std::to_string(i) + ".service") << *unit;
    std::ofstream(H + "/units/twq" + std::to_string(i) + "-recovery.service") << *rec;
    std::string hostIn = H + "/" + std::to_string(i);
    fs::create_directories(hostIn + "/opt " + opts[i]);
    fs::create_directories(hostIn + "/data " + folders[i]);
    for (const char* name : {"tarnwick", "tarnwick-prev"}) {
      std::string p = hostIn + "/opt " + opts[i] + "/" + name;
      std::ofstream(p) << fake;
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    cases.push_back({cfg.Bin, parentDir(cfg.Bin) + "/" + kPrevName, cfg.Data});
  }

  Container ct(H);
  ASSERT_TRUE(ct.FindInit()) << ReadFile(H + "/nspawn.log");
  ASSERT_TRUE(ct.WaitSystemUp());
  (void)ct.In({"systemctl", "mask", "--runtime", "systemd-networkd-wait-online.service"});
  ASSERT_EQ(ct.Sh("cp /srv/t/units/* /run/systemd/system/ && systemctl daemon-reload && echo ok"),
            "ok");

  auto words = [&](const std::string& hostPath) {
    std::vector<std::string> out;
    std::string text = ReadFile(hostPath);
    for (size_t at = 0, nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1)
      out.push_back(text.substr(at, nul - at));
    return out;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(folders[i]);
    const Installed& c = cases[i];
    std::string data = H + "/" + std::to_string(i) + "/data " + folders[i];
    std::string unit = "twq" + std::to_string(i);
    auto clear = [&] {
      fs::remove(data + "/tarnwick.args");
      fs::remove(data + "/tarnwick-prev.args");
    };
    // The service: its sandbox lets it write only its data folder.
    auto r = ct.In({"systemctl", "start", unit + ".service"});
    ASSERT_EQ(r.exitCode, 0) << r.out << ct.In({"systemctl", "status", unit}).out;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !fs::exists(data + "/tarnwick.args") && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(words(data + "/tarnwick.args"),
              (std::vector<std::string>{c.bin, "serve", "--data", c.data}))
        << (fs::exists(data + "/tarnwick.args") ? "" : "no words within 30 s\n")
        << ct.In({"systemctl", "status", unit}).out;
    const std::vector<std::string> recover{"update", "--finish", "--recover", "--data", c.data};
    auto with = [](std::string exe, std::vector<std::string> rest) {
      rest.insert(rest.begin(), exe);
      return rest;
    };
    // The recovery: the previous executable; then, when it fails or is not
    // there, the installed one.
    for (const char* step : {"previous", "previous fails", "no previous"}) {
      SCOPED_TRACE(step);
      clear();
      std::string s = step;
      if (s == "previous fails") std::ofstream(data + "/fail-tarnwick-prev");
      if (s == "no previous") fs::remove(parentDir(data) + "/opt " + opts[i] + "/tarnwick-prev");
      r = ct.In({"systemctl", "start", unit + "-recovery.service"});
      EXPECT_EQ(r.exitCode, 0) << r.out << ct.In({"systemctl", "status", unit + "-recovery"}).out;
      if (s != "no previous") {
        EXPECT_EQ(words(data + "/tarnwick-prev.args"), with(c.prev, recover));
      }
      if (s == "previous") {
        EXPECT_FALSE(fs::exists(data + "/tarnwick.args"));
      } else {
        EXPECT_EQ(words(data + "/tarnwick.args"), with(c.bin, recover));
      }
    }
  }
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
