/*
 * Connects to a relay over TLS, introduces itself with a token, and offers the streams the relay
 * opens as a net::Listener. Dial sets up the connection and passes it to newSession, which runs
 * the text handshake and then gives the connection to a Mux; the handshake must take no byte
 * beyond its reply line, as frames follow on the same connection. An accept loop starts one task
 * per stream to read the header that names the relayed client, and Accept takes the finished
 * streams from a queue under one mutex. The end of the Mux ends everything else: closing it stops
 * the loop, the waiting tasks and Accept.
 */
#include "internal/tunnel/tunnel.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/base/log.h"
#include "internal/base/log_limit.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"

namespace tarnwick::tunnel {

// Differs from the MuxConfig defaults in the keep-alive interval, 15 s instead of 30. With 10 s to
// wait for the answer, a silent peer is noticed after about 25 s.
MuxConfig yamuxConfig() {
  MuxConfig c;
  c.acceptBacklog = 256;
  c.enableKeepAlive = true;
  c.keepAliveInterval = std::chrono::seconds(15);
  c.connectionWriteTimeout = std::chrono::seconds(10);
  c.maxStreamWindowSize = 256 * 1024;
  c.streamCloseTimeout = std::chrono::minutes(5);
  c.streamOpenTimeout = std::chrono::seconds(75);
  return c;
}

std::string sanitize(std::string_view s) {
  std::string out;
  size_t chars = 0;
  while (!s.empty() && chars < 200) {
    base::Rune r = base::DecodeRune(s);
    // A decoded length of 0 still counts as one byte, so the loop moves on; the min below keeps
    // remove_prefix within the string.
    size_t size = r.len == 0 ? 1 : r.len;
    out.push_back(r.r >= 0x20 && r.r <= 0x7e ? char(r.r) : '?');
    chars++;
    s.remove_prefix(std::min(size, s.size()));
  }
  return out;
}

// Reads byte by byte so that nothing behind the newline is consumed: after the handshake those
// bytes belong to the Mux. The newline is not returned. A line of exactly limit bytes passes, one
// byte more gives ErrLineTooLong.
base::Result<std::string> readLine(base::io::Reader& r, size_t limit) {
  std::string line;
  char c;
  for (;;) {
    auto n = r.Read(std::span<char>(&c, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) continue;
    if (c == '\n') return line;
    if (line.size() >= limit) return base::Fail(ErrLineTooLong);
    line.push_back(c);
  }
}

// Accepts printable ASCII without the space. Bytes from 0x80 up fail whether char is signed (below
// '!') or unsigned (above '~').
bool validSlugish(std::string_view s) {
  if (s.empty() || s.size() > kMaxSlugLen) return false;
  for (char c : s)
    if (c < '!' || c > '~') return false;
  return true;
}

base::Status validAddr(std::string_view s) {
  if (s.empty() || s.size() > kMaxAddrLen)
    return base::Failf("{}: address length {}", ErrBadHeader, s.size());
  auto hp = net::SplitHostPort(s);
  if (!hp) return base::Failf("{}: {}", ErrBadHeader, hp.error().Text());
  const auto& [host, port] = *hp;
  in6_addr a6;
  in_addr a4;
  // The bracket picks the family, so an IPv4 address in brackets is refused, as it is parsed as
  // IPv6.
  bool bracketed = !s.empty() && s.front() == '[';
  bool ok = bracketed ? ::inet_pton(AF_INET6, host.c_str(), &a6) == 1
                      : ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
  if (!ok) return base::Failf("{}: {} is not a numeric address", ErrBadHeader, base::Quote(host));
  // Checked first, so ParsePort sees nothing but one to five decimal digits; signs and spaces
  // never reach it.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !net::ParsePort(port))
    return base::Failf("{}: invalid port {}", ErrBadHeader, base::Quote(port));
  return base::Ok();
}

base::Result<std::string> ReadHeader(base::io::Reader& r) {
  char head[5];
  TW_RETURN_IF_ERROR(base::io::ReadFull(r, std::span<char>(head, 5)));
  if (std::string_view(head, 4) != std::string_view("TW1\n", 4))
    return base::Failf("{}: bad magic", ErrBadHeader);
  // Without the cast a length above 127 would turn negative where char is signed, and then into a
  // huge size_t.
  size_t n = uint8_t(head[4]);
  if (n == 0 || n > kMaxAddrLen) return base::Failf("{}: address length {}", ErrBadHeader, n);
  std::string addr(n, '\0');
  TW_RETURN_IF_ERROR(base::io::ReadFull(r, std::span<char>(addr.data(), n)));
  TW_RETURN_IF_ERROR(validAddr(addr));
  return addr;
}

namespace {

// The token is sent inside a line that ends with a newline, so whitespace in it would split or cut
// short the hello.
bool validToken(std::string_view t) {
  if (t.empty() || t.size() > kMaxTokenLen) return false;
  return t.find_first_of(" \t\r\n") == std::string_view::npos;
}

// A deadline that has passed already, which fails any pending I/O at once.
const base::MonoTime kPast = base::MonoTime{} + std::chrono::nanoseconds(1);

}  // namespace

// Sends the hello and returns the slug from an "OK " reply. It does not close conn on failure;
// newSession does that. On success the deadline is cleared, because the Mux goes on using the
// connection.
base::Result<std::string> clientHandshake(const base::Context& ctx, net::Conn& conn,
                                          std::string_view token) {
  if (auto d = ctx.Deadline()) (void)conn.SetDeadline(*d);
  // Covers a context that is cancelled before its deadline: moving the connection's deadline into
  // the past makes a blocked read or write return.
  auto stop = base::AfterFunc(ctx, [&conn] { (void)conn.SetDeadline(kPast); });
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    (void)stop();
    return base::Fail(std::move(e));
  };
  // The connection's deadline is the context's: its expiry may be seen on
  // the connection a moment before the context itself has ended.
  auto ended = [&] {
    auto d = ctx.Deadline();
    return ctx.Done() || (d && std::chrono::steady_clock::now() >= *d);
  };
  // When the clock has passed the deadline but the context has not ended yet, there is no context
  // error to report, so the deadline error stands in.
  auto ctxErr = [&] { return ctx.Done() ? ctx.Err() : base::ErrDeadlineExceeded; };
  if (auto st = conn.Write("TW1 HELLO " + std::string(token) + "\n"); !st) {
    if (ended()) return fail(ctxErr());
    return fail(base::Errorf("tunnel: send hello: {}", st.error()));
  }
  auto line = readLine(conn, kMaxReplyLen);
  if (!line) {
    if (ended()) return fail(ctxErr());
    return fail(base::Errorf("tunnel: read hello reply: {}", line.error()));
  }
  std::string_view reply = *line;
  if (reply.starts_with("OK ")) {
    std::string slug(reply.substr(3));
    if (!validSlugish(slug))
      return fail(base::Errorf("tunnel: relay sent bad slug {}", base::Quote(slug)));
    // Tested before the deadline is cleared. If the callback can no longer be stopped, the context
    // has ended and conn may carry a deadline in the past, so the handshake fails although the
    // relay said OK.
    if (!stop()) return base::Fail(ctx.Err());
    (void)conn.SetDeadline(net::kNoDeadline);
    return slug;
  }
  // Must come before the general "ERR " test, which would match this reply too and lose the
  // distinct ErrSlugInUse.
  if (reply == "ERR slug_in_use") return fail(base::Errorf("{}: {}", ErrRefused, ErrSlugInUse));
  if (reply.starts_with("ERR "))
    return fail(base::Errorf("{}: {}", ErrRefused, sanitize(reply.substr(4))));
  return fail(base::Errorf("tunnel: unexpected hello reply {}", base::Quote(sanitize(reply))));
}

// ---- the listener ----

namespace {

// A stream, handed on by the task that read its header, whose remote
// address is the relayed client's.
class streamConn final : public net::Conn {
 public:
  streamConn(std::shared_ptr<net::Conn> s, std::string remote)
      : s_(std::move(s)), remote_(std::move(remote)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  base::Status Write(std::string_view data) override { return s_->Write(data); }
  base::Status Close() override { return s_->Close(); }
  base::Status SetDeadline(base::MonoTime t) override { return s_->SetDeadline(t); }
  base::Status SetReadDeadline(base::MonoTime t) override { return s_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::MonoTime t) override { return s_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return remote_; }
  // The stream's bytes as its frames arrive, before a frame is whole: a
  // relayed body keeps its pace by them, as a direct one does.
  net::Inflow Received() const override { return s_->Received(); }

 private:
  std::shared_ptr<net::Conn> s_;
  const std::string remote_;
};

}  // namespace

// Each stream holds one slot in busy_ from the accept loop until Accept takes it or its task gives
// up. start() must run before Accept can return a stream.
class listener final : public net::Listener {
 public:
  listener(std::shared_ptr<Mux> mux, std::string addr, base::Duration header)
      : mux_(std::move(mux)), addr_(std::move(addr)), header_(header) {}
  // The order matters: closing the Mux makes AcceptStream and pending header reads fail, and the
  // accept loop then wakes the tasks that wait for Accept. Waiting first would block for as long
  // as the session lives.
  ~listener() override {
    (void)mux_->Close();
    tasks_.Wait();
  }

  [[nodiscard]] base::Status start() {
    return tasks_.Go([this] { acceptLoop(); });
  }

  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Tested before the queue, so a stream that is ready but not taken when the session ends is
      // not handed out; its own task closes it.
      if (mux_->Done().Done() || closed_) break;
      if (!ready_.empty()) {
        // Points into the stack of the task in handshakeStream. That task cannot return without
        // mu_, so the offer stays valid until conn has been moved out and the lock is released.
        offer* o = ready_.front();
        ready_.pop_front();
        o->taken = true;
        // The slot is free once the stream is taken, not when its header
        // task next runs: the stream after it finds room at once.
        busy_--;
        cv_.notify_all();
        return std::move(o->conn);
      }
      cv_.wait(lock);
    }
    return base::Fail(base::Errorf("accept tunnel {}: {}", addr_, base::ErrClosed));
  }

  // Does not touch closed_: the accept loop sets it and wakes Accept once AcceptStream fails.
  base::Status Close() override {
    (void)mux_->Close();
    return base::Ok();
  }

  std::string Addr() const override { return addr_; }

 private:
  struct offer {
    std::unique_ptr<net::Conn> conn;
    bool taken = false;
  };

  void acceptLoop() {
    for (;;) {
      auto s = mux_->AcceptStream();
      if (!s) break;
      bool slot = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The slot is taken before the task starts, so a burst of streams cannot start more tasks
        // than the limit. It is given back exactly once: by Accept, by a task whose stream was not
        // taken, or below when no task could be started.
        if (busy_ < kMaxPendingStreams) {
          busy_++;
          slot = true;
        }
      }
      if (!slot) {
        (void)(*s)->Close();
        continue;
      }
      // Shared with the task, so that the stream can still be closed here if the task cannot be
      // started.
      auto c = std::shared_ptr<net::Conn>(std::move(*s));
      auto st = tasks_.Go([this, c]() mutable {
        if (handshakeStream(std::move(c))) return;  // Accept freed its slot
        std::lock_guard<std::mutex> lock(mu_);
        busy_--;
      });
      if (!st) {
        // This stream only: the session and its other streams go on.
        // Once a minute at most: a flood of streams is refused stream by stream.
        static base::log::LogLimiter refused;
        refused.Warn("tunnel: stream refused", {{"err", st.error()}});
        (void)c->Close();
        std::lock_guard<std::mutex> lock(mu_);
        busy_--;
      }
    }
    // The session has ended: wake Accept and the header tasks that wait
    // for it.
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so a task that has just checked its wait condition cannot miss the wake-up.
    closed_ = true;
    cv_.notify_all();
  }

  // Whether Accept took the stream.
  bool handshakeStream(std::shared_ptr<net::Conn> s) {
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + header_);
    // The deadline is one fixed moment for the whole header; bytes that trickle in do not extend
    // it.
    auto addr = ReadHeader(*s);
    if (!addr) {
      (void)s->Close();
      return false;
    }
    (void)s->SetReadDeadline(net::kNoDeadline);
    // The handle moves into the offer; the shared owner here only closes.
    offer o;
    o.conn = std::make_unique<streamConn>(std::move(s), *addr);
    std::unique_lock<std::mutex> lock(mu_);
    // The queue holds the address of a local variable, so this function must not return while the
    // entry is still queued.
    ready_.push_back(&o);
    cv_.notify_all();
    cv_.wait(lock, [&] { return o.taken || closed_; });
    // Looked at before closed_, since both may be true: Accept then owns the stream and o.conn is
    // empty.
    if (o.taken) return true;
    // Not taken means still queued, so the pointer has to go before o does.
    for (auto it = ready_.begin(); it != ready_.end(); ++it)
      if (*it == &o) {
        ready_.erase(it);
        break;
      }
    lock.unlock();
    (void)o.conn->Close();
    return false;
  }

  // Constant after construction.
  const std::shared_ptr<Mux> mux_;
  const std::string addr_;
  const base::Duration header_;

  std::mutex mu_;  // guards ready_, busy_, closed_
  std::condition_variable cv_;
  // In the order in which the headers were completed, which may differ from the order in which the
  // streams were opened.
  std::deque<offer*> ready_;
  int busy_ = 0;  // streams between acceptance and Accept
  bool closed_ = false;

  base::ThreadGroup tasks_;
};

// ---- Session ----

Session::Session(std::string slug, std::shared_ptr<Mux> mux, std::shared_ptr<listener> ln)
    : slug_(std::move(slug)), mux_(std::move(mux)), ln_(std::move(ln)) {}

// The listener may outlive the session through the shared pointer Listener() returned; its Accept
// then fails with ErrClosed.
Session::~Session() { (void)mux_->Close(); }

std::shared_ptr<net::Listener> Session::Listener() const { return ln_; }
const base::Context& Session::Done() const { return mux_->Done(); }
base::Status Session::Close() { return mux_->Close(); }
base::Error Session::Err() const { return mux_->Err(); }
size_t Session::NumStreams() const { return mux_->NumStreams(); }

// Owns conn and closes it on every failure; Mux::Server does so itself when it fails. setup bounds
// the handshake alone, while header is the time each later stream gets for its header.
base::Result<std::unique_ptr<Session>> newSession(const base::Context& ctx,
                                                  std::unique_ptr<net::Conn> conn,
                                                  std::string_view token, base::Duration setup,
                                                  base::Duration header, MuxConfig cfg) {
  if (!validToken(token)) {
    (void)conn->Close();
    return base::Fail(base::NewError("tunnel: invalid token"));
  }
  auto [sctx, cancel] = base::WithTimeout(ctx, setup);
  auto slug = clientHandshake(sctx, *conn, token);
  // The session's life is not tied to ctx: once the handshake is over, cancelling ctx no longer
  // affects it.
  cancel();
  if (!slug) {
    (void)conn->Close();
    return base::Fail(slug.error());
  }
  std::string local = conn->LocalAddr();
  // This side dialled, yet it takes the server role, because the relay is the one that opens
  // streams. The local address is read above, before conn moves away.
  auto made = Mux::Server(std::move(conn), cfg);
  if (!made) return base::Fail(made.error());
  auto mux = std::shared_ptr<Mux>(std::move(*made));
  auto ln = std::make_shared<listener>(mux, local, header);
  if (auto st = ln->start(); !st) {
    (void)mux->Close();
    return base::Failf("tunnel: start session: {}", st.error());
  }
  return std::make_unique<Session>(std::move(*slug), mux, std::move(ln));
}

base::Result<std::unique_ptr<Session>> dial(const base::Context& ctx, std::string_view endpoint,
                                            std::string_view token,
                                            std::shared_ptr<const net::TLSConfig> tlsConfig,
                                            base::Duration setup, base::Duration header) {
  if (!tlsConfig) return base::Fail(base::NewError("tunnel: nil TLS config"));
  // Repeated in newSession, but tested here as well so that a bad token fails before a connection
  // is made.
  if (!validToken(token)) return base::Fail(base::NewError("tunnel: invalid token"));
  auto [sctx, cancel] = base::WithTimeout(ctx, setup);
  auto cfg = std::make_shared<net::TLSConfig>(*tlsConfig);
  auto conn = net::DialTLS(sctx, endpoint, cfg);
  if (!conn) {
    cancel();
    return base::Fail(base::Errorf("tunnel: dial {}: {}", endpoint, conn.error()));
  }
  // The rest of the 10 seconds is the hello's.
  auto left = sctx.Remaining();
  // Cancelled only after the remaining time was read. With a setup of 10 s and a dial of 3 s, the
  // hello has 7 s left.
  cancel();
  base::Duration rest = left ? *left : setup;
  // Passes the caller's ctx, as sctx has just been cancelled and would fail the handshake at once.
  return newSession(ctx, std::move(*conn), token, rest, header, yamuxConfig());
}

base::Result<std::unique_ptr<Session>> Dial(const base::Context& ctx, std::string_view endpoint,
                                            std::string_view token,
                                            std::shared_ptr<const net::TLSConfig> tlsConfig) {
  return dial(ctx, endpoint, token, std::move(tlsConfig), kSetupTimeout, kHeaderTimeout);
}

}  // namespace tarnwick::tunnel
