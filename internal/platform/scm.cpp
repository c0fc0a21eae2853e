#include "internal/platform/scm.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/spawn.h"
#include "internal/base/text.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

// A value for a unit file: '%' is the specifier character and is doubled.
// In a command's arguments '$' expands variables, so there it is doubled
// too; other settings (paths) take it as it is.
base::Result<std::string> unitValue(std::string_view v, bool command) {
  if (v.find_first_of("\n\r") != std::string_view::npos) {
    return base::Failf("service unit value {} holds a line break", base::Quote(v));
  }
  std::string out;
  for (char c : v) {
    if (c == '%' || (command && c == '$')) out += c;
    out += c;
  }
  return out;
}

// One word of a command line (command) or of a list of paths in systemd's
// quoting: always in double quotes, with backslash and double quote
// escaped, so that spaces and quotes reach the program intact.
base::Result<std::string> unitWord(std::string_view w, bool command) {
  auto v = unitValue(w, command);
  if (!v) return base::Fail(v.error());
  std::string out = "\"";
  for (char c : *v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Words as one unit value, each quoted by unitWord, joined by spaces. In a
// command line systemd expands variables in the arguments only, not in the
// executable's path.
base::Result<std::string> unitWords(const std::vector<std::string>& words, bool command) {
  std::string out;
  for (const auto& w : words) {
    auto q = unitWord(w, command && !out.empty());
    if (!q) return base::Fail(q.error());
    if (!out.empty()) out += ' ';
    out += *q;
  }
  return out;
}

int64_t wholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

base::Status writeAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open", tmp, errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("sync", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename", tmp, e));
  }
  return base::Ok();
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError("remove", path, errno));
  }
  return base::Ok();
}

// The properties of `systemctl show` that Query reads.
struct UnitState {
  std::string load, active, sub, mainPID, controlPID;
};

UnitState parseShow(std::string_view text) {
  UnitState u;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto take = [&](std::string_view key, std::string& out) {
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
        out = line.substr(key.size() + 1);
    };
    take("LoadState", u.load);
    take("ActiveState", u.active);
    take("SubState", u.sub);
    take("MainPID", u.mainPID);
    take("ControlPID", u.controlPID);
  }
  return u;
}

class SystemdSCM : public SCM {
 public:
  SystemdSCM(std::string dir, Runner run, StopWait wait, UnitMode mode)
      : dir_(std::move(dir)), run_(std::move(run)), wait_(std::move(wait)), mode_(mode) {}

  base::Status Create(const WinConfig& cfg) override { return write(cfg); }
  // A unit file is rewritten whole, so an update is a create over it.
  base::Status Update(const WinConfig& cfg) override { return write(cfg); }

  base::Status Delete() override {
    if (auto r = systemctl({"disable", kUnitName}); !r) return base::Fail(r.error());
    if (auto st = removeFile(dir_ + "/" + kUnitName); !st) return st;
    if (auto st = removeFile(dir_ + "/" + kRecoveryUnitName); !st) return st;
    if (auto r = systemctl({"daemon-reload"}); !r) return base::Fail(r.error());
    // Forgets a failed state kept in memory; a unit that never failed has
    // none, so the answer does not matter.
    (void)systemctl({"reset-failed", kUnitName});
    return base::Ok();
  }

  base::Result<ServiceQuery> Query() override {
    if (mode_ == UnitMode::kOffline) return ServiceQuery{};
    auto r =
        systemctl({"show", "--property=LoadState", "--property=ActiveState", "--property=SubState",
                   "--property=MainPID", "--property=ControlPID", kUnitName});
    if (!r) return base::Fail(r.error());
    UnitState u = parseShow(*r);
    ServiceQuery q;
    if (u.load.empty() || u.load == "not-found") return q;
    q.installed = true;
    q.running = !(u.active == "inactive" || u.active == "failed" || u.active.empty());
    if (u.active == "activating") {
      // A crashed service waiting for its restart delay is "activating" to
      // systemd but has no process: it is stopped until it starts again.
      // Starting with a live start-up process is start pending.
      bool noProcess = u.mainPID == "0" && (u.controlPID == "0" || u.controlPID.empty());
      if (u.sub == "auto-restart" || noProcess) q.running = false;
    }
    // Active without a main process: the main process has gone and systemd
    // is ending the rest of the unit.
    if (u.active == "deactivating" ||
        ((u.active == "active" || u.active == "reloading") && u.mainPID == "0"))
      q.stopping = true;
    return q;
  }

  base::Status Start() override {
    // An administrator's start begins a fresh count of failures, so that
    // earlier crashes do not hold it at the start limit.
    (void)systemctl({"reset-failed", kUnitName});
    // Not waiting for the start job: it may wait for the network first.
    if (auto r = systemctl({"start", "--no-block", kUnitName}); !r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Status Stop() override {
    if (auto r = systemctl({"stop", "--no-block", kUnitName}); !r) return base::Fail(r.error());
    return WaitStopped([this] { return Query(); }, wait_);
  }

  base::Status Kill() override {
    // Every process of the unit, not only the main one: a release that
    // ignores the stop request may have children that do too.
    if (auto r = systemctl({"kill", "--signal=SIGKILL", kUnitName}); !r) {
      // A unit with no process left has nothing to kill.
      auto q = Query();
      if (!q) return base::Fail(q.error());
      if (q->running) return base::Fail(r.error());
    }
    return WaitStopped([this] { return Query(); }, wait_);
  }

 private:
  base::Result<std::string> systemctl(std::vector<std::string> args) {
    if (mode_ == UnitMode::kOffline) {
      return base::Failf("systemctl {}: not asked while installing offline", args.front());
    }
    return run_("systemctl", args);
  }

  base::Status write(const WinConfig& cfg) {
    auto unit = ServiceUnit(cfg);
    if (!unit) return base::Fail(unit.error());
    auto rec = RecoveryUnit(cfg);
    if (!rec) return base::Fail(base::Errorf("recovery command: {}", rec.error()));
    if (auto st = mkdirs(dir_); !st) return st;
    if (auto st = writeAtomic(dir_ + "/" + kRecoveryUnitName, *rec); !st) {
      return base::Fail(base::Errorf("recovery command: {}", st.error()));
    }
    if (auto st = writeAtomic(dir_ + "/" + kUnitName, *unit); !st) return st;
    switch (mode_) {
      case UnitMode::kOffline:
        return enableLink();
      case UnitMode::kKeepDisabled:
        if (auto r = systemctl({"daemon-reload"}); !r) return base::Fail(r.error());
        return base::Ok();
      case UnitMode::kNormal:
        break;
    }
    if (auto r = systemctl({"daemon-reload"}); !r) return base::Fail(r.error());
    if (auto r = systemctl({"enable", kUnitName}); !r) return base::Fail(r.error());
    return base::Ok();
  }

  // What `systemctl enable` makes for WantedBy=multi-user.target, made by
  // hand in an image whose manager does not run: the manager reads it at
  // the next boot. The link is relative, so that it holds inside the image
  // and seen from outside it.
  base::Status enableLink() {
    std::string wants = dir_ + "/multi-user.target.wants";
    if (auto st = mkdirs(wants); !st) return st;
    std::string link = wants + "/" + kUnitName;
    std::string target = std::string("../") + kUnitName;
    std::string tmp = link + ".new";
    (void)::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0)
      return base::Fail(base::ErrnoError("symlink", tmp, errno));
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
      int e = errno;
      (void)::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("rename", tmp, e));
    }
    return base::Ok();
  }

  static base::Status mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i != path.size() && path[i] != '/') continue;
      std::string cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("mkdir", cur, errno));
      }
    }
    return base::Ok();
  }

  const std::string dir_;
  const Runner run_;
  const StopWait wait_;
  const UnitMode mode_;
};

}  // namespace

base::Status WaitStopped(const std::function<base::Result<ServiceQuery>()>& query,
                         const StopWait& wait) {
  auto deadline = wait.now() + wait.limit;
  for (;;) {
    auto q = query();
    if (!q) return base::Fail(q.error());
    if (!q->running) return base::Ok();
    if (wait.now() >= deadline) {
      return base::Failf("service {} did not stop within {}", kServiceName,
                         base::FormatDuration(wait.limit));
    }
    if (wait.sleep) {
      wait.sleep(wait.poll);
    } else {
      std::this_thread::sleep_for(wait.poll);
    }
  }
}

base::Result<std::string> ServiceUnit(const WinConfig& cfg) {
  // systemd refuses to run an executable whose path holds a quote, a
  // backslash or a control character, however it is quoted (its arguments
  // may hold anything).
  if (cfg.Exe.find_first_of("\"'\\\x7f") != std::string::npos ||
      std::any_of(cfg.Exe.begin(), cfg.Exe.end(), [](char c) { return c > 0 && c < ' '; })) {
    return base::Failf(
        "{} holds a quote, a backslash or a control character, and systemd runs no executable "
        "whose path does; install into a folder without them",
        base::Quote(cfg.Exe));
  }
  auto desc = unitValue(cfg.Description.empty() ? cfg.DisplayName : cfg.Description, false);
  if (!desc) return base::Fail(desc.error());
  std::vector<std::string> words{cfg.Exe};
  words.insert(words.end(), cfg.Args.begin(), cfg.Args.end());
  auto exec = unitWords(words, true);
  if (!exec) return base::Fail(exec.error());
  auto writable = unitWords(cfg.WritablePaths, false);
  if (!writable) return base::Fail(writable.error());
  // systemd has one restart delay and counts starts, not failures: the first
  // start and one start per restart fit in the burst; one more start within
  // the window fails the unit, which runs the recovery unit. The window is
  // short, so that only a server that cannot stay up at all (a crash loop)
  // reaches it; one that crashed after serving comes back at once, however
  // often. The recovery command starts the service again after a pause that
  // grows with each round, so a crash loop keeps coming back without
  // hammering.
  const int64_t delayMs =
      cfg.Restarts.empty()
          ? 5000
          : std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Restarts.front()).count();
  std::string out;
  out += "[Unit]\n";
  out += fmt::format("Description={}\n", *desc);
  if (cfg.DelayedAutoStart) {
    out += "Wants=network-online.target\nAfter=network-online.target\n";
  }
  out += fmt::format("StartLimitIntervalSec={}\n", wholeSeconds(cfg.ResetPeriod));
  out += fmt::format("StartLimitBurst={}\n", cfg.Restarts.size() + 1);
  if (!cfg.FailureCommand.empty()) out += fmt::format("OnFailure={}\n", kRecoveryUnitName);
  out += "\n[Service]\nType=simple\n";
  out += fmt::format("ExecStart={}\n", *exec);
  out += "Restart=on-failure\n";
  out += fmt::format("RestartSec={}ms\n", delayMs);
  // Above the server's own 30 s bound for a stop.
  out += "TimeoutStopSec=35\n";
  // The stop signal goes to the server alone: its drawing engine keeps
  // drawing the pages of the sends that may still end within the stop's
  // bound, and ends with the server (or with the SIGKILL at the time-out).
  out += "KillMode=mixed\n";
  // The server parses IPP, PDF, images, DNS, SNMP and JSON from the network:
  // it gets every protection that costs none of its features. It writes only
  // its data and install folders; it binds ports 443 and 80 and reaches
  // printers over the network, CUPS and Avahi (Unix sockets, netlink for the
  // interface list) and USB devices (so /dev stays as it is). The updater
  // hands off to a finisher that systemd starts outside this sandbox.
  out += "NoNewPrivileges=yes\n";
  out += "ProtectSystem=strict\n";
  if (!writable->empty()) out += fmt::format("ReadWritePaths={}\n", *writable);
  out += "PrivateTmp=yes\n";
  out += "ProtectHome=yes\n";
  out += "ProtectKernelTunables=yes\n";
  out += "ProtectKernelModules=yes\n";
  out += "ProtectKernelLogs=yes\n";
  out += "ProtectControlGroups=yes\n";
  out += "ProtectHostname=yes\n";
  out += "PrivateMounts=yes\n";
  out += "RestrictSUIDSGID=yes\n";
  out += "LockPersonality=yes\n";
  out += "RestrictRealtime=yes\n";
  out += "RestrictNamespaces=yes\n";
  out += "SystemCallArchitectures=native\n";
  out += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n";
  out += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

base::Result<std::string> RecoveryUnit(const WinConfig& cfg) {
  auto cmd = unitWords(cfg.FailureCommand, true);
  if (!cmd) return base::Fail(cmd.error());
  auto name = unitValue(cfg.DisplayName, false);
  if (!name) return base::Fail(name.error());
  std::string out;
  out += "[Unit]\n";
  out += fmt::format("Description={} recovery (finishes an update in flight, starts the service)\n",
                     *name);
  out += "\n[Service]\nType=oneshot\n";
  // The command waits for a running update to finish and pauses before it
  // starts the service again; neither has a fixed bound.
  out += "TimeoutStartSec=infinity\n";
  out += fmt::format("ExecStart={}\n", *cmd);
  return out;
}

std::string UnitDir() {
  if (const char* v = std::getenv("TARNWICK_UNITDIR"); v != nullptr && *v != '\0') return v;
  return "/etc/systemd/system";
}

std::unique_ptr<SCM> NewSystemdSCM(std::string unitDir, Runner run, StopWait wait, UnitMode mode) {
  return std::make_unique<SystemdSCM>(std::move(unitDir), std::move(run), std::move(wait), mode);
}

base::Result<std::string> ExecRunner(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  auto fail = [&](std::string cause, std::string_view output) {
    return base::Failf("{} {}: {}: {}", program, joined, cause, base::TrimSpace(output));
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(base::ErrnoText(errno), "");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A child that a stop of the service should end starts with no signal
  // blocked or ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, base::CleanSignals(attr));
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(base::ErrnoText(rc), "");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  if (WIFEXITED(status)) return fail(fmt::format("exit status {}", WEXITSTATUS(status)), out);
  return fail(fmt::format("signal: {}", WTERMSIG(status)), out);
}

bool IsAdmin() { return ::geteuid() == 0; }

}  // namespace tarnwick::platform
