// The update and verify-release commands, and update --finish, the update
// finisher as a process of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/tarnwick/logging.h"
#include "cmd/tarnwick/run.h"
#include "cmd/tarnwick/signals.h"
#include "internal/base/flag.h"
#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/platform/known.h"
#include "internal/platform/scm.h"
#include "internal/service/installer.h"
#include "internal/update/client.h"
#include "internal/update/finisher.h"
#include "internal/update/handoff.h"
#include "internal/update/health.h"
#include "internal/update/recovery.h"
#include "internal/update/verify.h"

namespace tarnwick::cmd {

namespace {

constexpr char kUpdateUsage[] = "usage: tarnwick update [--check] [--channel stable|beta]\n";
constexpr char kVerifyUsage[] =
    "usage: tarnwick verify-release --manifest FILE --sig FILE --artefact OS-ARCH --file FILE "
    "[--channel stable|beta] [--version X.Y.Z]\n";

// The result of the write is dropped, so a closed or full output does not change a command's exit
// code.
void say(base::io::Writer& w, std::string_view text) { (void)w.Write(text); }

}  // namespace

// Runs the finisher and turns its outcome into one message and an exit code, for both update and
// updateFinish. The error decides first; the RolledBack and Healthy flags then pick the wording of
// a failure.
int reportFinish(const base::Context& ctx, update::Finisher& f, base::io::Writer& out,
                 base::io::Writer& err) {
  auto [res, e] = f.Run(ctx);
  if (!e) {
    say(out, fmt::format("tarnwick updated from {} to {}\n", res.From, res.To));
    return 0;
  }
  // Having nothing to finish counts as success and prints nothing, so a finisher started without a
  // request exits with 0.
  if (base::Is(e, update::ErrNoRequest) || base::Is(e, update::ErrLeftToInstalled)) return 0;
  // A rollback that worked still gives 1: the service runs, but on res.From, and the caller must
  // see that the update did not take.
  if (res.RolledBack && res.Healthy) {
    say(err, fmt::format("tarnwick: {} did not come up healthy; {} was restored: {}\n", res.To,
                         res.From, res.Error));
    return 1;
  }
  if (res.RolledBack) {
    say(err, fmt::format("tarnwick: {} did not come up healthy and {} was not restored: {}\n",
                         res.To, res.From, res.Error));
    return 1;
  }
  say(err, fmt::format("tarnwick: update: {}\n", e.Text()));
  return 1;
}

// The recovery command's last step: the service comes back after a pause
// that grows with each round of crashes.
int recoverStart(const base::Context& ctx, const std::string& dataDir) {
  namespace log = base::log;
  std::string stateDir = platform::Join(dataDir, "update");
  auto [round, recErr] = update::NextRecoveryRound(stateDir, base::Now());
  // A round that could not be recorded is logged and no more; the start goes on with the pause
  // that came back.
  if (recErr) log::Warn("update: recovery: record the round", {{"err", recErr}});
  log::Info("update: recovery: starting the service again",
            {{"round", round.round}, {"pause", base::FormatDuration(round.pause)}});
  // The timeout serves as a sleep that a signal can cut short: Wait returns when the pause is over
  // or when ctx is cancelled.
  auto [pctx, cancel] = base::WithTimeout(ctx, round.pause);
  pctx.Wait();
  cancel();
  // pctx has ended in both cases, so the parent is asked. With a pause of 30 s and a signal after
  // 5 s, ctx has an error and the service is not started; after the full 30 s it has none.
  if (ctx.Err()) return 1;
  service::Config cfg;
  cfg.Bin = platform::BinPath();
  cfg.Data = dataDir;
  cfg.Logs = platform::LogDir();
  if (auto st = service::New(cfg)->Start(); !st) {
    log::Error("update: recovery: start the service", {{"err", st.error()}});
    return 1;
  }
  return 0;
}

// Finishes a pending update without a terminal: output and log go to updater.log if it can be
// opened, then the finisher runs, and with recover the service is started whatever the finisher
// returned.
int updateFinish(const base::Context& ctx, const std::string& dataDir, bool recover,
                 base::io::Writer& out, base::io::Writer& err) {
  if (!platform::IsAdmin()) {
    say(err, "tarnwick: update --finish needs administrator rights\n");
    return 1;
  }
  base::io::Writer* o = &out;
  base::io::Writer* e = &err;
  // Declared out here because o, e and the logger may point into it until the end of the function.
  std::optional<base::io::File> logFile;
  std::error_code ec;
  std::string logs = platform::LogDir();
  std::filesystem::create_directories(logs, ec);
  // Without the directory or the file, o and e stay the caller's writers and the finishing goes
  // ahead: a missing log must not stop a recovery.
  if (!ec) {
    (void)::chmod(logs.c_str(), 0750);
    auto f = base::io::File::Open(platform::Join(logs, "updater.log"),
                                  O_WRONLY | O_APPEND | O_CREAT, 0640);
    if (f) {
      logFile = std::move(*f);
      // The address is taken after the move, so it is that of the file held in logFile and not of
      // the short-lived f.
      o = e = &*logFile;
    }
  }
  setupLogging(*e);
  if (recover)
    base::log::Warn("update: recovery: the service failed; finishing any update in flight",
                    {{"version", std::string(base::kBuildVersion)}});
  update::Finisher f = update::NewFinisher(dataDir, std::string(base::kBuildVersion));
  int code = reportFinish(ctx, f, *o, *e);
  // Whatever the finisher found, the service is started again: a print
  // server must come back after crashes. The start then gives the status:
  // the recovery unit falls back to the installed executable's own recovery
  // on a failure, and after a rollback that restored the previous version
  // (which reportFinish counts as one) that would only pause and start the
  // service a second time.
  if (recover) code = recoverStart(ctx, dataDir);
  // The logger may still write to logFile, so it is taken away before the file is closed.
  base::log::SetDefault(nullptr);
  if (logFile) (void)logFile->Close();
  return code;
}

// Exit codes: 2 for wrong usage, 1 for a failure, 0 otherwise. An install fetches the signed
// manifest, picks the artefact, downloads it, writes a request and then runs the finisher on that
// request in this same process.
int update(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err) {
  base::FlagSet fs("update", err);
  bool* check = fs.Bool("check", false, "only check for a newer release");
  std::string* channel = fs.String("channel", "stable", "release channel: stable or beta");
  bool* finish =
      fs.Bool("finish", false, "internal: finish an update request (run by the updater service)");
  bool* recover = fs.Bool("recover", false,
                          "internal: with --finish, start the service again afterwards (run by "
                          "the service's recovery unit)");
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  std::string* baseURL =
      fs.String("update-url", update::kDefaultBaseURL, "Tarnwick release manifests (signed)");
  // The channel is checked for --finish too; its default, stable, passes, so that call can leave
  // it out.
  if (!fs.Parse(args) || !fs.Args().empty() || !update::validChannel(*channel)) {
    say(err, kUpdateUsage);
    return 2;
  }
  SignalContext sig;
  if (*recover && !*finish) {
    say(err, kUpdateUsage);
    return 2;
  }
  if (*finish) return updateFinish(sig.ctx(), *data, *recover, out, err);

  update::Client client;
  client.BaseURL = *baseURL;
  const std::string current(base::kBuildVersion);
  const std::string platformKey(base::kPlatform);

  if (*check) {
    auto s = client.Fetch(sig.ctx(), *channel);
    if (!s) {
      say(err, fmt::format("tarnwick: update check: {}\n", s.error().Text()));
      return 1;
    }
    say(out, fmt::format("tarnwick {} (channel {})\n", current, *channel));
    // With --check a refusal is an answer and not a failure: "up to date" and "cannot be installed
    // here" both exit with 0, while a failed fetch exits with 1. An install exits with 1 for the
    // second case.
    auto o = update::Evaluate(current, platformKey, *channel, s->Manifest);
    if (!o) {
      if (base::Is(o.error(), update::ErrNotNewer)) {
        say(out, "up to date\n");
      } else {
        say(out, fmt::format("release {} cannot be installed here: {}\n", s->Manifest.Version,
                             o.error().Text()));
      }
      return 0;
    }
    std::string line = "update available: " + o->Version.String();
    if (!o->NotesURL.empty()) line += " (" + o->NotesURL + ")";
    say(out, line + "\n");
    return 0;
  }

  // Asked after --check, which any user may run, and before anything is downloaded or written.
  if (!platform::IsAdmin()) {
    say(err,
        "tarnwick: update needs administrator rights (sudo on Linux and macOS, an elevated prompt "
        "on Windows)\n");
    return 1;
  }
  ::signal(SIGHUP, SIG_IGN);
  auto fail = [&](const base::Error& e) {
    say(err, fmt::format("tarnwick: update: {}\n", e.Text()));
    return 1;
  };
  auto s = client.Fetch(sig.ctx(), *channel);
  if (!s) return fail(s.error());
  auto o = update::Evaluate(current, platformKey, *channel, s->Manifest);
  if (!o) {
    if (base::Is(o.error(), update::ErrNotNewer)) {
      say(out, fmt::format("tarnwick {} is up to date\n", current));
      return 0;
    }
    return fail(o.error());
  }
  update::Finisher f = update::NewFinisher(*data, current);
  // The request written below goes into this directory, so f must point there before it runs.
  f.UpdateDir = platform::Join(f.StateDir, "cli");
  std::error_code ec;
  std::filesystem::create_directories(f.UpdateDir, ec);
  // create_directories leaves the mode of an existing directory alone, hence the chmod in both
  // cases. If ec is set the chmod was skipped, and the error comes from ec instead of errno.
  if (ec || ::chmod(f.UpdateDir.c_str(), 0700) != 0)
    return fail(base::ErrnoError("mkdir", f.UpdateDir, ec ? ec.value() : errno));
  // The request carries this bare name and the download uses the full path: version 2.3.0 gives
  // tarnwick-2.3.0 in the cli directory.
  std::string name = "tarnwick-" + o->Version.String();
  std::string download = platform::Join(f.UpdateDir, name);
  // Removes the download on every return from here on, a partial one after a failed download
  // included. On the last return it runs after reportFinish is done with the file.
  struct Remove {
    std::string path;
    ~Remove() { (void)::unlink(path.c_str()); }
  } removeDownload{download};
  say(out, fmt::format("downloading tarnwick {} ({} bytes)\u2026\n", o->Version.String(),
                       o->Artefact.Size));
  if (auto st = client.Download(sig.ctx(), o->Artefact, download); !st) return fail(st.error());
  update::Request req;
  // The manifest goes in as the bytes that were fetched, beside their signature, since a signature
  // holds for exact bytes and not for the parsed form.
  req.Manifest = s->Body;
  req.Sig = s->Sig;
  req.Channel = *channel;
  req.File = name;
  req.Health = update::kDefaultHealthAddr;
  // Written after the download has succeeded, so a request does not name a file that is
  // incomplete.
  if (auto st = update::WriteRequest(f.UpdateDir, req); !st) return fail(st.error());
  say(out,
      "installing; the service restarts (print jobs in progress are retried). Once the binary is "
      "swapped, Ctrl-C no longer interrupts: the health check (up to 60 s) and, if needed, the "
      "rollback always finish\u2026\n");
  return reportFinish(sig.ctx(), f, out, err);
}

// Checks a release already downloaded by hand, from local files and without the network or
// administrator rights.
int verifyRelease(const std::vector<std::string>& args, base::io::Writer& out,
                  base::io::Writer& err) {
  // Swallows the flag parser's own messages; a wrong call prints the usage line alone.
  base::io::Discard quiet;
  base::FlagSet fs("verify-release", quiet);
  std::string* manifest = fs.String("manifest", "", "the downloaded <channel>.json");
  std::string* sig = fs.String("sig", "", "the downloaded <channel>.json.sig");
  std::string* artefact =
      fs.String("artefact", "", "the manifest's artefact key, e.g. linux-amd64");
  std::string* file = fs.String("file", "", "the downloaded binary");
  std::string* channel = fs.String("channel", "stable", "release channel: stable or beta");
  std::string* version = fs.String("version", "", "the version that must be signed (default: any)");
  // An empty string means that a required flag was not given. The version may stay empty, which
  // accepts any signed version.
  if (!fs.Parse(args) || !fs.Args().empty() || manifest->empty() || sig->empty() ||
      artefact->empty() || file->empty() || !update::validChannel(*channel)) {
    say(err, kVerifyUsage);
    return 2;
  }
  auto failed = [&](const base::Error& e) {
    say(err, fmt::format("tarnwick: verify-release: {}; do not install this download\n", e.Text()));
    return 1;
  };
  // Both reads have a size limit because nothing about these files has been verified yet.
  auto body = update::ReadFileLimit(*manifest, update::kManifestLimit);
  if (!body) return failed(body.error());
  auto sigBytes = update::ReadFileLimit(*sig, update::kSigLimit);
  if (!sigBytes) return failed(sigBytes.error());
  auto m = update::VerifyRelease(*body, *sigBytes, update::TrustedKeys(), *file, *channel,
                                 *artefact, *version);
  if (!m) return failed(m.error());
  // Version and channel are printed from the verified manifest, so without --version the user
  // still learns which release this is.
  say(out, fmt::format("verified: tarnwick {} (channel {}, {}), signed by a Tarnwick release key\n",
                       m->Version, m->Channel, *artefact));
  return 0;
}

}  // namespace tarnwick::cmd
