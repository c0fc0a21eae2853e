// Run: start-up in a fixed order, the serving wait, and the orderly stop.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/app/app.h"
#include "internal/app/lanip.h"
#include "internal/app/queue_submitter.h"
#include "internal/app/server.h"
#include "internal/base/log.h"
#include "internal/base/log_limit.h"
#include "internal/base/version.h"
#include "internal/ippserver/service.h"
#include "internal/net/tcp.h"
#include "internal/platform/filelock.h"
#include "internal/platform/known.h"
#include "internal/update/finisher.h"
#include "internal/web/admin/admin.h"
#include "internal/web/admin/printer_view.h"

namespace tarnwick::app {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

constexpr base::Duration kDrainLimit = std::chrono::seconds(10);
using queue::kSendsGrace;
// The wait before a task the system gave no thread is tried again.
constexpr base::Duration kThreadRetry = std::chrono::seconds(1);
// A request body that brings no byte for kBodyStall, or less than
// kMinBodyRate bytes a second over kBodyRateWindow of waiting, ends its
// connection; a request waits kPlaceWait for a place at most.
constexpr base::Duration kBodyStall = std::chrono::seconds(20);
constexpr base::Duration kBodyRateWindow = std::chrono::seconds(30);
constexpr int64_t kMinBodyRate = 500;
constexpr base::Duration kPlaceWait = std::chrono::seconds(5);
constexpr base::Duration kScanPeriod = std::chrono::minutes(10);
// A store the full disk keeps from opening is tried again this often.
constexpr base::Duration kFullDiskRetry = std::chrono::seconds(2);
// rwxr-x---: the service account and its group.
constexpr fs::perms kDataDirMode =
    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// Creates dir and its missing parents with mode (less the umask); an
// existing folder is left as it is.
base::Status mkdirAll(const std::string& dir, fs::perms mode) {
  std::error_code ec;
  fs::path made;
  for (const fs::path& part : fs::path(dir)) {
    made /= part;
    if (part.empty()) continue;  // the trailing slash of "a/b/"
    if (fs::is_directory(made, ec)) continue;
    if (fs::exists(made, ec)) return base::Fail(base::ErrnoError("mkdir", made.string(), ENOTDIR));
    // Made with 0777 less the umask, then narrowed to mode: the same as
    // mkdir(2) with mode. Another process making it first is no error.
    if (!fs::create_directory(made, ec)) {
      if (ec) return base::Fail(base::ErrnoError("mkdir", made.string(), ec.value()));
      continue;
    }
    fs::permissions(made, fs::perms::all & ~mode, fs::perm_options::remove, ec);
    if (ec) return base::Fail(base::ErrnoError("chmod", made.string(), ec.value()));
  }
  return base::Ok();
}

// A signal that fires once, for "this task has returned".
struct doneSignal {
  doneSignal() {
    auto [c, f] = base::WithCancel(base::Context::Background());
    ctx = c;
    fire = f;
  }
  base::Context ctx = base::Context::Background();
  base::CancelFunc fire;
};

// Asks the server to stop gracefully within ctx, and closes it at once when
// that does not finish in time.
void drain(const base::Context& ctx, http::Server& srv) {
  if (!srv.Shutdown(ctx)) (void)srv.Close();
}

// Drains srv within 10 s of its own.
void shutdown(http::Server& srv) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDrainLimit);
  drain(ctx, srv);
  cancel();
}

// Marks one step of the way out, for whoever follows a stop at debug level.
void stopped(std::string_view part) { log::Debug("app: stopped", {{"part", part}}); }

// A child of ctx that keeps its values but not its end, with its own cancel.
std::pair<base::Context, base::CancelFunc> detached(const base::Context& ctx) {
  return base::WithCancel(base::WithoutCancel(ctx));
}

}  // namespace

std::shared_ptr<http::Server> newHTTPServer(
    http::Handler handler, std::shared_ptr<const net::TLSConfig> tlsConfig, connLimits limits,
    std::function<bool(const net::Conn&)> acceptFilter, base::Duration bodyStall,
    std::function<bool(const http::ServerRequest&)> needsNoPlace) {
  http::ServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(10);
  o.readTimeout = std::chrono::minutes(10);
  o.writeTimeout = std::chrono::minutes(2);
  o.idleTimeout = std::chrono::minutes(2);
  o.maxHeaderBytes = 64 << 10;
  // The HTTP layer's own complaints (broken handshakes, bad requests) are
  // noise at the usual levels.
  o.errorLog = [](std::string_view line) {
    slogWriter w(log::Level::kDebug);
    (void)w.Write(line);
  };
  o.tlsConfig = std::move(tlsConfig);
  o.maxPlaces = limits.places;
  o.maxPlacesPerClient = limits.placesPerClient;
  o.maxConnsPerClient = limits.connsPerClient;
  o.maxConns = limits.conns;
  o.maxWaitingPerClient = limits.waitingPerClient;
  if (limits.placesPerDevice > 0) {
    o.placeGroup = ippserver::DeviceOf;
    o.maxPlacesPerGroup = limits.placesPerDevice;
  }
  o.clientKey = connClientKey;
  o.acceptFilter = std::move(acceptFilter);
  // Tighter than the read time-out, for clients that make no progress: no
  // phone's uplink is this slow, and none pauses this long.
  o.bodyStallTimeout = kBodyStall;
  o.bodyRateWindow = kBodyRateWindow;
  if (bodyStall > base::Duration::zero()) o.bodyStallTimeout = o.bodyRateWindow = bodyStall;
  o.minBodyRate = kMinBodyRate;
  o.placeWait = kPlaceWait;
  o.needsNoPlace = std::move(needsNoPlace);
  return std::make_shared<http::Server>(std::move(handler), std::move(o));
}

bool isHealthCheck(const http::ServerRequest& r) {
  return (r.method == "GET" || r.method == "HEAD") && r.url.path == "/healthz";
}

std::function<bool(const net::Conn&)> lanClientsOnly() {
  auto refused = std::make_shared<log::LogLimiter>();
  return [refused](const net::Conn& c) {
    std::string remote = c.RemoteAddr();
    if (web::admin::LANClient(remote)) return true;
    refused->Warn("admin: non-LAN client refused", {{"client", remote}});
    return false;
  };
}

base::Status Run(const base::Context& ctx, const std::string& dataDir, Options opts) {
  server s(dataDir, std::move(opts), ctx);
  return s.run();
}

namespace {
Options withDefaults(Options o) {
  if (o.AdminAddr.empty()) o.AdminAddr = kDefaultAdminAddr;
  if (o.HTTPAddr.empty()) o.HTTPAddr = kDefaultHTTPAddr;
  return o;
}
}  // namespace

namespace {

// The data folder as an absolute path, taken once: the paths made from it
// stay right whatever the working folder of a later start.
std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) return dir;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

server::server(std::string dataDir, Options opts, base::Context ctx)
    : dataDir_(absoluteDir(dataDir)), opts_(withDefaults(std::move(opts))), ctx_(std::move(ctx)) {}

server::~server() { tasks_.Wait(); }

void server::goRetry(std::function<void()> fn) {
  auto st = tasks_.Go(fn);
  if (st) return;
  noThreadLog_.Warn("app: no thread for a task; retrying",
                    {{"in", kThreadRetry}, {"err", st.error()}});
  (void)base::AfterFunc(kThreadRetry, [this, fn = std::move(fn)] { goRetry(fn); });
}

void server::goBG(std::function<void()> fn) {
  bg_.Add(1);
  goRetry([this, fn = std::move(fn)] {
    fn();
    bg_.Done();
  });
}

base::Status server::tryBG(std::function<void()> fn) {
  bg_.Add(1);
  auto st = tasks_.Go([this, fn = std::move(fn)] {
    fn();
    bg_.Done();
  });
  if (!st) bg_.Done();
  return st;
}

void server::putFatal(base::Error err) {
  {
    std::lock_guard<std::mutex> lock(fatalMu_);
    if (fatal_) return;  // only the first failure is kept
    fatal_ = std::move(err);
  }
  wake_();
}

base::Status server::run() {
  // Held until everything below has stopped (it is dropped after the undo
  // steps have run).
  platform::FileLock dataLock;
  // The way out: what each start-up step registers, run in reverse.
  std::vector<std::function<void()>> undo;
  struct Unwind {
    std::vector<std::function<void()>>& steps;
    ~Unwind() {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    }
  } unwind{undo};

  auto [waitCtx, wake] = base::WithCancel(ctx_);
  wake_ = wake;
  {
    auto [dctx, dcancel] = base::WithCancel(base::Context::Background());
    drainCtx_ = dctx;
    drainCancel_ = dcancel;
  }
  undo.push_back([this] {
    drainCancel_();
    stopped("drain");
  });

  if (auto st = mkdirAll(dataDir_, kDataDirMode); !st)
    return base::Failf("app: data dir: {}", st.error());
  // One server per data folder: a second one would put the first one's
  // printing jobs back, sweep its uploads away and print its jobs again.
  // Taken before anything in the folder is touched; the system drops it when
  // the process ends, however it ends.
  const std::string lockPath = platform::Join(dataDir_, kDataLockFile);
  auto locked = platform::TryLockFile(lockPath, true);
  if (!locked) return base::Failf("app: data dir lock: {}", locked.error());
  if (!locked->got())
    return base::Failf(
        "app: data folder {} is in use by another running server (it holds {}); stop that "
        "server first, or give this one another --data",
        dataDir_, lockPath);
  dataLock = std::move(*locked);
  std::string spool = platform::Join(dataDir_, "spool");
  if (auto st = mkdirAll(spool, kDataDirMode); !st)
    return base::Failf("app: spool dir: {}", st.error());
  if (::chmod(spool.c_str(), 0750) != 0)
    return base::Failf("app: spool dir: {}", base::ErrnoError("chmod", spool, errno));

  auto opened = store::Open(platform::Join(dataDir_, "tarnwick.db"));
  // A disk too full even for the journal's companion files frees again:
  // the start waits for it rather than end, so that the service manager's
  // limit on restarts does not hold the server down once it has room.
  for (log::LogLimiter full; !opened && base::Is(opened.error(), base::ErrNoSpace);) {
    full.Log(log::Level::kError, "app: open store: the disk is full; trying again",
             {{"in", kFullDiskRetry}, {"err", opened.error()}});
    if (!base::Sleep(ctx_, kFullDiskRetry)) return base::Ok();  // stopped meanwhile
    opened = store::Open(platform::Join(dataDir_, "tarnwick.db"));
  }
  if (!opened) return base::Failf("app: open store: {}", opened.error());
  st_ = std::move(*opened);
  undo.push_back([this] {
    (void)st_->Close();
    stopped("store");
  });

  auto [rendCtx, rendCancel] = detached(ctx_);
  undo.push_back([rendCancel] {
    rendCancel();
    stopped("renderer start");
  });
  rend_ = rendererHolder::startRenderer(rendCtx, startRendererFunc);
  undo.push_back([this] {
    rend_->close();
    stopped("renderer");
  });
  release_ = std::make_unique<convert::Releaser>(
      [this] {
        if (auto r = rend_->current()) r->Trim();
        convert::TrimProcess();
      },
      convert::kReleaseQuiet);
  undo.push_back([this] { release_.reset(); });

  env_.Renderer = [this](const base::Context& c) { return rend_->get(c); };
  q_ = queue::Queue::New(
      *st_, spool,
      [this](const base::Context& c, const std::string& path, std::string_view format,
             const model::Caps& caps,
             const convert::Options& o) { return convert(c, path, format, caps, o); },
      env_.Factory(), nullptr);
  if (auto st = q_->Recover(); !st) return base::Failf("app: recover jobs: {}", st.error());
  // A purge the disk has no room for waits for the queue's next one (it
  // purges as it starts, and daily): a full disk does not stop a start.
  if (auto st = q_->Purge(base::Now()); !st) {
    if (!base::Is(st.error(), base::ErrNoSpace)) return base::Failf("app: purge: {}", st.error());
    log::Warn("app: purge", {{"err", st.error()}});
  }

  // Each background part runs on a child of the stop signal that does not
  // end with it, so that it keeps working while the listeners drain.
  auto [queueCtx, queueCancel] = detached(ctx_);
  doneSignal queueDone;
  goRetry([this, c = queueCtx, done = queueDone.fire] {
    q_->Run(c);
    done();
  });
  undo.push_back([this, cancel = queueCancel, done = queueDone.ctx] {
    // A document cut in the middle of its send prints nothing and goes
    // again at the next start; one that reaches its end in time is done.
    q_->BeginStop();
    const base::MonoTime began = stopBegan_.value_or(std::chrono::steady_clock::now());
    auto [wctx, wcancel] = base::WithDeadline(
        base::Context::Background(),
        began + std::chrono::duration_cast<base::MonoTime::duration>(kSendsGrace));
    q_->WaitForSends(wctx);
    wcancel();
    cancel();
    done.Wait();
    // A stop while the update to this version is not confirmed is the
    // rollback's: the version before this one starts on this store next,
    // and is left only jobs it reads as this one meant them.
    if (update::UpdatingTo(platform::Join(dataDir_, "update"), base::kBuildVersion)) {
      log::Warn(
          "app: the update to this version is rolled back; settling the jobs for the "
          "earlier version",
          {{"version", base::kBuildVersion}});
      if (auto st = q_->SettleForEarlier(); !st)
        log::Error("app: settle the jobs for the earlier version", {{"err", st.error()}});
    }
    stopped("queue");
  });

  devs_.St = st_.get();
  guard_ = devices::NewGuard();
  ippQ_ = std::make_unique<QueueSubmitter>(*q_);

  {
    std::lock_guard<std::mutex> lock(pubMu_);
    startPublicLocked();
  }
  undo.push_back([this] {
    stopOdoo();
    stopped("odoo pollers");
  });
  restartOdoo();

  finder_ = std::make_unique<discovery::Watcher>(discovery::Options{});
  finder_->OnNew = [this](const std::vector<discovery::Found>& fs) { logFoundPrinters(fs, *st_); };
  auto [watchCtx, watchCancel] = detached(ctx_);
  doneSignal watchDone;
  goRetry([this, c = watchCtx, done = watchDone.fire] {
    finder_->Run(c, kScanPeriod);
    done();
  });
  undo.push_back([cancel = watchCancel, done = watchDone.ctx] {
    cancel();
    done.Wait();
    stopped("discovery");
  });

  updater_ = std::make_unique<update::Updater>();
  updater_->Client.BaseURL = opts_.UpdateURL;
  updater_->Current = std::string(base::kBuildVersion);
  updater_->Platform = std::string(base::kPlatform);
  updater_->AdminAddr = opts_.AdminAddr.empty() ? kDefaultAdminAddr : opts_.AdminAddr;
  updater_->UpdateDir = platform::Join(dataDir_, "update");
  updater_->StateDir = updater_->UpdateDir;
  updater_->Settings = st_.get();
  updater_->Idle = [this] { return q_->Idle(); };
  // Asked once: a package manager that takes the executable over also
  // restarts the service.
  updater_->Packaged = [pm = update::PackageManager(platform::BinPath())] { return pm; };
  updater_->Ready = [] { return base::Ok(); };
  updater_->Handoff = update::Handoff(dataDir_);
  auto [updCtx, updCancel] = detached(ctx_);
  doneSignal updDone;
  goRetry([this, c = updCtx, done = updDone.fire] {
    updater_->Run(c);
    done();
  });
  undo.push_back([cancel = updCancel, done = updDone.ctx] {
    cancel();
    done.Wait();
    stopped("updater");
  });

  web::admin::Deps deps;
  deps.St = st_.get();
  deps.TLS = [this] {
    tlsmgr::CertStatus s = tlsStatus();
    return web::admin::CertInfo{s.notAfter, s.issuer, s.err, s.nextTry};
  };
  deps.Public = [this] {
    publicState p = publicSide();
    return web::admin::PublicSide{p.serving, p.port, p.err ? p.err.Text() : ""};
  };
  deps.PublicHost = LANIP();
  deps.PublicPort = 8443;
  deps.OnSettingsChanged = [this] { onSettingsChanged(); };
  deps.OnOdooChanged = [this] { onOdooChanged(); };
  deps.RelayInUse = [this] { return relayInUse(); };
  deps.RelayHost = [this] { return relayHost(); };
  deps.RelayWrongName = [this] { return relayWrongName(); };
  deps.Spool = [this] {
    std::vector<web::admin::DeviceSpool> out;
    auto shares = q_->SpoolShares();
    if (!shares) {
      log::Warn("app: spool shares", {{"err", shares.error()}});
      return out;
    }
    for (const queue::SpoolShare& s : *shares)
      if (s.Owner.DeviceID != 0) out.push_back({s.Owner.DeviceID, s.Held, s.Share, s.Over});
    return out;
  };
  deps.Conditions = [this](const std::vector<model::Printer>& ps) {
    std::vector<web::admin::PrinterCondition> out;
    for (queue::PrinterCondition& c : q_->Conditions(ps))
      out.push_back({c.Known, c.Stopped, std::move(c.Reasons)});
    return out;
  };
  deps.Reserved = reservedPorts(opts_);
  deps.Devices = &devs_;
  deps.Discovery = finder_.get();
  deps.Updates = updater_.get();
  auto admin = web::admin::New(std::move(deps));
  if (!admin) {
    shutdownListeners();
    return base::Failf("app: admin site: {}", admin.error());
  }
  adminHandler_ = std::move(*admin);

  auto ln = net::Listen(opts_.AdminAddr);
  if (!ln) {
    shutdownListeners();
    return base::Failf("app: admin listener: {}", ln.error());
  }
  adminLn_ = std::shared_ptr<net::Listener>(std::move(*ln));
  // Clients off the LAN are turned away before they take anything.
  adminSrv_ = newHTTPServer(adminHandler_, nullptr, kAdminLimits, lanClientsOnly(), opts_.BodyStall,
                            isHealthCheck);
  serve("admin", adminSrv_, adminLn_);

  // The console's last line at start: where the owner opens the admin site.
  log::Info("tarnwick: serving", {{"version", base::kBuildVersion},
                                  {"admin", adminLn_->Addr()},
                                  {"data", dataDir_},
                                  {"open", AdminURL(adminLn_->Addr(), LANIP())}});

  waitCtx.Wait();
  base::Error result;
  {
    std::lock_guard<std::mutex> lock(fatalMu_);
    if (fatal_) result = *fatal_;
  }
  log::Info("tarnwick: shutting down");
  // No job is begun from here on; the sends under way go on while the
  // listeners drain, within kSendsGrace of now.
  stopBegan_ = std::chrono::steady_clock::now();
  q_->BeginStop();
  shutdownListeners();
  stopped("listeners");
  if (result) return base::Fail(result);
  return base::Ok();
}

void server::serve(std::string name, std::shared_ptr<http::Server> srv,
                   std::shared_ptr<net::Listener> ln) {
  goBG(serveTask(std::move(name), std::move(srv), std::move(ln)));
}

base::Status server::tryServe(std::string name, std::shared_ptr<http::Server> srv,
                              std::shared_ptr<net::Listener> ln) {
  return tryBG(serveTask(std::move(name), std::move(srv), std::move(ln)));
}

std::function<void()> server::serveTask(std::string name, std::shared_ptr<http::Server> srv,
                                        std::shared_ptr<net::Listener> ln) {
  return [this, name = std::move(name), srv = std::move(srv), ln = std::move(ln)] {
    base::Status st = srv->Serve(ln);
    // A server that was shut down before it began to serve never took the
    // listener; close it here so that whoever waits for its close goes on.
    (void)ln->Close();
    if (st || base::Is(st.error(), http::ErrServerClosed)) return;
    // The relay's stream listener reports a closed tunnel this way.
    if (name == "relay" && base::Is(st.error(), base::ErrClosed)) return;
    log::Error("tarnwick: listener stopped", {{"listener", name}, {"err", st.error()}});
    if (name == "admin") putFatal(st.error());
  };
}

void server::shutdownListeners() {
  {
    std::lock_guard<std::mutex> lock(pubMu_);
    closing_ = true;
  }
  // Every drain of the public side ends at the latest 10 s from now, also
  // the long drains of earlier settings restarts.
  base::Timer cutoff = base::AfterFunc(kDrainLimit, drainCancel_);
  base::WaitGroup admin;
  if (adminSrv_) {
    admin.Add(1);
    goRetry([this, &admin] {
      shutdown(*adminSrv_);
      admin.Done();
    });
  }
  {
    std::lock_guard<std::mutex> lock(pubMu_);
    stopPublicLocked(kDrainLimit);
  }
  admin.Wait();
  bg_.Wait();
  (void)cutoff.Stop();
}

void logFoundPrinters(const std::vector<discovery::Found>& found, store::Store& st) {
  // The printers already added are found at every start: only those the
  // printers page offers to add are news.
  std::vector<discovery::Found> fresh;
  if (auto stored = st.ListPrinters()) {
    for (auto& row : web::admin::unadded(found, *stored))
      fresh.push_back(static_cast<discovery::Found&>(row));
  } else {
    log::Warn("app: list printers", {{"err", stored.error()}});
    fresh = found;
  }
  for (const auto& f : fresh) {
    log::Info("tarnwick: printer found",
              {{"name", f.Name}, {"conn", f.Conn}, {"uri", f.URI}, {"host", f.Host}});
  }
}

}  // namespace tarnwick::app
