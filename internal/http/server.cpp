// The server: accepting, the per-connection loop, request parsing, and the
// graceful and immediate stops.
#include "internal/http/server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <exception>

#include "internal/base/log.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/http/server_internal.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"

namespace tarnwick::http {
namespace {

using base::Duration;
using base::MonoTime;
using namespace std::chrono_literals;

constexpr int64_t kDefaultMaxHeaderBytes = 1 << 20;
// Go reads this much beyond MaxHeaderBytes before it calls the headers too
// large, so that the limit is on the headers and not on a read's chunk.
constexpr int64_t kHeaderSlack = 4096;
constexpr const char* kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// A waiting request looks at its connection this often (for a client that
// hung up) and at the place holders it might shed.
constexpr Duration kWaitTick = 250ms;
// A place holder is shed only after its body has made no progress, or too
// little, for this long (or the stall time, when shorter).
constexpr Duration kShedAfter = 1s;
// What a client answered "503" is told to wait, in seconds.
constexpr const char* kRetryAfter = "5";
// A lingering close reads on while the client's bytes keep coming, for so
// long and so much at most.
constexpr Duration kLingerQuiet = 500ms;
constexpr Duration kLingerMax = 5s;
constexpr size_t kLingerBytes = 1 << 20;
// Memory is trimmed when the connections fall to this share of their peak,
// once the peak was more than a client or two open at once: even a flood of
// a few dozen connections with megabyte heads leaves tens of megabytes free
// in the allocator's arenas, and the trim costs little next to a flood.
constexpr size_t kTrimPeak = 8;
constexpr size_t kTrimShare = 8;
// Memory given back while connections stay open is trimmed this long after
// the first of it, so that a flood's worth comes back in one trim.
constexpr Duration kTrimDelay = 5s;
// At the connection cap, a connection this young is closed for room only
// after every request that waits for a place.
constexpr Duration kFreshConn = 1s;
// At the connection cap, a new connection waits this long at most for the
// thread of one closed to make room to end; then it is closed itself.
constexpr Duration kThreadRoomWait = 1s;
// Whole answers kept in memory to be written without a place, by all
// connections together; beyond this an answer is written with its place.
constexpr int64_t kHeldWholeLimit = 32 << 20;

MonoTime Now() { return std::chrono::steady_clock::now(); }
int64_t Nanos(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
MonoTime After(Duration d) { return d > Duration::zero() ? Now() + d : net::kNoDeadline; }

// The client a connection comes from when the server is told no better: the
// host of its remote address.
std::string hostOf(const net::Conn& c) {
  std::string remote = c.RemoteAddr();
  auto hp = net::SplitHostPort(remote);
  return hp ? hp->first : remote;
}

}  // namespace

// Serves one connection from accept to close, on its own thread.
class ServerConnRunner {
 public:
  ServerConnRunner(Server& s, std::shared_ptr<Server::ConnTrack> t)
      : s_(s), t_(std::move(t)), conn_(*t_->conn) {}

  void Run() {
    const ServerOptions& o = s_.opts_;
    remote_ = conn_.RemoteAddr();
    if (auto* tc = dynamic_cast<net::TLSConn*>(&conn_)) {
      // Go bounds the handshake by the shortest of the server's read and
      // write time-outs; the TLS layer has its own bound as well.
      Duration hto{0};
      for (Duration d : {o.readHeaderTimeout, o.readTimeout, o.writeTimeout})
        if (d > Duration::zero() && (hto == Duration::zero() || d < hto)) hto = d;
      if (hto > Duration::zero()) {
        (void)conn_.SetReadDeadline(Now() + hto);
        (void)conn_.SetWriteDeadline(Now() + hto);
      }
      auto st = tc->Handshake(base::Context::Background());
      if (!st) {
        s_.logf(fmt::format("http: TLS handshake error from {}: {}", remote_, st.error().Text()));
        return;
      }
      tls_ = tc->State();
    }
    int64_t maxHeader = o.maxHeaderBytes > 0 ? o.maxHeaderBytes : kDefaultMaxHeaderBytes;
    limit_ = static_cast<size_t>(maxHeader + kHeaderSlack);
    srv::ConnReader in(conn_);
    wbuf_.reserve(4096);
    for (bool first = true;; first = false) {
      MonoTime t0 = Now();
      if (first) {
        (void)conn_.SetReadDeadline(o.readHeaderTimeout > Duration::zero()
                                        ? t0 + o.readHeaderTimeout
                                        : After(o.readTimeout));
      } else if (in.Buffered().empty()) {
        Duration idle = o.idleTimeout > Duration::zero() ? o.idleTimeout : o.readTimeout;
        (void)conn_.SetReadDeadline(After(idle));
      }
      if (in.Buffered().empty()) {
        auto n = in.Fill(limit_);
        if (!n) return;
        if (!first) t0 = Now();
      }
      if (!serveOne(in, t0)) return;
      // A large head grew the buffer: an idle connection keeps none of it,
      // and the allocator is told to give the pages back.
      if (in.Shrink()) s_.trimSoon();
      if (!idle()) return;
    }
  }

 private:
  // A whole request head arrived. Until then a kept connection counts as
  // idle (and a fresh one as new), so that a graceful stop does not wait
  // for a client that trickles its headers.
  bool activate() {
    std::lock_guard lock(s_.mu_);
    if (!s_.conns_.contains(t_)) return false;  // closed by a shutdown meanwhile
    t_->state = Server::ConnTrack::kActive;
    t_->since = Now();
    return true;
  }

  bool idle() {
    if (s_.shuttingDown()) return false;
    std::lock_guard lock(s_.mu_);
    if (!s_.conns_.contains(t_)) return false;
    t_->state = Server::ConnTrack::kIdle;
    t_->since = Now();
    return true;
  }

  // Writes a canned error answer and ends the connection.
  void failRequest(const std::string& statusLine, const std::string& body,
                   std::string_view extraHeaders = "") {
    if (s_.opts_.writeTimeout > Duration::zero())
      (void)conn_.SetWriteDeadline(Now() + s_.opts_.writeTimeout);
    std::string out = "HTTP/1.1 " + statusLine;
    out += extraHeaders;
    out += kErrorHeaders;
    out += body;
    if (conn_.Write(out)) lingeringClose();
  }

  enum class Admission { kPlaced, kBusy, kGone };

  // Waits for a place for the request whose head was read, until the
  // deadline (and placeWait). Meanwhile it reads on into in (the body or a
  // next request, as far as the buffer takes), so that a client that hangs
  // up is noticed; a grant wakes that read by moving its deadline.
  Admission takePlace(srv::ConnReader& in, MonoTime deadline, std::string group) {
    const ServerOptions& o = s_.opts_;
    Server& s = s_;
    Server::ConnTrack& t = *t_;
    std::unique_lock lock(s.mu_);
    if (s.closed_ || !s.conns_.contains(t_)) return Admission::kGone;
    t.group = std::move(group);
    switch (s.places_.Ask(t)) {
      case Places::Answer::kPlaced:
        return Admission::kPlaced;
      case Places::Answer::kTooMany:
        s.logf(fmt::format("http: too many requests from {} wait for a place; answered 503",
                           t.client));
        s.busyLog_.Warn("http: requests answered 503 for want of a place", {{"client", t.client}});
        return Admission::kBusy;
      case Places::Answer::kWait:
        break;
    }
    t.state = Server::ConnTrack::kWaiting;
    t.since = Now();
    MonoTime end = deadline;
    if (o.placeWait > Duration::zero() && (end == net::kNoDeadline || Now() + o.placeWait < end))
      end = Now() + o.placeWait;
    bool gone = false;
    for (;;) {
      if (t.placed || !t.waiting || s.closed_ || !s.conns_.contains(t_)) break;
      MonoTime now = Now();
      if (end != net::kNoDeadline && now >= end) break;
      if (auto victim = s.places_.Shed(t, Nanos(now)); victim.seat) {
        auto& vt = static_cast<Server::ConnTrack&>(*victim.seat);
        s.logShed(vt, victim.writing);
        // Closed outside the lock: a TLS close may wait a moment to send
        // its alert.
        std::shared_ptr<net::Conn> vc = vt.conn;
        lock.unlock();
        (void)vc->Close();
        lock.lock();
        continue;
      }
      MonoTime tick = now + kWaitTick;
      if (end != net::kNoDeadline && end < tick) tick = end;
      if (in.Buffered().size() >= limit_) {
        // The buffer is full: the client is sending, not gone.
        t.placeCv.wait_until(lock, tick, [&] { return t.placed || s.closed_; });
        continue;
      }
      // The deadline is set before the grant is looked at: a grant made
      // after the look moves it again and so ends the read.
      (void)conn_.SetReadDeadline(tick);
      if (t.placed) break;
      lock.unlock();
      auto n = in.Fill(limit_);
      lock.lock();
      if (!n && !net::IsTimeout(n.error())) {
        gone = true;
        break;
      }
    }
    if (!t.placed) {
      s.places_.Leave(t);
      if (gone || s.closed_ || !s.conns_.contains(t_)) return Admission::kGone;
      s.logf(fmt::format("http: no place for a request from {} in time; answered 503", t.client));
      s.busyLog_.Warn("http: requests answered 503 for want of a place", {{"client", t.client}});
      return Admission::kBusy;
    }
    if (s.closed_ || gone) {
      lock.unlock();
      s.givePlace(t_);
      return Admission::kGone;
    }
    return Admission::kPlaced;
  }

  // Half-closes and reads what the client still sends, so that the answer is
  // not lost to a reset caused by unread input: for as long as its bytes
  // keep arriving (no pause of kLingerQuiet), within kLingerMax and
  // kLingerBytes. A client that sends on until its write fails sees the
  // answer once it has sent the rest.
  void lingeringClose() {
    (void)net::CloseWrite(conn_);
    MonoTime end = Now() + kLingerMax;
    MonoTime lastByte = Now();
    int64_t seen = conn_.Received().bytes;
    char buf[4096];
    size_t total = 0;
    while (total < kLingerBytes) {
      MonoTime now = Now();
      if (now >= end) break;
      (void)conn_.SetReadDeadline(std::min(end, lastByte + kLingerQuiet));
      auto n = conn_.Read(buf);
      net::Inflow in = conn_.Received();
      if (in.Counted() && in.bytes != seen) {
        // Bytes of a TLS record still on their way count as coming.
        seen = in.bytes;
        lastByte = std::max(lastByte, MonoTime(std::chrono::nanoseconds(in.lastNs)));
      }
      if (n) {
        total += *n;
        lastByte = std::max(lastByte, Now());
        continue;
      }
      if (!net::IsTimeout(n.error()) || Now() - lastByte >= kLingerQuiet) break;
    }
  }

  // Reads and answers one request; false when the connection must end.
  bool serveOne(srv::ConnReader& in, MonoTime t0) {
    const ServerOptions& o = s_.opts_;
    MonoTime hdrDeadline =
        o.readHeaderTimeout > Duration::zero() ? t0 + o.readHeaderTimeout : net::kNoDeadline;
    MonoTime wholeDeadline =
        o.readTimeout > Duration::zero() ? t0 + o.readTimeout : net::kNoDeadline;
    (void)conn_.SetReadDeadline(hdrDeadline != net::kNoDeadline ? hdrDeadline : wholeDeadline);
    (void)conn_.SetWriteDeadline(net::kNoDeadline);

    ServerRequest req;
    auto parser = std::make_unique<srv::RequestParser>(limit_);
    srv::ReadFailure f = parser->ReadHead(in, req);
    using srv::ReadFailure;
    switch (f.kind) {
      case ReadFailure::kNone:
        break;
      case ReadFailure::kNet:
        return false;  // the client went away or timed out: nothing to answer
      case ReadFailure::kTooLarge:
        failRequest("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        return false;
      case ReadFailure::kUnsupportedTE:
        failRequest("501 Not Implemented", "Unsupported transfer encoding");
        return false;
      case ReadFailure::kVersion:
        failRequest("505 HTTP Version Not Supported", "unsupported protocol version");
        return false;
      case ReadFailure::kBad: {
        std::string text = "400 Bad Request";
        if (!f.reason.empty()) text += ": " + f.reason;
        failRequest(text, text);
        return false;
      }
    }
    if (!activate()) return false;
    // The place is held until the handler is done; what is left of the
    // answer then is in memory and goes out without one.
    bool placeless = o.needsNoPlace && o.needsNoPlace(req);
    std::string group = !placeless && o.placeGroup ? o.placeGroup(req) : std::string();
    switch (placeless ? Admission::kPlaced : takePlace(in, wholeDeadline, std::move(group))) {
      case Admission::kPlaced:
        break;
      case Admission::kGone:
        return false;
      case Admission::kBusy:
        failRequest("503 Service Unavailable", "503 Service Unavailable",
                    fmt::format("\r\nRetry-After: {}", kRetryAfter));
        return false;
    }
    {
      std::lock_guard lock(s_.mu_);
      t_->state = Server::ConnTrack::kActive;
    }
    base::ScopeExit give([this] { s_.givePlace(t_); });
    (void)conn_.SetReadDeadline(wholeDeadline);
    if (o.writeTimeout > Duration::zero()) (void)conn_.SetWriteDeadline(Now() + o.writeTimeout);

    req.remoteAddr = remote_;
    req.tls = tls_;
    base::Context parent = o.baseContext ? o.baseContext() : base::Context::Background();
    auto [ctx, cancel] = base::WithCancel(parent);
    req.SetContext(ctx);
    bool closed;
    {
      std::lock_guard lock(s_.mu_);
      t_->cancelRequest = cancel;
      closed = !s_.conns_.contains(t_);
    }
    if (closed) cancel();

    std::shared_ptr<srv::Body> body;
    if (req.contentLength != 0) {
      body = req.contentLength < 0
                 ? std::make_shared<srv::Body>(in, std::move(parser), &req.trailer)
                 : std::make_shared<srv::Body>(in, req.contentLength);
      body->onFailure = [this, cancel = cancel](const base::Error& err) {
        if (base::Is(err, ErrBodyTooSlow)) {
          s_.logf(fmt::format("http: request body from {} too slow; closing", remote_));
          s_.slowLog_.Warn("http: slow request bodies closed", {{"client", t_->client}});
        }
        cancel();
      };
      body->pace.stall = o.bodyStallTimeout;
      body->pace.window = o.bodyRateWindow;
      body->pace.minRate = o.minBodyRate;
      body->pace.outer = wholeDeadline;
      body->pace.progress = &t_->body;
      req.body = body;
    }
    srv::AnswerPace pace;
    pace.stall = o.bodyStallTimeout;
    pace.window = o.bodyRateWindow;
    pace.minRate = o.minBodyRate;
    pace.outer = o.writeTimeout > Duration::zero() ? Now() + o.writeTimeout : net::kNoDeadline;
    pace.progress = &t_->answer;
    base::ScopeExit endPace([&pace] { pace.End(); });
    srv::Response::Env env{&conn_, &wbuf_, &o, [this] { return s_.shuttingDown(); },
                           [this](std::string_view l) { s_.logf(l); }};
    env.pace = &pace;
    env.heldWhole = &s_.heldWhole_;
    env.heldWholeLimit = kHeldWholeLimit;
    srv::Response w(std::move(env), req, body);

    std::string expect = req.header.Get("Expect");
    bool ok = true;
    if (req.header.HasToken("Expect", "100-continue")) {
      if (req.ProtoAtLeast(1, 1) && req.contentLength != 0 && body) {
        w.MarkCanContinue();
        body->pace.beforeWait = [&w]() -> base::Result<bool> {
          TW_RETURN_IF_ERROR(w.WriteContinue());
          return w.MayContinue();
        };
      }
    } else if (!expect.empty()) {
      w.SendExpectationFailed();
      ok = false;
    }

    if (ok) {
      try {
        s_.handler_(w, req);
        s_.givePlace(t_);
        w.Finish();
      } catch (const std::exception& e) {
        s_.logf(fmt::format("http: panic serving {}: {}", remote_, e.what()));
        ok = false;
      } catch (...) {
        s_.logf(fmt::format("http: panic serving {}: unknown exception", remote_));
        ok = false;
      }
    }
    if (w.Broken() && base::Is(w.WriteError(), ErrAnswerTooSlow)) {
      s_.logf(fmt::format("http: answer to {} taken too slowly; closing", remote_));
      s_.slowAnswerLog_.Warn("http: slow answers closed", {{"client", t_->client}});
    }
    bool drained = true;
    if (ok && !w.Broken() && !w.CloseAfterReply() && w.DrainAfterReply() && body &&
        !body->SawEOF()) {
      // The answer is out: the rest of a small body that follows its head a
      // moment later keeps the connection, read without a place; one that
      // does not come ends it.
      s_.givePlace(t_);
      drained = body->DiscardArrived(srv::Body::kMaxUnread, srv::Body::kPromptBody);
    }
    bool unreadBody = body && !body->SawEOF();
    if (body) {
      body->Detach();
      body->pace.beforeWait = nullptr;
    }
    req.body = std::make_shared<NoBody>();
    cancel();
    {
      std::lock_guard lock(s_.mu_);
      t_->cancelRequest = nullptr;
    }
    if (!ok || w.Broken()) return false;
    if (!drained) {
      // The answer went out before the rest of the body came: the client
      // may still be sending, and must read the answer rather than a reset.
      lingeringClose();
      return false;
    }
    if (w.CloseAfterReply() || s_.shuttingDown()) {
      if (unreadBody) {
        // What the client still sends is read without a place.
        s_.givePlace(t_);
        lingeringClose();
      }
      return false;
    }
    return true;
  }

  Server& s_;
  std::shared_ptr<Server::ConnTrack> t_;
  net::Conn& conn_;
  std::string remote_;
  std::optional<net::ConnectionState> tls_;
  size_t limit_ = 0;
  std::string wbuf_;
};

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(std::move(opts)), places_(placeLimits(opts_)) {}

Server::~Server() {
  (void)Close();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serving_ == 0; });
  }
  threads_.Wait();
}

void Server::logf(std::string_view line) const {
  if (opts_.errorLog)
    opts_.errorLog(line);
  else
    base::log::Warn(line);
}

void Server::untrack(const std::shared_ptr<ConnTrack>& t) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    forgetLocked(t);
    if (peakConns_ >= kTrimPeak && conns_.size() <= peakConns_ / kTrimShare) {
      peakConns_ = conns_.size();
      trim = true;
    }
  }
  cv_.notify_all();
  if (trim) trimAfterFlood();
}

void Server::threadEnded() {
  {
    std::lock_guard lock(mu_);
    --connThreads_;
  }
  cv_.notify_all();
}

void Server::trimAfterFlood() {
  // The threads of the flood are joined now (their stacks go back), and
  // the allocator returns the free pages their requests left in its
  // arenas.
  threads_.Reap();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Server::trimSoon() {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || shuttingDown()) return;
    if (trimDue_ == MonoTime{}) trimDue_ = Now() + kTrimDelay;
    if (!trimmerRunning_) trimmerRunning_ = start = true;
  }
  cv_.notify_all();
  if (!start) return;
  if (!threads_.Go([this] { trimLoop(); })) {
    // No thread to be had: the next flood's end trims instead.
    std::lock_guard lock(mu_);
    trimmerRunning_ = false;
    trimDue_ = {};
  }
}

void Server::trimLoop() {
  std::unique_lock lock(mu_);
  while (!closed_ && !shuttingDown()) {
    if (trimDue_ == MonoTime{}) {
      cv_.wait(lock);
    } else if (Now() < trimDue_) {
      cv_.wait_until(lock, trimDue_);
    } else {
      trimDue_ = {};
      lock.unlock();
      trimAfterFlood();
      lock.lock();
    }
  }
  trimmerRunning_ = false;
}

void Server::forgetLocked(const std::shared_ptr<ConnTrack>& t) {
  conns_.erase(t);
  if (!t->counted) return;
  t->counted = false;
  auto it = clientConns_.find(t->client);
  if (it != clientConns_.end() && --it->second <= 0) clientConns_.erase(it);
}

bool Server::admitLocked(const std::shared_ptr<ConnTrack>& t) {
  if (opts_.maxConnsPerClient > 0) {
    auto it = clientConns_.find(t->client);
    if (it != clientConns_.end() && it->second >= opts_.maxConnsPerClient) {
      logf(fmt::format("http: client {} over its connection cap; closed", t->client));
      capLog_.Warn("http: connections closed at the connection cap", {{"client", t->client}});
      return false;
    }
  }
  if (opts_.maxConns > 0 && conns_.size() >= static_cast<size_t>(opts_.maxConns)) {
    auto held = [&](const std::string& client) {
      auto it = clientConns_.find(client);
      return it == clientConns_.end() ? 0 : it->second;
    };
    // A client that holds more than its part of the connections (the cap
    // shared by the clients that hold some) gets no more room at the
    // others' expense, and its new connection costs no wait for room: at
    // the start of a burst the connections of another client, a phone
    // among them, are reached in the accept queue at once.
    const size_t mine = static_cast<size_t>(held(t->client));
    if (mine > 0 && clientConns_.size() > 1 &&
        mine * clientConns_.size() > static_cast<size_t>(opts_.maxConns)) {
      logf(fmt::format("http: too many connections; closed a new one from {}", t->client));
      capLog_.Warn("http: connections closed at the connection cap", {{"client", t->client}});
      return false;
    }
    // Room is made at the expense of whoever has waited longest without a
    // request: a connection that holds no place is only a promise.
    // A request waiting for a place goes only when no connection without
    // a request is left, but before one that came a moment ago and had no
    // time to send its request yet (a phone in its handshake). Among these,
    // the client that holds the most gives first, so that a burst from
    // other addresses closes a phone's connection last.
    std::shared_ptr<ConnTrack> oldest, oldestWaiting, oldestFresh;
    MonoTime fresh = Now() - kFreshConn;
    for (const auto& c : conns_) {
      if (c->state == ConnTrack::kActive) continue;
      auto& pick = c->state == ConnTrack::kWaiting ? oldestWaiting
                   : c->since > fresh              ? oldestFresh
                                                   : oldest;
      if (!pick) {
        pick = c;
        continue;
      }
      const int n = held(c->client), most = held(pick->client);
      if (n > most || (n == most && c->since < pick->since)) pick = c;
    }
    if (!oldest) oldest = oldestWaiting;
    if (!oldest) oldest = oldestFresh;
    if (!oldest) {
      logf(fmt::format("http: too many connections; closed a new one from {}", t->client));
      capLog_.Warn("http: connections closed at the connection cap", {{"client", t->client}});
      return false;
    }
    logf(fmt::format("http: too many connections; closed the longest waiting one, from {}",
                     oldest->client));
    capLog_.Warn("http: connections closed at the connection cap", {{"client", oldest->client}});
    (void)oldest->conn->Close();
    // Its request gets no place now, whatever comes free.
    places_.Leave(*oldest);
    oldest->placeCv.notify_one();
    forgetLocked(oldest);
  }
  conns_.insert(t);
  ++clientConns_[t->client];
  t->counted = true;
  peakConns_ = std::max(peakConns_, conns_.size());
  return true;
}

Places::Limits Server::placeLimits(const ServerOptions& o) {
  Places::Limits l;
  l.places = o.maxPlaces;
  l.perClient = o.maxPlacesPerClient;
  l.waitingPerClient = o.maxWaitingPerClient;
  l.perGroup = o.placeGroup ? o.maxPlacesPerGroup : 0;
  if (o.bodyStallTimeout > Duration::zero() || o.minBodyRate > 0) {
    l.shedAfter = kShedAfter;
    if (o.bodyStallTimeout > Duration::zero())
      l.shedAfter = std::min(l.shedAfter, o.bodyStallTimeout);
    l.minRate = o.minBodyRate;
  }
  return l;
}

void Server::logShed(const ConnTrack& victim, bool writing) {
  if (writing) {
    logf(fmt::format("http: closed a request from {} whose answer is not taken, for a waiting one",
                     victim.client));
    slowAnswerLog_.Warn("http: slow answers closed", {{"client", victim.client}});
    return;
  }
  logf(fmt::format("http: closed a request from {} whose body makes no progress, for a waiting one",
                   victim.client));
  slowLog_.Warn("http: slow request bodies closed", {{"client", victim.client}});
}

void Server::givePlace(const std::shared_ptr<ConnTrack>& t) {
  std::lock_guard lock(mu_);
  for (Places::Seat* seat : places_.Give(*t)) {
    auto& w = static_cast<ConnTrack&>(*seat);
    w.placeCv.notify_one();
    // The waiting thread reads its connection meanwhile: end that read.
    (void)w.conn->SetReadDeadline(Now());
  }
}

size_t Server::OpenConns() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

int Server::PlacesInUse() {
  std::lock_guard lock(mu_);
  return places_.InUse();
}

std::string Server::clientKey(const net::Conn& c) const {
  return opts_.clientKey ? opts_.clientKey(c) : hostOf(c);
}

base::Status Server::Serve(std::shared_ptr<net::Listener> ln) {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown()) return base::Fail(ErrServerClosed);
    listeners_.insert(ln);
    ++serving_;
  }
  struct Leave {
    Server& s;
    std::shared_ptr<net::Listener> ln;
    ~Leave() {
      {
        std::lock_guard lock(s.mu_);
        s.listeners_.erase(ln);
        --s.serving_;
      }
      s.cv_.notify_all();
    }
  } leave{*this, ln};

  Duration delay{0};
  for (;;) {
    auto c = ln->Accept();
    if (!c) {
      if (shuttingDown()) return base::Fail(ErrServerClosed);
      if (base::Is(c.error(), base::ErrClosed)) return base::Fail(c.error());
      delay = delay == Duration::zero() ? Duration(5ms) : std::min<Duration>(delay * 2, 1s);
      // Out of descriptors or memory: an operator must see it, whatever
      // level the server's own complaints are kept at.
      acceptLog_.Warn("http: Accept error; retrying", {{"err", c.error()}, {"in", delay}});
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, delay, [&] { return shuttingDown(); });
      continue;
    }
    delay = Duration::zero();
    if (opts_.acceptFilter && !opts_.acceptFilter(**c)) {
      (void)(*c)->Close();
      continue;
    }
    auto t = std::make_shared<ConnTrack>();
    t->conn = std::shared_ptr<net::Conn>(std::move(*c));
    t->client = clientKey(*t->conn);
    // A body's bytes count as they arrive, before a TLS record is whole.
    t->body.arrived = [c = t->conn.get()] {
      net::Inflow in = c->Received();
      return Places::Arrived{in.bytes, in.lastNs};
    };
    {
      std::unique_lock lock(mu_);
      if (shuttingDown()) {
        (void)t->conn->Close();
        return base::Fail(ErrServerClosed);
      }
      if (!admitLocked(t)) {
        (void)t->conn->Close();
        continue;
      }
      // The cap bounds threads too: the connection closed for this one
      // still runs down on its own thread, so this one waits for it.
      if (opts_.maxConns > 0 && !cv_.wait_for(lock, kThreadRoomWait, [&] {
            return shuttingDown() || connThreads_ < static_cast<size_t>(opts_.maxConns);
          })) {
        logf(fmt::format("http: too many connection threads; closed a new one from {}", t->client));
        capLog_.Warn("http: connections closed at the connection cap", {{"client", t->client}});
        forgetLocked(t);
        (void)t->conn->Close();
        continue;
      }
      ++connThreads_;
    }
    // Threads counted out have ended their work; joined here, before the
    // new one starts, they are gone and not merely ending beside it.
    if (opts_.maxConns > 0) threads_.Reap();
    auto started = threads_.Go([this, t]() mutable {
      ServerConnRunner(*this, t).Run();
      (void)t->conn->Close();
      untrack(t);
      // What the connection held goes before its thread is counted out, so
      // that little of the thread is left to run once another may start.
      t.reset();
      threadEnded();
    });
    if (!started) {
      threadEnded();
      // No thread to be had (a task limit, memory): this connection is
      // dropped, the server and its other connections go on.
      std::string remote = t->conn->RemoteAddr();
      (void)t->conn->Close();
      untrack(t);
      noThreadLog_.Warn("http: no thread for a connection; closed it",
                        {{"remote", remote}, {"err", started.error()}});
    }
  }
}

base::Status Server::ServeTLS(std::shared_ptr<net::Listener> ln) {
  if (!opts_.tlsConfig) return base::Fail(base::NewError("http: Server has no TLS configuration"));
  return Serve(net::TLSListener(std::move(ln), opts_.tlsConfig));
}

bool Server::closeIdleConns() {
  std::lock_guard lock(mu_);
  bool quiescent = true;
  MonoTime now = Now();
  for (auto it = conns_.begin(); it != conns_.end();) {
    const auto& t = *it;
    bool idle = t->state == ConnTrack::kIdle ||
                (t->state == ConnTrack::kNew && now - t->since > std::chrono::seconds(5));
    if (!idle) {
      quiescent = false;
      ++it;
      continue;
    }
    (void)t->conn->Close();
    auto gone = t;
    ++it;
    forgetLocked(gone);
  }
  return quiescent;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  inShutdown_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    for (const auto& ln : listeners_) (void)ln->Close();
  }
  cv_.notify_all();
  auto stop = base::AfterFunc(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  Duration interval = 1ms;
  base::Status result = base::Ok();
  for (;;) {
    bool quiet = closeIdleConns();
    {
      std::unique_lock lock(mu_);
      if (quiet && serving_ == 0) break;
      if (ctx.Err()) {
        result = base::Fail(ctx.Err());
        break;
      }
      cv_.wait_for(lock, interval);
    }
    interval = std::min<Duration>(interval * 2, 500ms);
  }
  stop();
  return result;
}

base::Status Server::Close() {
  inShutdown_.store(true, std::memory_order_release);
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& t : conns_) t->placeCv.notify_one();
    for (const auto& ln : listeners_) (void)ln->Close();
    for (const auto& t : conns_) {
      (void)t->conn->Close();
      if (t->cancelRequest) cancels.push_back(t->cancelRequest);
    }
  }
  // Outside the lock: a context's end runs whatever waits on it.
  for (auto& c : cancels) c();
  cv_.notify_all();
  return base::Ok();
}

}  // namespace tarnwick::http
