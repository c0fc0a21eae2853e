/*
 * Installs one pending update under a lock and records its outcome. The run first settles a state
 * record left by an earlier run, then checks the request, its signature, its age and the installed
 * executable before it copies the release beside that executable. The state record is written
 * before the swap, so a later run can tell from the executable's hash whether the swap took place.
 * After the swap, confirm waits for the new version's health answer or rolls back. Refusals and
 * confirmed outcomes both end in done, which writes the result and then removes the working files.
 */
#include "internal/update/finisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/platform/known.h"
#include "internal/platform/scm.h"
#include "internal/platform/trust.h"
#include "internal/service/installer.h"
#include "internal/update/leftovers.h"

namespace tarnwick::update {

namespace log = base::log;
using json = nlohmann::ordered_json;

namespace {

// How far a request's time may lie before the start of the run or after the moment of the check.
constexpr base::Duration kRequestSkew = std::chrono::minutes(10);

std::string join(const std::string& dir, std::string_view name) {
  return platform::Join(dir, name);
}

// Keeps the closing slash, so a file name can be appended directly: "/usr/bin/x" gives
// "/usr/bin/". A path without a slash gives an empty string.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

// Works on the text alone and resolves no links. A closing slash survives, so "a/b" and "a/b/"
// stay different and callers must compare like with like.
std::string cleanPath(const std::string& p) {
  return std::filesystem::path(p).lexically_normal().string();
}

// Uses lstat, so a link whose target is gone still counts as existing. A path that can't be
// examined counts as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The name is joined to the update folder, so one such as "../x" must not pass: it would lead out
// of that folder.
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

std::string EncodeState(const State& s) {
  json j;
  j["RequestID"] = s.RequestID;
  j["RequestDir"] = s.RequestDir;
  j["From"] = s.From;
  j["To"] = s.To;
  j["SHA256"] = s.SHA256;
  j["Health"] = s.Health;
  j["Started"] = formatTimeNano(s.Started, true);
  return finishJSON(j.dump(2));
}

// Accepts a record with missing fields as long as SHA256 and To are there. Text that is not JSON
// fails with the parser's message.
base::Result<State> DecodeState(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
  if (!j.is_object()) return base::Fail(base::NewError("incomplete"));
  State s;
  // Keys match without regard to case, and the last matching string wins. A value of another type
  // is passed over and leaves the field as it was.
  auto get = [&](const char* key, std::string& out) {
    for (auto it = j.begin(); it != j.end(); ++it)
      if (base::EqualFold(it.key(), key) && it->is_string()) out = it->get<std::string>();
  };
  get("RequestID", s.RequestID);
  get("RequestDir", s.RequestDir);
  get("From", s.From);
  get("To", s.To);
  get("SHA256", s.SHA256);
  get("Health", s.Health);
  std::string started;
  get("Started", started);
  // A missing or malformed time leaves Started at its default and does not make the record
  // unreadable.
  if (auto t = base::ParseRFC3339(started)) s.Started = *t;
  // Recovery can't do without these two: SHA256 tells whether the swap took place, and To is the
  // version the health check must report.
  if (s.SHA256.empty() || s.To.empty()) return base::Fail(base::NewError("incomplete"));
  return s;
}

namespace {

base::Result<State> readStateFile(const std::string& path) {
  TW_ASSIGN_OR_RETURN(base::io::File f, openRegular(path));
  // Reading one byte past the limit tells a file of exactly 262144 bytes, which is accepted, from
  // a longer one, which is refused rather than parsed cut off.
  base::io::LimitedReader lr(f, 262144 + 1);
  TW_ASSIGN_OR_RETURN(std::string data, base::io::ReadAll(lr));
  if (data.size() > 262144) return base::Fail(base::NewError("incomplete"));
  return DecodeState(data);
}

}  // namespace

// Takes no lock and, unlike readState, leaves an unreadable record where it is.
bool UpdatingTo(const std::string& stateDir, std::string_view version) {
  auto record = readStateFile(join(stateDir, kStateFile));
  return record && record->To == version;
}

std::string selfPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  // The executable was renamed away or replaced: its old path names
  // another file now, so there is no path to give.
  if (p.ends_with(" (deleted)")) return "";
  return p;
}

// False when either path can't be resolved. Resolved paths that differ are compared by device and
// inode, so two hard links to one file count as the same.
bool sameExecutable(const std::string& a, const std::string& b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (::realpath(a.c_str(), ra) == nullptr || ::realpath(b.c_str(), rb) == nullptr) return false;
  if (std::string(ra) == std::string(rb)) return true;
  struct stat sa {
  }, sb{};
  if (::stat(ra, &sa) != 0 || ::stat(rb, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string PackageManager(const std::string& bin) {
  // dpkg and rpm answer with success only for a path one of their packages
  // installed.
  struct Tool {
    const char* name;
    const char* program;
    std::vector<std::string> args;
  };
  const Tool tools[] = {{"dpkg", "/usr/bin/dpkg-query", {"-S", bin}},
                        {"rpm", "/usr/bin/rpm", {"-qf", bin}}};
  for (const Tool& t : tools) {
    // A tool that is not installed is skipped, so a machine with neither gives an empty answer.
    if (::access(t.program, X_OK) != 0) continue;
    if (platform::ExecRunner(t.program, t.args)) return t.name;
  }
  return "";
}

std::string PackageCommand(const std::string& manager) {
  if (manager == "dpkg")
    return "sudo apt-get update && sudo apt-get install --only-upgrade tarnwick";
  if (manager == "rpm") return "sudo dnf upgrade tarnwick";
  return "";
}

base::Time Finisher::now() const { return Now ? Now() : base::Now(); }

std::string Finisher::statePath() const { return join(StateDir, kStateFile); }
std::string Finisher::keptCopy() const { return join(StateDir, "finisher"); }

void Finisher::clearState() { (void)::unlink(statePath().c_str()); }

// Empty both without a record and with an unreadable one. The unreadable one is moved away first,
// so that the next run does not meet it again.
std::optional<State> Finisher::readState() {
  std::string path = statePath();
  if (!exists(path)) return std::nullopt;
  auto record = readStateFile(path);
  if (record) return *record;
  // Cut to whole seconds for the UTC stamp in the new name, for example
  // state.json.bad-20250102T030405.
  auto t = std::chrono::floor<std::chrono::seconds>(now());
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  std::string aside = path + ".bad-" + stamp;
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    (void)::chmod(aside.c_str(), 0600);
  } else {
    (void)::unlink(path.c_str());
  }
  log::Warn("update: unreadable state moved aside", {{"file", aside}, {"err", record.error()}});
  return std::nullopt;
}

// Tries the lock before looking at the deadline or the context, so a free lock is taken even when
// no time is left. An error from the attempt itself ends the wait at once.
base::Result<Lock> Finisher::waitLock(const base::Context& ctx) {
  base::Duration wait = LockWait > base::Duration::zero() ? LockWait : std::chrono::minutes(10);
  auto deadline = std::chrono::system_clock::now() + wait;
  std::string path = join(StateDir, kLockFile);
  for (;;) {
    TW_ASSIGN_OR_RETURN(Lock l, tryLock(path, true));
    if (l.got) return l;
    if (std::chrono::system_clock::now() > deadline) return base::Fail(ErrAnotherUpdate);
    // The short timeout serves as a pause that ends early when ctx does; ctx.Err() afterwards
    // tells the two apart.
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(500));
    c.Wait();
    cancel();
    if (ctx.Err()) return base::Fail(ctx.Err());
  }
}

bool Finisher::selfIsInstalled() {
  // With a recorded device and inode, Self's path is not compared: after another finisher's swap
  // it may name a different file from the one running.
  if (SelfFile.first != 0 || SelfFile.second != 0) {
    struct stat st {};
    if (::stat(Bin.c_str(), &st) == 0 && st.st_dev == SelfFile.first &&
        st.st_ino == SelfFile.second)
      return true;
  } else if (sameExecutable(Self, Bin)) {
    return true;
  }
  // Otherwise a copy in the helper folder is accepted when its bytes equal the installed
  // executable's. If either file can't be hashed the answer is no.
  if (HelperDir.empty()) return false;
  std::string selfDir = dirOf(Self);
  if (cleanPath(selfDir) != cleanPath(HelperDir + "/")) return false;
  auto a = fileSHA256(Self);
  auto b = fileSHA256(Bin);
  return a && b && *a == *b;
}

// The result is written first. Should the run stop before the request is removed, a later run
// finds the same RequestID in the result and drops the request instead of installing it again.
void Finisher::done(const std::string& requestDir, Result& r) {
  r.At = std::chrono::time_point_cast<base::Duration>(now());
  // A failed write is logged and the cleanup still goes on, so the request does not stay pending.
  if (auto st = writeJSON(join(StateDir, kResultFile), EncodeResult(r), 0644); !st)
    log::Error("update: write result", {{"err", st.error()}});
  (void)::unlink(keptCopy().c_str());
  clearState();
  // The outcome is written: the release it came in is no longer needed,
  // installed or refused (the previous executable stays beside Bin).
  if (std::string release = RequestedRelease(requestDir, r.RequestID); !release.empty())
    (void)::unlink(join(requestDir, release).c_str());
  if (auto st = removeRequest(requestDir, r.RequestID); !st)
    log::Error("update: remove request", {{"err", st.error()}});
}

// Ends a run that has not swapped anything. Besides writing the refusal, done removes the request
// and the state record. It fills in r.At, so the returned copy matches what was written.
std::pair<Result, base::Error> Finisher::fail(base::Error err, Result r) {
  r.Error = err.Text();
  r.OK = r.RolledBack = r.Healthy = false;
  log::Error("update: refused", {{"err", err}});
  done(UpdateDir, r);
  return {r, err};
}

// Succeeds when the probe reports exactly the wanted version; an answer from another version
// counts as not yet healthy and is asked again.
base::Status Finisher::waitHealthy(const base::Context& ctx, std::string addr,
                                   const std::string& want, base::Duration limit) {
  if (addr.empty()) addr = kDefaultHealthAddr;
  if (limit <= base::Duration::zero()) limit = std::chrono::seconds(60);
  base::Duration poll = HealthPoll > base::Duration::zero() ? HealthPoll : std::chrono::seconds(1);
  // One deadline covers the probes and the pauses between them.
  auto [wctx, cancel] = base::WithTimeout(ctx, limit);
  base::Error last = base::NewError("no answer yet");
  for (;;) {
    auto got = Health(wctx, addr);
    if (got && *got == want) {
      cancel();
      return base::Ok();
    }
    // Checked before last is replaced, so the final message keeps the last real answer and not the
    // error of a probe cut off by the deadline.
    if (wctx.Err()) break;
    last = got ? base::NewError(fmt::format("/healthz reports version {}, want {}", *got, want))
               : got.error();
    auto [pctx, pcancel] = base::WithTimeout(wctx, poll);
    pctx.Wait();
    pcancel();
    if (wctx.Err()) break;
  }
  cancel();
  return base::Failf("not healthy within {}: {}", base::FormatDuration(limit), last);
}

// Takes a swapped executable to its outcome. A fresh swap restarts the service first; a resumed
// one does not, and has a longer default wait, 120 seconds instead of 60.
std::pair<Result, base::Error> Finisher::confirm(const State& s, bool fresh) {
  // Once swapped, the health wait and any rollback run to their end.
  base::Context ctx = base::Context::Background();
  Result r;
  r.RequestID = s.RequestID;
  r.From = s.From;
  r.To = s.To;
  // A record may lack RequestDir, since DecodeState does not insist on it.
  std::string reqDir = s.RequestDir.empty() ? UpdateDir : s.RequestDir;
  base::Duration limit;
  if (fresh) {
    // A failed restart is not yet a verdict: the health wait that follows decides, and leads to
    // the rollback if the new version stays silent.
    if (auto st = Sys->Restart(); !st) log::Error("update: restart", {{"err", st.error()}});
    limit = HealthWait > base::Duration::zero() ? HealthWait : std::chrono::seconds(60);
  } else {
    limit = ResumeWait > base::Duration::zero() ? ResumeWait : std::chrono::seconds(120);
  }
  auto healthy = waitHealthy(ctx, s.Health, s.To, limit);
  if (healthy) {
    r.OK = true;
    log::Info("update: new version healthy", {{"version", s.To}});
    Sys->Cleanup();
    done(reqDir, r);
    return {r, base::Error()};
  }
  log::Error("update: new version unhealthy, rolling back",
             {{"version", s.To}, {"err", healthy.error()}});
  // Set as soon as a rollback is tried, so it is also true when the restore fails. Healthy tells
  // whether the previous version came back.
  r.RolledBack = true;
  // What result.json says is what happened: "restored" only once the
  // previous version answers its health check again.
  if (auto st = Sys->Restore(); !st) {
    log::Error("update: restore failed", {{"err", st.error()}});
    // Not left stopped: whatever is installed gets its chance again, and the
    // service manager's restarts and recovery go on from there.
    if (auto rs = Sys->Restart(); !rs)
      log::Error("update: restart after a failed restore", {{"err", rs.error()}});
    r.Error = ErrNotRestored.Text() + ": " + healthy.error().Text() +
              "; restore failed: " + st.error().Text();
    done(reqDir, r);
    return {r, base::Errorf("{}; restore: {}", ErrNotRestored, st.error().Text())};
  }
  if (auto st = Sys->Restart(); !st)
    log::Error("update: restart after rollback", {{"err", st.error()}});
  base::Duration back = HealthWait > base::Duration::zero() ? HealthWait : std::chrono::seconds(60);
  // The wait is now for From. Updating 2.2.0 to 2.3.0, a service still answering 2.3.0 here does
  // not count as restored.
  if (auto st = waitHealthy(ctx, s.Health, s.From, back); !st) {
    log::Error("update: previous version not healthy either", {{"err", st.error()}});
    r.Error = ErrNotRestored.Text() + ": " + healthy.error().Text() +
              "; the previous version did not answer either: " + st.error().Text();
    done(reqDir, r);
    return {r, ErrNotRestored};
  }
  // Healthy speaks of the restored version here; OK stays false because the update itself failed.
  r.Healthy = true;
  r.Error = ErrUnhealthy.Text() + ": " + healthy.error().Text();
  log::Info("update: the previous version was restored", {{"version", s.From}});
  done(reqDir, r);
  return {r, ErrUnhealthy};
}

std::pair<Result, base::Error> Finisher::Run(const base::Context& ctx) {
  // A copy that the hand-off made serves this one run: it keeps its file
  // from the start-up sweep while it runs and removes it at the end.
  int own = HandoffCopy(Self, HelperDir) ? HoldOwnCopy(Self) : -1;
  auto out = run(ctx);
  // The file is unlinked before its descriptor is closed, so the hold lasts until the name is
  // gone.
  if (own >= 0) {
    (void)::unlink(Self.c_str());
    ::close(own);
  }
  return out;
}

std::pair<Result, base::Error> Finisher::run(const base::Context& ctx) {
  // Taken before the lock wait, because the request's age is judged from this moment.
  started_ = now();
  // The usual case needs one mkdir. When it fails for another reason than an existing folder, such
  // as a missing parent, the whole path is created.
  if (::mkdir(StateDir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::error_code ec;
    std::filesystem::create_directories(StateDir, ec);
    if (ec) return {Result{}, base::ErrnoError("mkdir", StateDir, ec.value())};
  }
  auto lock = waitLock(ctx);
  if (!lock) return {Result{}, lock.error()};
  // Gives the lock back on each return below, after done has finished its cleanup.
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{lock->release};

  // Kept in Bin's own folder because a rename can't cross file systems.
  std::string newBin = Bin + ".new";
  // A record still here means that an earlier run stopped before done cleared it.
  if (auto s = readState()) {
    auto sum = fileSHA256(Bin);
    // The record holds the new release's hash. If the installed file has it, the swap took place
    // and the health check is what remains; otherwise the new version is not in place.
    if (sum && *sum == s->SHA256) {
      log::Warn("update: resuming an interrupted update", {{"from", s->From}, {"to", s->To}});
      return confirm(*s, false);
    }
    if (!exists(Bin)) {
      // A swap that stopped between its renames: the verified new file is
      // still beside an empty place, or the restore left the old one as
      // the previous executable. Put the old one back; the request (when
      // still there) is handled afresh.
      RenameSwap* rs = dynamic_cast<RenameSwap*>(Sys.get());
      // Another kind of System gives a null pointer here and has no previous file to put back.
      if (rs != nullptr && exists(rs->prev())) {
        log::Warn(
            "update: an interrupted update left no installed binary; restoring the "
            "previous one",
            {{"to", s->To}});
        (void)::rename(rs->prev().c_str(), Bin.c_str());
      }
    }
    log::Warn("update: an interrupted update never swapped the binary; cleaning up",
              {{"to", s->To}});
    (void)::unlink(newBin.c_str());
    (void)::unlink(keptCopy().c_str());
    // A request in the current update folder is left alone, since the steps below handle it. One
    // in another folder would not be seen again, so it is removed here.
    if (!s->RequestDir.empty() && cleanPath(s->RequestDir) != cleanPath(UpdateDir))
      (void)removeRequest(s->RequestDir, s->RequestID);
    clearState();
  }
  // Nothing to do, so no result is written and the outcome of the last update stays readable.
  if (!PendingRequest(UpdateDir)) return {Result{}, ErrNoRequest};
  // When this process is the kept copy itself, it removes its file and leaves the request pending
  // for the installed executable.
  if (!Self.empty() && exists(keptCopy()) && sameExecutable(keptCopy(), Self)) {
    (void)::unlink(keptCopy().c_str());
    return {Result{}, ErrLeftToInstalled};
  }

  Result r;
  r.From = Current;
  auto req = ReadRequest(UpdateDir);
  if (!req) return fail(req.error(), r);
  r.RequestID = req->ID;
  if (!req->ID.empty()) {
    // This request already has a result: an earlier run stopped between writing it and removing
    // the request. The leftovers go and the old result stays as it is.
    if (auto prevResult = ReadResult(StateDir);
        prevResult && *prevResult && (*prevResult)->RequestID == req->ID) {
      if (std::string release = RequestedRelease(UpdateDir, req->ID); !release.empty())
        (void)::unlink(join(UpdateDir, release).c_str());
      (void)removeRequest(UpdateDir, req->ID);
      return {Result{}, ErrNoRequest};
    }
  }
  // The lower limit counts from the start of this run, not from the end of
  // the lock wait: a request that was fresh when this finisher began does
  // not go stale while it waits its turn.
  base::Time t = now();
  // With a start at 12:00 and the lock gained at 12:08, request times from 11:50 to 12:18 pass. An
  // empty ID is refused here too.
  if (req->ID.empty() || req->Requested < started_ - kRequestSkew ||
      req->Requested > t + kRequestSkew)
    return fail(base::NewError(fmt::format(
                    "update: stale or malformed request (made {}); start the update again",
                    formatTimeNano(req->Requested))),
                r);
  if (Packaged) {
    if (std::string pm = Packaged(); !pm.empty())
      return fail(base::Errorf("{} ({})", ErrPackaged, pm), r);
  }
  auto m = VerifyManifest(req->Manifest, req->Sig, Keys);
  if (!m) return fail(m.error(), r);
  // Set once the signature has been verified, so a refusal before this point names no target
  // version.
  r.To = m->Version;
  auto offer = Evaluate(Current, Platform, req->Channel, *m);
  if (!offer) return fail(offer.error(), r);
  if (!plainFileName(req->File))
    return fail(base::NewError(
                    fmt::format("update: bad file name {} in the request", base::Quote(req->File))),
                r);
  if (struct stat st{}; ::lstat(Bin.c_str(), &st) != 0)
    return fail(base::Errorf("update: no installed binary at {}; run \"sudo tarnwick service "
                             "install\" first: {}",
                             Bin, base::ErrnoError("lstat", Bin, errno)),
                r);
  // An unknown own path skips this check.
  if (!Self.empty() && !selfIsInstalled())
    return fail(
        base::NewError(fmt::format(
            "update: only the installed binary {} installs updates (this is {})", Bin, Self)),
        r);
  if (Trust) {
    std::string binDir = dirOf(Bin);
    // The folder is checked without its closing slash; the length test keeps "/" itself from
    // becoming empty.
    if (binDir.size() > 1 && binDir.back() == '/') binDir.pop_back();
    // Comes before the first write beside Bin, so a refusal leaves that folder as it was.
    if (auto st = Trust({binDir, Bin, Bin + ".prev", StateDir}); !st)
      return fail(base::Errorf("update: refusing to install: {}", st.error()), r);
  }
  // Checks the release against the signed artefact as it is copied into place. From here on newBin
  // exists, and the failure paths before the swap have to remove it.
  if (auto st = CopyVerified(join(UpdateDir, req->File), newBin, offer->Artefact, 0755); !st)
    return fail(st.error(), r);
  State s;
  s.RequestID = req->ID;
  s.RequestDir = UpdateDir;
  s.From = Current;
  s.To = offer->Version.String();
  s.SHA256 = offer->Artefact.SHA256;
  s.Health = ValidHealthAddr(req->Health);
  s.Started = now();
  // Must be on disk before Install. Without it, a run stopped after the swap would leave a new
  // version that no later run confirms or rolls back.
  if (auto st = writeJSON(statePath(), EncodeState(s), 0600); !st) {
    (void)::unlink(newBin.c_str());
    return fail(st.error(), r);
  }
  // Copied before the swap, while Bin still holds the current version.
  if (KeepCopy) {
    // The lambda catches the early returns of the macros, so a failure reaches the cleanup below
    // instead of leaving run.
    auto st = [&]() -> base::Status {
      std::string dst = keptCopy();
      TW_ASSIGN_OR_RETURN(base::io::File in, base::io::File::OpenRead(Bin));
      (void)::unlink(dst.c_str());
      // With O_EXCL after the unlink, the copy goes into a new file and not through an existing
      // file or link.
      TW_ASSIGN_OR_RETURN(base::io::File out,
                          base::io::File::Open(dst, O_WRONLY | O_CREAT | O_EXCL, 0755));
      base::Status c;
      if (auto n = base::io::Copy(out, in); !n) c = base::Fail(n.error());
      if (c) c = out.Sync();
      // Closed whatever happened before; its error counts when nothing failed earlier.
      base::Status closed = out.Close();
      if (c && !closed) c = closed;
      // The umask may have narrowed the mode given at open: 077 would turn 0755 into 0700.
      if (c && ::chmod(dst.c_str(), 0755) != 0)
        c = base::Fail(base::ErrnoError("chmod", dst, errno));
      // Both files are read again, so the comparison covers what was stored and not just what was
      // passed to the copy.
      auto a = fileSHA256(Bin), b = fileSHA256(dst);
      if (c && (!a || !b || *a != *b))
        c = base::Fail(base::NewError(fmt::format("copy of {} does not match it", Bin)));
      if (!c) (void)::unlink(dst.c_str());
      return c;
    }();
    if (!st) {
      (void)::unlink(newBin.c_str());
      clearState();
      return fail(base::Errorf("update: keep a copy of the updater: {}", st.error()), r);
    }
  }
  if (auto st = Sys->Install(newBin); !st) {
    (void)::unlink(newBin.c_str());
    (void)::unlink(keptCopy().c_str());
    clearState();
    return fail(base::Errorf("update: install: {}", st.error()), r);
  }
  log::Info("update: binary swapped", {{"from", s.From}, {"to", s.To}});
  return confirm(s, true);
}

// Waits left at zero take their defaults where they are used, and KeepCopy stays off. Requests,
// state and helper copies share one folder, "update" under dataDir.
Finisher NewFinisher(const std::string& dataDir, const std::string& current) {
  Finisher f;
  f.Current = current;
  f.Platform = std::string(base::kPlatform);
  f.Keys = TrustedKeys();
  f.Bin = platform::BinPath();
  f.UpdateDir = f.StateDir = f.HelperDir = join(dataDir, "update");
  f.Self = selfPath();
  // Going through /proc/self/exe reaches the running file itself, even if its path names another
  // one by now.
  if (struct stat st{}; !f.Self.empty() && ::stat("/proc/self/exe", &st) == 0)
    f.SelfFile = {st.st_dev, st.st_ino};
  std::string prev = dirOf(f.Bin) + service::kPrevName;
  service::Config cfg;
  cfg.Bin = f.Bin;
  cfg.Data = dataDir;
  cfg.Logs = platform::LogDir();
  // Shared with the stop and restart functions below, which keep the manager alive as long as the
  // swap holds them.
  std::shared_ptr<service::Manager> mgr = service::New(cfg);
  auto swap = std::make_shared<RenameSwap>();
  swap->Bin = f.Bin;
  swap->Prev = prev;
  // A release that ignores the stop request is killed when the stop wait
  // runs out, so that a swap or a rollback never waits on it.
  auto stop = [mgr]() -> base::Status {
    auto st = mgr->Stop();
    if (st) return st;
    log::Warn("update: the service did not stop; killing it", {{"err", st.error()}});
    if (auto k = mgr->Kill(); !k) return base::Failf("{}; kill: {}", st.error(), k.error().Text());
    return base::Ok();
  };
  swap->StopFunc = stop;
  swap->RestartFunc = [mgr, stop]() -> base::Status {
    // The start is not tried when the service could be neither stopped nor killed.
    TW_RETURN_IF_ERROR(stop());
    return mgr->Start();
  };
  f.Sys = swap;
  f.Health = HealthCheck();
  // Adds the previous executable to the paths that run passes, since run does not know the name
  // chosen here.
  f.Trust = [prev](const std::vector<std::string>& paths) {
    std::vector<std::string> all = paths;
    all.push_back(prev);
    return RootOwned(all, platform::OwnerTrusted);
  };
  // Copied for the lambda to hold: f is returned by value, so a reference into it could dangle.
  std::string bin = f.Bin;
  f.Packaged = [bin] { return PackageManager(bin); };
  return f;
}

}  // namespace tarnwick::update
