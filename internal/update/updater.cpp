/*
 * Finds new releases, downloads them and hands the installation to a detached copy of the running
 * executable. Run first recovers what an earlier process left, then ticks: a tick checks when one
 * is due and, inside the nightly window, starts an apply on a worker, as Start does on request.
 * Apply goes through check, download, idle wait, request file and hand-off; after that a timer
 * watches whether the request was taken. The mutex mu guards the state shared by these threads,
 * and files in UpdateDir and StateDir carry it across restarts.
 */
#include "internal/update/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/platform/detached.h"
#include "internal/platform/known.h"
#include "internal/update/finisher.h"
#include "internal/update/health.h"
#include "internal/update/leftovers.h"

namespace tarnwick::update {

namespace log = base::log;

namespace {

// A check older than this is repeated before an install. With a check at 12:00, an apply at 12:20
// uses the manifest already held and one at 12:31 fetches again.
constexpr base::Duration kRecheckAge = std::chrono::minutes(30);
// Bounds a whole apply or nightly run, from the check through the download and the idle wait to
// the hand-off.
constexpr base::Duration kApplyLimit = std::chrono::minutes(18);
// Recover drops a request older than this if no install had begun, so that an old request does not
// restart the server unexpectedly.
constexpr base::Duration kStaleRequest = std::chrono::minutes(5);
// An apply cut short longer ago than this is not started again by itself.
constexpr base::Duration kStaleApply = std::chrono::hours(24);

std::string join(const std::string& dir, std::string_view name) {
  return platform::Join(dir, name);
}

// The local calendar date of t as YYYY-MM-DD, and local midnight of it.
std::tm localTm(base::Time t) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

// Midnight of the day dayOffset days from t. mktime normalises the fields, so day 1 with offset -1
// becomes day 0, the last day of the month before. The -1 in tm_isdst makes it work out daylight
// saving for the target date rather than reuse that of t.
base::Time localMidnight(base::Time t, int dayOffset) {
  std::tm tm = localTm(t);
  tm.tm_mday += dayOffset;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t tt = ::mktime(&tm);
  return base::Time(std::chrono::seconds(tt));
}

std::string localDate(base::Time t) {
  std::tm tm = localTm(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// The offset from midnight for a strict HH:MM: "03:30" gives 210 minutes, while "3:30", "24:00"
// and "03:60" give nothing.
std::optional<base::Duration> parseWindow(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return std::nullopt;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return std::chrono::hours(h) + std::chrono::minutes(m);
}

// Builds the hand-off for dataDir. Each call copies the running executable into the update folder
// and starts that copy with --finish, so the process that finishes the update does not run from
// the installed file. The folder must exist already. The arguments name only the data folder, so
// everything else has to be on disk before the call.
std::function<base::Status()> Handoff(const std::string& dataDir) {
  return [dataDir]() -> base::Status {
    std::string self = selfPath();
    if (self.empty()) return base::Fail(base::NewError("cannot find the running executable"));
    std::string dir = join(dataDir, "update");
    TW_ASSIGN_OR_RETURN(std::string hex, base::RandomHex(6));
    std::string copy = join(dir, "updater-" + hex);
    base::Status st = [&]() -> base::Status {
      TW_ASSIGN_OR_RETURN(base::io::File in, base::io::File::OpenRead(self));
      (void)::unlink(copy.c_str());
      // O_EXCL refuses a name that exists, symbolic links included, hence the unlink before it.
      // The copy cannot be written through somebody else's file.
      TW_ASSIGN_OR_RETURN(
          base::io::File out,
          base::io::File::Open(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700));
      // c keeps the first error, and Close runs whatever happened before. The file must be closed
      // before it is started, since Linux refuses to execute a file that is open for writing. The
      // chmod sets the exact mode, which the umask may have narrowed at the open.
      base::Status c;
      if (auto n = base::io::Copy(out, in); !n) c = base::Fail(n.error());
      if (c) c = out.Sync();
      base::Status closed = out.Close();
      if (c && !closed) c = closed;
      if (c && ::chmod(copy.c_str(), 0755) != 0)
        c = base::Fail(base::ErrnoError("chmod", copy, errno));
      return c;
    }();
    if (!st) {
      (void)::unlink(copy.c_str());
      return base::Failf("copy the updater: {}", st.error());
    }
    std::vector<std::string> argv = {copy, "update", "--finish", "--data", dataDir};
    // If the first way of starting fails, the other is tried, and its status is the one the caller
    // gets.
    if (platform::StartDetached(argv, dir, true)) return base::Ok();
    return platform::StartDetached(argv, dir, false);
  };
}

// Ends the timer before the workers. Once stopping is set no callback begins work or arms the
// timer again, and timerActive counts those already inside. The lock is dropped before waiting for
// the workers, because an apply needs mu to end.
Updater::~Updater() {
  std::unique_lock<std::mutex> lock(mu);
  stopping = true;
  if (handoffTmr) handoffTmr->Stop();
  cv.wait(lock, [&] { return timerActive == 0; });
  lock.unlock();
  wg.Wait();
  tasks.Wait();
}

base::Time Updater::now() const { return Now ? Now() : base::Now(); }

// A missing store and a failed read both give an empty string, so callers fall back to their
// defaults instead of failing.
std::string Updater::setting(std::string_view key) {
  if (Settings == nullptr) return "";
  auto v = Settings->GetSetting(key);
  if (!v) {
    log::Error("update: read setting", {{"key", std::string(key)}, {"err", v.error()}});
    return "";
  }
  return *v;
}

std::string Updater::Channel() {
  std::string c = setting("update_channel");
  return validChannel(c) ? c : "stable";
}

// Yields only strings that parseWindow accepts; tick dereferences the parsed value on the strength
// of this.
std::string Updater::Window() {
  std::string w = setting("update_window");
  return parseWindow(w) ? w : "03:00";
}

std::optional<update::Result> Updater::result() {
  if (StateDir.empty()) return std::nullopt;
  auto r = ReadResult(StateDir);
  if (!r) {
    log::Warn("update: read last result", {{"err", r.error()}});
    return std::nullopt;
  }
  return *r;
}

// Fetches without holding mu, then replaces the whole outcome of the previous check in one step. A
// failure also drops the old offer, so Apply cannot install from a manifest that the latest check
// did not confirm. A release that is not newer, or not installable here, still counts as a
// successful check.
base::Status Updater::Check(const base::Context& ctx) {
  std::string ch = Channel();
  auto fetched = Client.Fetch(ctx, ch);
  base::Time t = now();
  std::lock_guard<std::mutex> lock(mu);
  lastCheck = t;
  channel = ch;
  signed_.reset();
  offer.reset();
  blocked.clear();
  if (!fetched) {
    checkErr = fetched.error().Text();
    // A failed check is due again after an hour, a successful one after a day.
    nextCheck = t + std::chrono::hours(1);
    log::Warn("update: check failed", {{"channel", ch}, {"err", fetched.error()}});
    return base::Fail(fetched.error());
  }
  checkErr.clear();
  nextCheck = t + std::chrono::hours(24);
  auto rel = base::ParseRFC3339(fetched->Manifest.Released);
  released = rel ? *rel : base::Time{};
  auto o = Evaluate(Current, Platform, ch, fetched->Manifest);
  if (!o) {
    // Being up to date is the normal case and leaves blocked empty; other refusals are kept there
    // for Status to show.
    if (base::Is(o.error(), ErrNotNewer)) return base::Ok();
    blocked = fmt::format("{}: {}", fetched->Manifest.Version, o.error().Text());
    log::Info("update: release not installable here",
              {{"version", fetched->Manifest.Version}, {"err", o.error()}});
    return base::Ok();
  }
  log::Info("update: new version available", {{"version", o->Version.String()}, {"channel", ch}});
  offer = *o;
  signed_ = std::move(*fetched);
  return base::Ok();
}

// Returns once the worker is started; how the apply ends shows in the log and in Status. The test
// of applying here only gives an early answer: Apply sets the flag itself under mu, so of two
// quick starts the second fails there.
base::Status Updater::Start(bool force) {
  std::lock_guard<std::mutex> lock(mu);
  if (applying) return base::Fail(ErrAlreadyInstalling);
  base::Context parent = runCtx ? *runCtx : base::Context::Background();
  // Counted before the task exists, so that a concurrent Wait cannot miss it. A task that did not
  // start must give the count back, or the shutdown would wait for ever.
  wg.Add();
  auto started = tasks.Go([this, parent, force] {
    auto [c, cancel] = base::WithTimeout(parent, kApplyLimit);
    if (auto st = Apply(c, force); !st) log::Error("update: apply", {{"err", st.error()}});
    cancel();
    wg.Done();
  });
  if (!started) {
    wg.Done();
    log::Warn("update: apply", {{"err", started.error()}});
    return base::Failf("update: start: {}", started.error());
  }
  return base::Ok();
}

update::Status Updater::Status() {
  update::Status s;
  s.Current = Current;
  s.Channel = Channel();
  s.Auto = setting("update_auto") == "1";
  s.Window = Window();
  s.Result = result();
  if (Packaged) s.Packaged = Packaged();
  s.PackageCommand = PackageCommand(s.Packaged);
  if (s.Packaged.empty() && Ready) {
    if (auto st = Ready(); !st) s.NotReady = st.error().Text();
  }
  // Settings, the last result and the callbacks are read before mu is taken, so slow ones do not
  // hold up the workers.
  std::lock_guard<std::mutex> lock(mu);
  s.LastCheck = lastCheck;
  s.CheckError = checkErr;
  s.ManifestReleased = released;
  // An offer belongs to the channel it was checked on. After a change of channel it is hidden
  // until a check on the new one.
  if (offer && channel == s.Channel) s.Offer = *offer;
  s.Blocked = blocked;
  s.Applying = applying;
  if (applying) s.Phase = phase;
  s.ApplyError = applyErr;
  s.Cut = cut;
  s.CutResumed = cutResumed;
  return s;
}

// Polls Idle until it reports true or the limit ends the wait. An error from Idle counts as not
// idle and the polling goes on. Without an Idle function there is nothing to wait for.
base::Status Updater::waitIdle(const base::Context& ctx) {
  if (!Idle) return base::Ok();
  base::Duration limit = IdleWait > base::Duration::zero() ? IdleWait : std::chrono::minutes(2);
  base::Duration poll = IdlePoll > base::Duration::zero() ? IdlePoll : std::chrono::seconds(2);
  auto [wctx, cancel] = base::WithTimeout(ctx, limit);
  for (;;) {
    auto idle = Idle();
    if (!idle) {
      log::Error("update: queue state", {{"err", idle.error()}});
    } else if (*idle) {
      cancel();
      return base::Ok();
    }
    if (wctx.WaitFor(poll)) break;
  }
  cancel();
  return base::Fail(ErrJobsRunning);
}

// Keeps nothing, not even the release of a pending request, so Apply calls it only after it has
// found no request.
void Updater::cleanDownloads() { (void)RemoveLeftovers(UpdateDir, {}); }

// REQUIRES: mu not held.
void Updater::sweepLeftovers() {
  // Held across the removals, so that no apply starts a download meanwhile.
  std::lock_guard<std::mutex> lock(mu);
  if (swept || applying || StateDir.empty() || UpdateDir.empty()) return;
  // A running finisher still needs its release and its copy: the sweep
  // waits for a tick after it has ended.
  LockProbe probe = LockState(StateDir);
  if (!probe.known || probe.held) return;
  swept = true;
  auto keep = [](const std::string& dir) {
    std::set<std::string> names;
    if (std::string f = RequestedRelease(dir); !f.empty()) names.insert(f);
    return names;
  };
  std::set<std::string> gone = RemoveLeftovers(UpdateDir, keep(UpdateDir));
  // The update command downloads into cli/ without the update lock, at any
  // time: only a file older than the longest download is left over there.
  std::string cli = join(StateDir, "cli");
  for (const auto& n : RemoveLeftovers(cli, keep(cli), kDownloadLimit, base::Now()))
    gone.insert("cli/" + n);
  if (gone.empty()) return;
  std::string names;
  for (const auto& n : gone) names += (names.empty() ? "" : " ") + n;
  log::Info("update: removed what earlier updates left", {{"files", names}});
}

// Installs the current offer up to the hand-off; force skips the idle wait. The flag applying
// admits one apply at a time. On failure it is cleared here, but after a hand-off it stays set
// until handoffTimeout clears it or the process ends, so no second apply can disturb the updater.
base::Status Updater::Apply(const base::Context& ctx, bool force) {
  if (Packaged) {
    if (std::string pm = Packaged(); !pm.empty()) return base::Failf("{} ({})", ErrPackaged, pm);
  }
  if (Ready) TW_RETURN_IF_ERROR(Ready());
  bool recheck;
  bool resumed;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (applying) return base::Fail(ErrAlreadyInstalling);
    applying = true;
    applyErr.clear();
    // Taken once, so that only the apply Run starts for a cut-short update counts as resumed. The
    // mark goes into the record, and recoverApply does not resume such a record a second time.
    resumed = std::exchange(resuming, false);
    // An apply of the owner's own tells its own outcome from here on.
    if (!resumed) cut.clear();
    recheck = !signed_ || channel != Channel() || now() - lastCheck > kRecheckAge;
    phase = recheck ? "checking" : "downloading";
  }
  auto setPhase = [&](const char* p) {
    std::lock_guard<std::mutex> lock(mu);
    phase = p;
  };
  bool handedOff = false;
  bool recorded = false;
  auto body = [&]() -> base::Status {
    if (recheck) TW_RETURN_IF_ERROR(Check(ctx));
    std::optional<update::Offer> o;
    std::optional<Signed> sg;
    std::string ch;
    {
      // Copied together under one lock, so that offer, signed manifest and channel come from the
      // same check even if another check runs during the download.
      std::lock_guard<std::mutex> lock(mu);
      o = offer;
      sg = signed_;
      ch = channel;
    }
    // Also the answer when the check found a release that cannot be installed here; the reason is
    // then in blocked.
    if (!o || !sg) return base::Fail(ErrNotNewer);
    std::error_code ec;
    std::filesystem::create_directories(UpdateDir, ec);
    if (ec) return base::Fail(base::ErrnoError("mkdir", UpdateDir, ec.value()));
    (void)::chmod(UpdateDir.c_str(), 0750);
    if (PendingRequest(UpdateDir)) return base::Fail(ErrAlreadyInstalling);
    // Kept until the apply ends: a crash meanwhile leaves it for the next start.
    if (auto st = WriteApplying(UpdateDir, {o->Version.String(), force, now(), resumed}); st)
      recorded = true;
    else
      log::Warn("update: record the update in progress", {{"err", st.error()}});
    setPhase("downloading");
    cleanDownloads();
    std::string name = "tarnwick-" + o->Version.String();
    if (Platform.starts_with("windows-")) name += ".exe";
    std::string path = join(UpdateDir, name);
    log::Info("update: downloading",
              {{"version", o->Version.String()}, {"size", o->Artefact.Size}});
    TW_RETURN_IF_ERROR(Client.Download(ctx, o->Artefact, path));
    if (!force) {
      setPhase("waiting");
      // The downloaded file is not kept for a later try; the next apply downloads it again.
      if (auto st = waitIdle(ctx); !st) {
        (void)::unlink(path.c_str());
        return st;
      }
    }
    Request req;
    req.Manifest = sg->Body;
    req.Sig = sg->Sig;
    req.Channel = ch;
    req.File = name;
    req.Health = HealthAddr(AdminAddr);
    req.Requested = std::chrono::time_point_cast<base::Duration>(base::Now());
    // The request must be on disk before the hand-off, which is given no arguments. If the
    // hand-off fails the request is removed, as otherwise the next apply would be refused as
    // already installing.
    TW_RETURN_IF_ERROR(WriteRequest(UpdateDir, req));
    if (!Handoff) {
      (void)::unlink(join(UpdateDir, kRequestFile).c_str());
      return base::Fail(base::NewError("update: start the updater: no hand-off"));
    }
    if (auto st = Handoff(); !st) {
      (void)::unlink(join(UpdateDir, kRequestFile).c_str());
      return base::Failf("update: start the updater: {}", st.error());
    }
    handedOff = true;
    log::Info("update: handed off to the updater; the server restarts",
              {{"version", o->Version.String()}, {"forced", force}});
    std::lock_guard<std::mutex> lock(mu);
    phase = "handed-off";
    handoffID = req.ID;
    armHandoffTimer();
    return base::Ok();
  };
  base::Status st = body();
  // The request (or the failure) tells from here on; an apply that the
  // server's stop cuts short stays recorded, so that the next start resumes it.
  // (Its context cancelled, not past its limit: a stop.)
  base::Error ended = ctx.Err();
  bool stopped = !st && ended && base::Is(ended, base::ErrCanceled);
  if (recorded && !stopped) RemoveApplying(UpdateDir);
  // After a hand-off the phase and the flag stay as they are, because the outcome is still open.
  if (!handedOff) {
    std::lock_guard<std::mutex> lock(mu);
    applying = false;
    phase.clear();
    applyErr = st ? "" : st.error().Text();
  }
  return st;
}

// REQUIRES: mu held.
void Updater::armHandoffTimer() {
  if (stopping) return;
  if (handoffTmr) handoffTmr->Stop();
  base::Duration wait =
      HandoffWait > base::Duration::zero() ? HandoffWait : std::chrono::minutes(5);
  handoffTmr = base::AfterFunc(wait, [this] {
    {
      // Registers the callback under mu before it works. A shutdown either sees the count and
      // waits, or has set stopping first and the callback returns.
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      timerActive++;
    }
    handoffTimeout();
    // The notify happens with mu held, so the waiting destructor cannot go on to destroy cv before
    // the call is over.
    std::lock_guard<std::mutex> lock(mu);
    timerActive--;
    cv.notify_all();
  });
}

// Decides the outcome of a hand-off when this process is still running after the wait. Must be
// called without mu. A result with the id of our request is an answer, and its error is shown if
// it failed. A request still lying there was not taken and is withdrawn.
void Updater::handoffTimeout() {
  // A finisher that holds the lock has taken a request and is working:
  // look again later rather than undo its work.
  if (!StateDir.empty() && LockState(StateDir).held) {
    std::lock_guard<std::mutex> lock(mu);
    armHandoffTimer();
    return;
  }
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The id ties the result to this hand-off; the result file may still hold that of an earlier
    // update.
    id = handoffID;
  }
  auto res = result();
  bool answered = res && !id.empty() && res->RequestID == id;
  bool taken = answered;
  if (!answered && PendingRequest(UpdateDir)) {
    (void)::unlink(join(UpdateDir, kRequestFile).c_str());
  } else {
    // The request is gone: a finisher took it (and wrote why, if it refused).
    taken = true;
  }
  std::lock_guard<std::mutex> lock(mu);
  applying = false;
  if (!taken) {
    applyErr = "the updater did not take the update request";
    log::Error("update: no updater took the request");
  } else if (answered && !res->OK) {
    applyErr = res->Error;
  }
}

// Decides at start what to do with an update the last process left. A held lock means that a
// finisher is at work, and nothing is touched. A fresh request or a begun install is handed off
// again; otherwise an apply cut short before its request is considered.
void Updater::Recover() {
  if (StateDir.empty()) return;
  LockProbe probe = LockState(StateDir);
  if (probe.held) return;
  bool pending = PendingRequest(UpdateDir);
  bool unfinished = StatePending(StateDir);
  if (pending && !unfinished) {
    // The age comes from the request, or from the file's modification time if it cannot be read or
    // has no time. If both fail it stays 0 and the request is kept. A request from 12:00 is
    // dropped at 12:06 but resumed at 12:04.
    base::Duration age{0};
    auto req = ReadRequest(UpdateDir);
    if (req && !base::IsZero(req->Requested)) {
      age = now() - req->Requested;
    } else if (struct stat st{}; ::stat(join(UpdateDir, kRequestFile).c_str(), &st) == 0) {
      age = now() - base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
    if (age > kStaleRequest) {
      log::Warn("update: dropping an update request no updater took");
      (void)::unlink(join(UpdateDir, kRequestFile).c_str());
      pending = false;
    }
  }
  // Before any hand-off: the copy it makes is no leftover.
  sweepLeftovers();
  if ((!pending && !unfinished) || !probe.known || !Handoff) {
    recoverApply();
    return;
  }
  // The request took over from the apply that wrote it.
  RemoveApplying(UpdateDir);
  log::Warn("update: resuming an unfinished update");
  if (auto st = Handoff(); !st) log::Error("update: resume", {{"err", st.error()}});
}

// Only decides and notes the choice: resumeForce tells Run to start the apply again, with the
// force it had. An unreadable record is removed, so it is not met again at the next start.
void Updater::recoverApply() {
  auto rec = ReadApplying(UpdateDir);
  if (!rec) {
    log::Warn("update: read the update in progress", {{"err", rec.error()}});
    RemoveApplying(UpdateDir);
    return;
  }
  if (!*rec) return;
  const Applying& a = **rec;
  std::lock_guard<std::mutex> lock(mu);
  cut = a.Version.empty() ? "?" : a.Version;
  // A record without a start time has no known age and is treated like an old one.
  if (a.Resumed || base::IsZero(a.Started) || now() - a.Started > kStaleApply) {
    // Started again once already (a release whose download ends the server
    // would do so at every start), or long ago: the owner decides.
    RemoveApplying(UpdateDir);
    cutResumed = false;
    log::Warn("update: an update cut short by a stop is not started again",
              {{"version", a.Version}, {"resumed", a.Resumed}});
    return;
  }
  cutResumed = true;
  resumeForce = a.Force;
  log::Warn("update: resuming an update cut short by a stop",
            {{"version", a.Version}, {"forced", a.Force}});
}

// One automatic attempt for the window that began on day. Marking the day stops further attempts
// in that window. Running jobs leave it unmarked, so a later tick within the hour tries again;
// other failures of Apply use the day up.
void Updater::nightly(const base::Context& ctx, std::string day) {
  bool stale;
  {
    std::lock_guard<std::mutex> lock(mu);
    stale = now() - lastCheck > kRecheckAge;
  }
  if (stale && !Check(ctx)) return;
  update::Status s = Status();
  auto mark = [&] {
    std::lock_guard<std::mutex> lock(mu);
    autoDay = day;
  };
  if (!s.Offer) return mark();
  // A version that was rolled back is not installed again by itself; Start does not make this
  // test, so the owner still can.
  if (s.Result && s.Result->RolledBack && s.Result->To == s.Offer->Version.String()) return mark();
  auto st = Apply(ctx, false);
  if (!st && base::Is(st.error(), ErrJobsRunning)) return;
  mark();
  if (!st) log::Error("update: nightly update", {{"err", st.error()}});
}

void Updater::tick(const base::Context& ctx) {
  sweepLeftovers();
  base::Time t = now();
  bool due;
  {
    std::lock_guard<std::mutex> lock(mu);
    due = base::IsZero(nextCheck) || t >= nextCheck;
  }
  if (due) {
    // The check runs on the tick's own thread, so a short limit keeps a slow server from stalling
    // the loop.
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    (void)Check(c);
    cancel();
  }
  if (setting("update_auto") != "1") return;
  if (Packaged && !Packaged().empty()) return;
  base::Duration offset = *parseWindow(Window());
  // The window lasts one hour and may cross midnight. With 23:30 set and the time 00:10, today's
  // start lies ahead, so yesterday's is taken: it runs until 00:30, and the day is yesterday's
  // date. At 00:30 exactly it is over.
  base::Time start = localMidnight(t, 0) + offset;
  if (start > t) start = localMidnight(t, -1) + offset;
  if (t >= start + std::chrono::hours(1)) return;
  std::string day = localDate(start);
  std::lock_guard<std::mutex> lock(mu);
  if (applying || autoDay == day) return;
  base::Context parent = runCtx ? *runCtx : ctx;
  wg.Add();
  auto started = tasks.Go([this, parent, day] {
    auto [c, cancel] = base::WithTimeout(parent, kApplyLimit);
    nightly(c, day);
    cancel();
    wg.Done();
  });
  if (!started) {
    // The day is not taken: the next tick tries again.
    wg.Done();
    log::Warn("update: nightly update", {{"err", started.error()}});
  }
}

// Blocks until ctx ends, then until the timer callback and the workers have finished. Recover
// comes first, because it judges leftovers that a new apply would overwrite.
void Updater::Run(const base::Context& ctx) {
  Recover();
  std::optional<bool> resume;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Workers take their context from this one rather than from the caller of Start, so ending Run
    // cancels an apply in progress.
    runCtx = ctx;
    if (base::IsZero(nextCheck)) nextCheck = now() + std::chrono::minutes(1);
    resume = std::exchange(resumeForce, std::nullopt);
    resuming = resume.has_value();
  }
  if (resume) {
    if (auto st = Start(*resume); !st) {
      // Takes the mark back, or the next apply of the owner's would pass for the resumed one.
      std::lock_guard<std::mutex> lock(mu);
      resuming = false;
      cutResumed = false;
      RemoveApplying(UpdateDir);
    }
  }
  base::Duration every = TickEvery > base::Duration::zero() ? TickEvery : std::chrono::minutes(1);
  while (!ctx.WaitFor(every)) tick(ctx);
  {
    // The braces release mu before the waits below, since a worker that is being cancelled needs
    // it to clear its state.
    std::unique_lock<std::mutex> lock(mu);
    stopping = true;
    if (handoffTmr) handoffTmr->Stop();
    cv.wait(lock, [&] { return timerActive == 0; });
  }
  wg.Wait();
  tasks.Wait();
}

}  // namespace tarnwick::update
