// The relay runner: keeps the tunnel to the relay service up for as long as
// relay mode lasts, serves the public handler over its streams, redials
// with a back-off, and drains the running requests when it is stopped.
#include "internal/app/relay.h"

#include "internal/app/server.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/net/addr.h"
#include "internal/tunnel/tunnel.h"

namespace tarnwick::app {

namespace log = base::log;

namespace {

// A tunnel that stayed up this long starts the back-off afresh.
constexpr base::Duration kStableTunnel = std::chrono::seconds(30);

// The hand-over between the pump task and Accept.
struct sessionState {
  explicit sessionState(std::shared_ptr<net::Listener> in) : inner(std::move(in)) {}
  // Never reassigned, so it is read without the mutex.
  const std::shared_ptr<net::Listener> inner;
  std::mutex mu;  // guards slot, stop, dead
  std::condition_variable cv;
  // Holds at most one stream: the pump accepts the next only after this one is taken.
  std::unique_ptr<net::Conn> slot;
  // Set by Close and never cleared; it wins over a stream still in the slot.
  bool stop = false;
  // Set by the pump as it ends, so that a waiting Accept does not hang when the tunnel is gone.
  bool dead = false;
};

class sessionListener final : public net::Listener {
 public:
  explicit sessionListener(std::shared_ptr<sessionState> s) : s_(std::move(s)) {}
  // Dropping the listener counts as closing it; otherwise a pump holding a stream would wait for a
  // taker for good.
  ~sessionListener() override { (void)Close(); }

  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->slot || s_->stop || s_->dead; });
    if (s_->slot && !s_->stop) {
      auto c = std::move(s_->slot);
      // Wakes the pump, which waits for the slot to empty. It shares the condition variable with
      // Accept, hence notify_all.
      s_->cv.notify_all();
      return c;
    }
    // A closed listener and an ended tunnel give the same error, wrapping ErrClosed; the tunnel's
    // own error is not passed on.
    return base::Fail(base::Errorf("accept tunnel {}: {}", s_->inner->Addr(), base::ErrClosed));
  }
  base::Status Close() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stop = true;
    s_->cv.notify_all();
    return base::Ok();
  }
  std::string Addr() const override { return s_->inner->Addr(); }

 private:
  std::shared_ptr<sessionState> s_;
};

// Moves streams one at a time from the tunnel to the slot until the tunnel ends or the hand-over
// stops. After Close it may still sit in the inner Accept; it then closes the next stream it gets
// and ends.
void pump(const std::shared_ptr<sessionState>& s) {
  for (;;) {
    // Called without the mutex, as it can block for long and Close and Accept need the lock
    // meanwhile.
    auto c = s->inner->Accept();
    std::unique_lock<std::mutex> lock(s->mu);
    if (!c) break;
    s->slot = std::move(*c);
    s->cv.notify_all();
    s->cv.wait(lock, [&] { return !s->slot || s->stop; });
    if (s->stop) {
      if (s->slot) {
        // Moved out first, so the stream can be closed without holding the mutex.
        auto left = std::move(s->slot);
        lock.unlock();
        (void)left->Close();
        lock.lock();
      }
      break;
    }
  }
  std::lock_guard<std::mutex> lock(s->mu);
  s->dead = true;
  s->cv.notify_all();
}

// "1m2s" for a wait, in whole seconds.
std::string roundedSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

base::Duration relayBackoff(int attempt) {
  static constexpr int kSeconds[] = {1, 2, 4, 8, 16, 32};
  // Any attempt outside 0 to 5, a negative one included, takes the 60 s wait.
  base::Duration base = attempt >= 0 && attempt < 6
                            ? base::Duration(std::chrono::seconds(kSeconds[attempt]))
                            : base::Duration(std::chrono::seconds(60));
  // The added 1 lets the jitter reach the full quarter. Attempt 3 waits 8 to 10 s, attempt 6 and
  // later 60 to 75 s.
  return base + base::Duration(base::JitterInt(base.count() / 4 + 1));
}

base::Result<std::shared_ptr<net::Listener>> newSessionListener(
    std::shared_ptr<net::Listener> inner, base::ThreadGroup& tasks) {
  auto s = std::make_shared<sessionState>(std::move(inner));
  // Without a pump thread no listener is made, since its Accept would have nothing to wake it.
  TW_RETURN_IF_ERROR(tasks.Go([s] { pump(s); }));
  return std::make_shared<sessionListener>(s);
}

std::string server::relayAddr() const {
  return opts_.RelayAddr.empty() ? std::string(kDefaultRelayAddr) : opts_.RelayAddr;
}

std::string server::relayDomain() const {
  return opts_.RelayDomain.empty() ? std::string(kDefaultRelayDomain) : opts_.RelayDomain;
}

std::shared_ptr<const net::TLSConfig> server::relayTLS() const {
  auto c = std::make_shared<net::TLSConfig>();
  c->serverName = opts_.relayServerName;
  // An explicit server name wins; otherwise the host part of the relay address is used,
  // "relay.test" for "relay.test:443". An address that does not split leaves the name empty.
  if (c->serverName.empty()) {
    auto hp = net::SplitHostPort(relayAddr());
    if (hp) c->serverName = hp->first;
  }
  c->rootCAs = opts_.RelayRoots;
  c->minVersion = net::kVersionTLS12;
  return c;
}

std::string server::relayWrongName() {
  std::lock_guard<std::mutex> lock(relayMu_);
  return relayWrongName_;
}

void server::setRelayWrongName(std::string name) {
  std::lock_guard<std::mutex> lock(relayMu_);
  relayWrongName_ = std::move(name);
}

// Starts runRelay in the background and returns the handle to stop it with. The task holds its own
// reference to the runner, so the handle may be dropped first.
std::shared_ptr<relayRunner> server::startRelayRunner(const std::string& host, http::Handler h,
                                                      std::shared_ptr<const net::TLSConfig> tlsc) {
  auto r = std::make_shared<relayRunner>();
  // The end of ctx_ does not reach the runner: it ends through r->cancel, which relayRunner::stop
  // calls after storing the drain limit.
  auto [ctx, cancel] = base::WithCancel(base::WithoutCancel(ctx_));
  r->cancel = cancel;
  auto [done, fire] = base::WithCancel(base::Context::Background());
  r->done = done;
  r->fireDone = fire;
  goBG([this, r, ctx = ctx, host, h = std::move(h), tlsc = std::move(tlsc)] {
    runRelay(ctx, *r, host, h, tlsc);
    r->fireDone();
  });
  return r;
}

// Each round dials, checks the assigned name, serves until the tunnel or ctx ends, then waits. A
// failure at any of these steps leads to another round; only the end of ctx leads out.
void server::runRelay(const base::Context& ctx, relayRunner& r, const std::string& host,
                      const http::Handler& h, const std::shared_ptr<const net::TLSConfig>& tlsc) {
  int attempt = 0;
  std::string relay = relayAddr();
  // Clears both status flags on every return, so neither outlasts the runner.
  struct clearFlags {
    server* s;
    ~clearFlags() {
      s->slugInUse_.store(false);
      s->setRelayWrongName("");
    }
  } clear{this};

  // Waits d; false when ctx ended first.
  auto pause = [&](base::Duration d) { return !ctx.WaitFor(d); };
  while (!ctx.Done()) {
    // Read anew in each round, so a changed token is used at the next dial.
    std::string token = readSetting("relay_token");
    auto dialed = tunnel::Dial(ctx, relay, token, relayTLS());
    if (!dialed) {
      // A dial cut short by the stop is not logged as a failure.
      if (ctx.Done()) return;
      if (base::Is(dialed.error(), tunnel::ErrSlugInUse)) {
        slugInUse_.store(true);
        log::Error("app: the relay name of this server is in use by another server; retrying later",
                   {{"relay", relay}, {"in", kSlugInUseWait}});
        // This long wait leaves attempt alone, so a later ordinary failure continues the back-off
        // where it was.
        if (!pause(kSlugInUseWait)) return;
        continue;
      }
      log::Warn("app: relay connection failed; retrying",
                {{"relay", relay}, {"attempt", attempt + 1}, {"err", dialed.error()}});
      if (!pause(relayBackoff(attempt++))) return;
      continue;
    }
    std::shared_ptr<tunnel::Session> sess(std::move(*dialed));
    slugInUse_.store(false);
    // The tunnel's age counts from the dial, before the name check and the server's start.
    auto up = std::chrono::steady_clock::now();

    // A certificate for a name the relay does not route here would be
    // useless, and one for the relay's name would be the wrong server's:
    // the tunnel is refused until the names agree.
    std::string got = sess->Slug() + "." + relayDomain();
    // With slug "shop" and domain "relay.test", host must be exactly "shop.relay.test".
    if (got != host) {
      setRelayWrongName(got);
      log::Error(
          "app: the relay assigned another name than this server's relay host; tunnel refused",
          {{"relay", relay}, {"want", host}, {"got", got}});
      (void)sess->Close();
      if (!pause(relayBackoff(attempt++))) return;
      continue;
    }
    setRelayWrongName("");

    // Each stream reports the relayed phone's address, so the per-client
    // limits count phones, not the relay.
    auto srv = newHTTPServer(h, tlsc, kPublicLimits, nullptr, opts_.BodyStall);
    // A session that cannot get its tasks counts as a failed dial.
    base::Status started = base::Ok();
    auto sl = newSessionListener(sess->Listener(), tasks_);
    if (sl)
      started = tryServe("relay", srv, net::TLSListener(*sl, tlsc));
    else
      started = base::Fail(sl.error());
    if (!started) {
      // The session listener exists if only the serving failed; closing it stops the hand-over
      // before the session goes.
      if (sl) (void)(*sl)->Close();
      (void)sess->Close();
      log::Warn("app: relay connection failed; retrying",
                {{"relay", relay}, {"attempt", attempt + 1}, {"err", started.error()}});
      if (!pause(relayBackoff(attempt++))) return;
      continue;
    }
    log::Info("app: relay tunnel up", {{"host", host}, {"relay", relay}});

    // Ends when either ctx or the session ends, so one Wait covers both.
    auto [both, wake] = base::WithCancel(ctx);
    auto unhook = base::AfterFunc(sess->Done(), wake);
    both.Wait();
    (void)unhook();
    wake();

    // Asked first, so a stop that coincides with a lost tunnel still takes the drain path.
    if (ctx.Done()) {
      // Already set here: stop stores the limit before it cancels ctx.
      base::Duration drain{r.wait.load()};
      base::Context bound = drainCtx_;
      // Drains on a task of its own, so the runner returns and stop() does not wait for the
      // requests. The captured pointers keep server and session alive. The session closes last,
      // because the running requests use its streams.
      goBG([srv, sess, drain, bound] {
        auto [dctx, dcancel] = base::WithTimeout(bound, drain);
        if (!srv->Shutdown(dctx)) (void)srv->Close();
        dcancel();
        (void)sess->Close();
      });
      return;
    }
    (void)srv->Close();
    auto lasted = std::chrono::steady_clock::now() - up;
    // After 30 s or more up, the next wait is the first step again, 1 to 1.25 s; a tunnel that
    // keeps dropping sooner goes on climbing towards a minute.
    if (lasted >= kStableTunnel) attempt = 0;
    log::Warn("app: relay tunnel lost; reconnecting",
              {{"relay", relay}, {"up", roundedSeconds(lasted)}, {"err", sess->Err()}});
    if (!pause(relayBackoff(attempt++))) return;
  }
}

}  // namespace tarnwick::app
