// The server: accepting, the per-connection loop, request parsing, and the
// graceful and immediate stops.
#include "internal/http/server.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/server_internal.h"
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

MonoTime Now() { return std::chrono::steady_clock::now(); }
MonoTime After(Duration d) { return d > Duration::zero() ? Now() + d : net::kNoDeadline; }

struct ReadFailure {
  enum Kind { kNone, kNet, kTooLarge, kBad, kUnsupportedTE, kVersion } kind = kNone;
  std::string reason;  // kBad: added after "400 Bad Request: " when not empty
  base::Error err;
};

ReadFailure Bad(std::string reason = {}) { return {ReadFailure::kBad, std::move(reason), {}}; }

bool ValidMethod(std::string_view m) { return ValidHeaderFieldName(m); }

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (!std::isdigit(static_cast<unsigned char>(v[5])) ||
      !std::isdigit(static_cast<unsigned char>(v[7])))
    return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool ValidHostHeader(std::string_view h) {
  for (char c : h) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b)) continue;
    switch (c) {
      case '!':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case '-':
      case '.':
      case ':':
      case ';':
      case '=':
      case '@':
      case '[':
      case ']':
      case '_':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<int64_t> ParseContentLength(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads one request's line and headers from in (at most limit bytes) into req.
ReadFailure ReadRequest(srv::ConnReader& in, size_t limit, ServerRequest& req) {
  // Empty lines before a request line are tolerated (a client's stray CRLF
  // after a body).
  for (int skipped = 0;;) {
    std::string_view b = in.Buffered();
    if (b.starts_with("\r\n") && skipped < 16) {
      in.Consume(2);
      ++skipped;
      continue;
    }
    if (b.starts_with("\n") && skipped < 16) {
      in.Consume(1);
      ++skipped;
      continue;
    }
    if (b.empty() || b == "\r") {
      auto n = in.Fill(limit);
      if (!n) return {ReadFailure::kNet, {}, n.error()};
      continue;
    }
    break;
  }
  size_t pos = 0, lineStart = 0, end = 0;
  for (;;) {
    std::string_view b = in.Buffered();
    size_t nl = b.find('\n', pos);
    if (nl == std::string_view::npos) {
      pos = b.size();
      if (b.size() >= limit) return {ReadFailure::kTooLarge, {}, {}};
      auto n = in.Fill(limit);
      if (!n) return {ReadFailure::kNet, {}, n.error()};
      if (*n == 0) return {ReadFailure::kTooLarge, {}, {}};
      continue;
    }
    size_t len = nl - lineStart;
    if (len > 0 && b[nl - 1] == '\r') --len;
    if (len == 0) {
      end = nl + 1;
      break;
    }
    lineStart = pos = nl + 1;
  }

  std::string_view block = in.Buffered().substr(0, end);
  auto nextLine = [&block]() {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  std::string_view first = nextLine();
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    in.Consume(end);
    return Bad();
  }
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = first.substr(sp2 + 1);
  if (!ValidMethod(method) || !ParseVersion(proto, req.protoMajor, req.protoMinor)) {
    in.Consume(end);
    return Bad();
  }
  req.method = std::string(method);
  req.proto = std::string(proto);
  req.requestURI = std::string(target);

  for (;;) {
    std::string_view line = nextLine();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation line: refused rather than joined, so that no
      // two readers of this request can disagree about its fields.
      in.Consume(end);
      return Bad();
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !ValidHeaderFieldName(line.substr(0, colon))) {
      in.Consume(end);
      return Bad();
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.header.Add(line.substr(0, colon), std::string(value));
  }
  in.Consume(end);

  if (req.protoMajor != 1) return {ReadFailure::kVersion, {}, {}};
  if (req.method == "CONNECT" && !target.starts_with("/")) {
    URL u;
    u.host = std::string(target);
    req.url = std::move(u);
  } else {
    auto u = ParseRequestURI(target);
    if (!u) return Bad();
    req.url = std::move(*u);
  }

  auto hosts = req.header.Values("Host");
  if (req.ProtoAtLeast(1, 1) && hosts.empty()) return Bad("missing required Host header");
  if (hosts.size() > 1) return Bad("too many Host headers");
  if (hosts.size() == 1 && !ValidHostHeader(hosts[0])) return Bad("malformed Host header");
  for (const auto& [k, vs] : req.header) {
    for (const auto& v : vs)
      if (!ValidHeaderFieldValue(v)) return Bad("invalid header value");
  }
  req.host = !req.url.host.empty() ? req.url.host : (hosts.empty() ? "" : hosts[0]);
  req.header.Del("Host");

  if (req.protoMinor == 0)
    req.close = req.header.HasToken("Connection", "close") ||
                !req.header.HasToken("Connection", "keep-alive");
  else
    req.close = req.header.HasToken("Connection", "close");

  // Body framing.
  bool chunked = false;
  if (req.header.Has("Transfer-Encoding")) {
    auto te = req.header.Values("Transfer-Encoding");
    req.header.Del("Transfer-Encoding");
    if (req.ProtoAtLeast(1, 1)) {
      if (te.size() != 1) return {ReadFailure::kUnsupportedTE, "too many transfer encodings", {}};
      if (!base::EqualFold(base::TrimSpace(te[0]), "chunked"))
        return {ReadFailure::kUnsupportedTE, "unsupported transfer encoding", {}};
      chunked = true;
      req.transferEncoding = {"chunked"};
    }
  }
  auto lens = req.header.Values("Content-Length");
  if (lens.size() > 1) {
    std::string_view firstLen = base::TrimSpace(lens[0]);
    for (const auto& l : lens)
      if (base::TrimSpace(l) != firstLen) return Bad();
    std::string keep(firstLen);
    req.header.Set("Content-Length", keep);
  }
  if (chunked) {
    // Chunked framing wins; a length beside it is dropped.
    req.header.Del("Content-Length");
    req.contentLength = -1;
  } else if (!lens.empty()) {
    auto n = ParseContentLength(lens[0]);
    if (!n) return Bad();
    req.contentLength = *n;
  } else {
    req.contentLength = 0;
  }
  return {};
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
  void failRequest(const std::string& statusLine, const std::string& body) {
    if (s_.opts_.writeTimeout > Duration::zero())
      (void)conn_.SetWriteDeadline(Now() + s_.opts_.writeTimeout);
    std::string out = "HTTP/1.1 " + statusLine + kErrorHeaders + body;
    if (conn_.Write(out)) lingeringClose();
  }

  // Half-closes and reads what the client still sends for a moment, so that
  // the answer is not lost to a reset caused by unread input.
  void lingeringClose() {
    (void)net::CloseWrite(conn_);
    (void)conn_.SetReadDeadline(Now() + 500ms);
    char buf[4096];
    size_t total = 0;
    while (total < (1 << 20)) {
      auto n = conn_.Read(buf);
      if (!n) break;
      total += *n;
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
    ReadFailure f = ReadRequest(in, limit_, req);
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
      body = std::make_shared<srv::Body>(
          in, req.contentLength < 0 ? srv::Body::Kind::kChunked : srv::Body::Kind::kLength,
          req.contentLength, &req.trailer, limit_);
      body->onFailure = [cancel = cancel](const base::Error&) { cancel(); };
      req.body = body;
    }
    srv::Response::Env env{&conn_, &wbuf_, &o, [this] { return s_.shuttingDown(); },
                           [this](std::string_view l) { s_.logf(l); }};
    srv::Response w(std::move(env), req, body);

    std::string expect = req.header.Get("Expect");
    bool ok = true;
    if (req.header.HasToken("Expect", "100-continue")) {
      if (req.ProtoAtLeast(1, 1) && req.contentLength != 0 && body) {
        w.MarkCanContinue();
        body->beforeFirstRead = [&w] { return w.WriteContinue(); };
      }
    } else if (!expect.empty()) {
      w.SendExpectationFailed();
      ok = false;
    }

    if (ok) {
      try {
        s_.handler_(w, req);
        w.Finish();
      } catch (const std::exception& e) {
        s_.logf(fmt::format("http: panic serving {}: {}", remote_, e.what()));
        ok = false;
      } catch (...) {
        s_.logf(fmt::format("http: panic serving {}: unknown exception", remote_));
        ok = false;
      }
    }
    bool unreadBody = body && !body->SawEOF();
    if (body) {
      body->Detach();
      body->beforeFirstRead = nullptr;
    }
    req.body = std::make_shared<NoBody>();
    cancel();
    {
      std::lock_guard lock(s_.mu_);
      t_->cancelRequest = nullptr;
    }
    if (!ok || w.Broken()) return false;
    if (w.CloseAfterReply() || s_.shuttingDown()) {
      if (unreadBody) lingeringClose();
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
    : handler_(std::move(handler)), opts_(std::move(opts)) {}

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
  {
    std::lock_guard lock(mu_);
    conns_.erase(t);
  }
  cv_.notify_all();
}

size_t Server::OpenConns() {
  std::lock_guard lock(mu_);
  return conns_.size();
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
      logf(fmt::format("http: Accept error: {}; retrying in {}", c.error().Text(),
                       base::FormatDuration(delay)));
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, delay, [&] { return shuttingDown(); });
      continue;
    }
    delay = Duration::zero();
    auto t = std::make_shared<ConnTrack>();
    t->conn = std::shared_ptr<net::Conn>(std::move(*c));
    {
      std::lock_guard lock(mu_);
      if (shuttingDown()) {
        (void)t->conn->Close();
        return base::Fail(ErrServerClosed);
      }
      conns_.insert(t);
    }
    threads_.Go([this, t] {
      ServerConnRunner(*this, t).Run();
      (void)t->conn->Close();
      untrack(t);
    });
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
    it = conns_.erase(it);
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
