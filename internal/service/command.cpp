/*
 * Turns the words of a console command into one call on a service Manager and an exit code.
 * ServiceCmd first checks the subcommand and its flags, then finds the running executable and, for
 * a release install, obtains a verified copy function; only then does it build the Config and the
 * manager. Status is answered before the check for administrator rights, and the other subcommands
 * come after it. The system is reached through CommandDeps, so a caller can replace those parts.
 */
#include "internal/service/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/flag.h"
#include "internal/platform/known.h"
#include "internal/platform/scm.h"

namespace tarnwick::service {

namespace {

int usage(base::io::Writer& err) {
  (void)err.Write(std::string(kServiceUsage) + "\n");
  return 2;
}

// readlink returns a length and adds no terminating zero, so the buffer is cut to that length.
base::Result<std::string> selfExe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::ErrnoError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

// releaseCopy is left empty here, so an install with release flags is refused unless the caller
// sets it.
CommandDeps CommandDeps::Default(std::function<std::string()> lanIP) {
  CommandDeps d;
  d.newManager = [](Config c) { return New(std::move(c)); };
  d.isAdmin = platform::IsAdmin;
  d.executable = selfExe;
  d.lanIP = std::move(lanIP);
  d.bin = platform::BinPath();
  d.data = platform::DataDir();
  d.logs = platform::LogDir();
  return d;
}

int ServiceCmd(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err,
               const CommandDeps& deps) {
  if (args.empty()) return usage(err);
  const std::string& sub = args[0];
  // Names are checked before anything else, which lets the last else further down mean uninstall.
  if (sub != "install" && sub != "uninstall" && sub != "status" && sub != "start" &&
      sub != "stop") {
    return usage(err);
  }
  base::FlagSet fs("service " + sub, err);
  // A pointer stays null unless its subcommand registers the flag, so code shared by the
  // subcommands must test it before reading.
  int64_t* publicPort = nullptr;
  bool *keepDisabled = nullptr, *offline = nullptr, *purge = nullptr;
  std::string *manifest = nullptr, *sig = nullptr, *artefact = nullptr, *channel = nullptr,
              *version = nullptr;
  if (sub == "install") {
    publicPort = fs.Int("public-port", 8443,
                        "public TLS port; the firewall is the administrator's: open this port, "
                        "8631/tcp and 5353/udp there");
    keepDisabled = fs.Bool("keep-disabled", false,
                           "Linux: refresh the binary and units but leave a disabled "
                           "tarnwick.service disabled and stopped (package upgrades)");
    offline = fs.Bool("offline", false,
                      "Linux image builds (a chroot without a running systemd): write and enable "
                      "the units without systemctl; the service starts at the next boot");
    manifest =
        fs.String("manifest", "", "the signed <channel>.json this binary was downloaded with");
    sig = fs.String("sig", "", "its .sig");
    artefact = fs.String("artefact", "", "this binary's artefact key, e.g. linux-amd64");
    channel = fs.String("channel", "stable", "the release channel: stable or beta");
    version = fs.String("version", "", "the version that must be signed (default: any)");
  } else if (sub == "uninstall") {
    purge = fs.Bool("purge", false, "also delete the data (devices, database)");
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Flag values may be read only after this parse. Leftover positional arguments count as a usage
  // error.
  if (!fs.Parse(rest) || !fs.Args().empty()) return usage(err);

  bool release = false;
  if (sub == "install") {
    // Any one of the three flags asks for a release install, and then all three are required:
    // --manifest alone ends with exit code 2 instead of falling back to an unverified install.
    if (!manifest->empty() || !sig->empty() || !artefact->empty()) {
      if (manifest->empty() || sig->empty() || artefact->empty() ||
          (*channel != "stable" && *channel != "beta")) {
        (void)err.Write(
            "tarnwick: service install: --manifest, --sig and --artefact go together (and "
            "--channel is stable or beta)\n");
        return usage(err);
      }
      release = true;
    }
  }

  std::string exe;
  // Only install needs the path of its own binary; the other subcommands go on with an empty exe
  // when it cannot be found.
  if (auto e = deps.executable(); e && !e->empty()) {
    exe = *e;
  } else if (sub == "install") {
    std::string cause = e ? "empty path" : e.error().Text();
    (void)err.Write(
        fmt::format("tarnwick: service install: cannot locate its own binary ({})\n", cause));
    return 1;
  }

  CopyFunc verifiedCopy;
  // Verification comes before the manager exists, so a failure returns 1 with nothing installed.
  // Without release flags verifiedCopy stays empty.
  if (release) {
    base::Result<CopyFunc> copy =
        deps.releaseCopy
            ? deps.releaseCopy(exe, *manifest, *sig, *channel, *artefact, *version)
            : base::Result<CopyFunc>(base::Fail(base::NewError(
                  "installing from a verified release is not built into this executable")));
    if (!copy) {
      (void)err.Write(fmt::format("tarnwick: service install: {}; not installing this binary\n",
                                  copy.error().Text()));
      return 1;
    }
    verifiedCopy = std::move(*copy);
  }

  Config cfg;
  cfg.Exe = exe;
  cfg.Bin = deps.bin;
  cfg.Data = deps.data;
  cfg.Logs = deps.logs;
  // Subcommands other than install have no port flag and get 8443, the same number as the flag's
  // default; change both together.
  cfg.PublicPort = publicPort != nullptr ? *publicPort : 8443;
  cfg.CopyBinary = verifiedCopy;
  const bool keep = keepDisabled != nullptr && *keepDisabled;
  const bool image = offline != nullptr && *offline;
  cfg.KeepDisabled = keep;
  cfg.Offline = image;
  auto m = deps.newManager(std::move(cfg));

  // Status needs no administrator rights, so it returns before that check. A failed query gives 1,
  // and any state other than running gives 3.
  if (sub == "status") {
    auto s = m->Status();
    if (!s) {
      (void)err.Write(fmt::format("tarnwick: {}\n", s.error().Text()));
      return 1;
    }
    (void)out.Write(String(*s) + "\n");
    return *s == State::kRunning ? 0 : 3;
  }

  if (!deps.isAdmin()) {
    (void)err.Write(fmt::format(
        "tarnwick: service {} needs administrator rights (sudo on Linux and macOS, an elevated "
        "prompt on Windows)\n",
        sub));
    return 1;
  }

  base::Status st;
  if (sub == "install") {
    st = m->Install();
  } else if (sub == "start") {
    st = m->Start();
  } else if (sub == "stop") {
    st = m->Stop();
  } else {
    // Only uninstall reaches this branch, and it has registered purge, so the pointer is set.
    st = m->Uninstall(*purge);
  }
  if (!st) {
    (void)err.Write(fmt::format("tarnwick: service {}: {}\n", sub, st.error().Text()));
    return 1;
  }
  // Offline is tested first, so its message wins when --keep-disabled is given too.
  if (sub == "install" && image) {
    (void)out.Write("Tarnwick service installed; it starts at the next boot\n");
  } else if (sub == "install" && keep) {
    (void)out.Write("Tarnwick service refreshed; enabling and starting it are left as they were\n");
  } else if (sub == "install") {
    // An unset lanIP function and an empty answer both lead to localhost. The address printed uses
    // the admin port, not the one from --public-port.
    std::string host = deps.lanIP ? deps.lanIP() : "";
    if (host.empty()) host = "localhost";
    (void)out.Write(fmt::format("Tarnwick service installed. Open http://{}:{} to finish setup\n",
                                host, kAdminPort));
  }
  return 0;
}

}  // namespace tarnwick::service
