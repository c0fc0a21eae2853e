// Two network namespaces joined by a veth pair, for discovery tests and the
// scan benchmark: this process's own private namespace is the server's side
// (10.77.0.1/24 on "tws"), and a child namespace made here is the peer side
// ("twp", with the addresses the test asks for), where the test's peers
// run. Every process on the peer side is started by the peer's shell, which
// stops them by their pids when it is asked to end. For tests only; this
// process must already be in a private network namespace.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/testutil.h"

namespace tarnwick::discovery::testnet {

inline constexpr const char* kServerAddr = "10.77.0.1";

// The bus and avahi-daemon configuration of one side.
// publishAddresses off: only the static host names of the hosts file get
// address records (a static name for an interface's own address would
// collide with the record avahi makes for it).
inline void writeDNSSDConfig(const std::string& dir, const std::string& hostName,
                             const std::string& interfaces, bool publishAddresses = true) {
  std::filesystem::create_directories(dir);
  testutil::WriteBusConfig(dir + "/bus.conf", dir + "/bus");
  std::ofstream a(dir + "/avahi.conf");
  a << "[server]\nhost-name=" << hostName << "\nallow-interfaces=" << interfaces
    << "\nuse-ipv6=no\nratelimit-burst=1000\n[publish]\npublish-workstation=no\npublish-hinfo=no\n"
    << "publish-addresses=" << (publishAddresses ? "yes" : "no")
    << "\n"
       "[wide-area]\nenable-wide-area=no\n";
}

inline bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool sh(const std::string& cmd) {
  auto r = testutil::RunProcess({"sh", "-c", cmd});
  if (r.exitCode != 0) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.out.c_str());
  return r.exitCode == 0;
}

// The server side's own D-Bus system bus and avahi-daemon (on lo and tws),
// in this process's mount namespace. Sets DBUS_SYSTEM_BUS_ADDRESS.
class ServerDNSSD {
 public:
  explicit ServerDNSSD(const std::string& dir) {
    writeDNSSDConfig(dir, "twserver", "lo,tws");
    std::filesystem::create_directories("/run/avahi-daemon");
    if (mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr) != 0) return;
    mounted_ = true;
    bus_ = testutil::Process(
        {"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"},
        dir + "/dbus.log");
    if (!waitForFile(dir + "/bus", std::chrono::seconds(10))) return;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
    avahi_ = testutil::Process({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                "-f", dir + "/avahi.conf"},
                               dir + "/avahi.log");
    ok_ = waitForFile("/run/avahi-daemon/socket", std::chrono::seconds(10));
  }
  ~ServerDNSSD() {
    avahi_.Stop();
    bus_.Stop();
    if (mounted_) umount2("/run/avahi-daemon", MNT_DETACH);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool mounted_ = false;
  testutil::Process bus_;
  testutil::Process avahi_;
};

// The peer namespace. commands are shell lines, each started in the
// background on the peer side once its addresses are up (and, with
// withDNSSD, its bus and avahi-daemon, which publishes the service files
// of dir/services and the host names of dir/hosts).
class Peer {
 public:
  // setup: shell lines run in the foreground before the daemons start.
  Peer(const std::string& dir, const std::vector<std::string>& addrs,
       const std::vector<std::string>& commands, bool withDNSSD,
       const std::vector<std::string>& setup = {}) {
    std::filesystem::create_directories(dir + "/services");
    if (!std::filesystem::exists(dir + "/hosts")) std::ofstream(dir + "/hosts") << "";
    writeDNSSDConfig(dir, "twpeer", "twp", false);
    std::ofstream s(dir + "/peer.sh");
    s << "pids=''\n"
         "stop() { for p in $pids; do kill $p 2>/dev/null; done; wait; exit 0; }\n"
         "trap stop TERM INT\n"
         "while ! ip link show twp >/dev/null 2>&1; do sleep 0.02; done\n"
         "ip link set lo up\n";
    for (const auto& a : addrs) s << "ip addr add " << a << "/24 dev twp\n";
    s << "ip link set twp up\n";
    for (const auto& l : setup) s << l << "\n";
    if (withDNSSD) {
      s << "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon\n"
        << "mount --bind " << dir << "/services /etc/avahi/services\n"
        << "mount --bind " << dir << "/hosts /etc/avahi/hosts\n"
        << "dbus-daemon --config-file=" << dir << "/bus.conf --nofork --nopidfile >" << dir
        << "/dbus.log 2>&1 & pids=\"$pids $!\"\n"
        << "while [ ! -S " << dir << "/bus ]; do sleep 0.02; done\n"
        << "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" << dir << "/bus\n"
        << "avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " << dir << "/avahi.conf >"
        << dir << "/avahi.log 2>&1 & pids=\"$pids $!\"\n"
        << "while [ ! -S /run/avahi-daemon/socket ]; do sleep 0.02; done\n";
    }
    int i = 0;
    for (const auto& c : commands)
      s << "( exec " << c << " ) >" << dir << "/cmd" << i++ << ".log 2>&1 & pids=\"$pids $!\"\n";
    s << "touch " << dir
      << "/ready\n"
         "while :; do sleep 1 & wait $!; done\n";
    s.close();
    proc_ = testutil::Process({"unshare", "--net", "--mount", "bash", dir + "/peer.sh"},
                              dir + "/peer.log");
    if (proc_.pid() <= 0) return;
    // unshare moves itself into the new namespace and then runs the shell
    // in its place, so the pid names the peer's namespace.
    std::string pid = std::to_string(proc_.pid());
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/ns/net", ec);
    bool ok = false;
    for (int tries = 0; tries < 250 && !ok; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Only once the child is in its own namespace may the link go there.
      auto theirs = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec);
      if (ec || theirs == self) continue;
      ok =
          testutil::RunProcess({"sh", "-c", "ip link add tws type veth peer name twp netns " + pid})
              .exitCode == 0;
    }
    if (!ok) return;
    if (!sh(std::string("ip addr add ") + kServerAddr + "/24 dev tws && ip link set tws up"))
      return;
    ok_ = waitForFile(dir + "/ready", std::chrono::seconds(20));
  }
  ~Peer() {
    proc_.Stop();
    (void)testutil::RunProcess({"ip", "link", "del", "tws"});
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  testutil::Process proc_;
};

}  // namespace tarnwick::discovery::testnet
