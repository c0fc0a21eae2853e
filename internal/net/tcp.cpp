/*
 * Turns addresses into listeners and connections over non-blocking stream sockets. Listen and Dial
 * split and check the address, resolve it where needed and open a socket; they hand out a
 * TCPListener or a SocketConn, which keep their descriptor in a Socket. Read, Write and Accept
 * share one pattern: check for a close (and a deadline, for Read and Write), try the system call,
 * and on EAGAIN wait in the Socket and start over. Each holds a Socket::Op throughout, so the
 * descriptor stays valid while another thread closes. The functions at the end reach socket
 * options through the Conn interface.
 */
#include "internal/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/text.h"
#include "internal/net/addr.h"
#include "internal/net/lookup.h"
#include "internal/net/socket.h"
#include "internal/net/tls.h"

namespace tarnwick::net {
namespace {

using base::Error;
using base::Result;
using base::Status;

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sa->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string host;
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      // An IPv4 client of a dual-stack socket is shown as the IPv4 address.
      inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], buf, sizeof buf);
      host = buf;
    } else {
      inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
      host = buf;
      // A link-local address means nothing without its interface, so the scope is appended as
      // %name, or as its number when no name is found for it.
      if (sa->sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE] = {0};
        host += '%';
        host += if_indextoname(sa->sin6_scope_id, ifname) ? std::string(ifname)
                                                          : std::to_string(sa->sin6_scope_id);
      }
    }
    return JoinHostPort(host, std::to_string(ntohs(sa->sin6_port)));
  }
  if (ss.ss_family == AF_UNIX) return "pipe";
  return "?";
}

// Has to run while the descriptor is open. SocketConn and TCPListener keep the text, so they can
// still give their address after Close.
std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(ss);
}

std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(ss);
}

// Results are ignored: a socket that refuses an option still carries data. TCP_NODELAY sends small
// writes at once instead of holding them back for an acknowledgement.
void TuneTCP(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Dead peers are noticed within a minute or so, as Go's default keep-alive does.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// A connected stream socket.
class SocketConn final : public SocketConnBase<Conn> {
 public:
  SocketConn(int fd, std::string proto)
      : SocketConnBase(fd), proto_(std::move(proto)), local_(LocalOf(fd)), remote_(PeerOf(fd)) {}

  Result<size_t> Read(std::span<char> buf) override {
    // recv with a length of 0 would return 0, which the loop below takes for the end of the
    // stream.
    if (buf.empty()) return size_t{0};
    Socket::Op op(sock_);
    if (!op) return base::Fail(opError("read", closedError()));
    // A read that filled the whole buffer last time is likely to find more
    // at once; after a short one the peer has usually sent all it had (a
    // request, a record), so wait for data first rather than make a recv
    // that fails with EAGAIN before every wait.
    bool wait = !lastFilled_;
    for (;;) {
      if (sock_.Closed()) return base::Fail(opError("read", closedError()));
      if (sock_.ReadExpired()) return base::Fail(opError("read", base::ErrTimeout));
      if (wait) {
        sock_.Wait(Socket::kRead);
        wait = false;
        continue;
      }
      ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), 0);
      if (n > 0) {
        // With a 16-byte buffer, a recv of 16 makes the next Read try recv at once, and a recv of
        // 5 makes it wait first. The flag starts false, so the first Read waits.
        lastFilled_ = static_cast<size_t>(n) == buf.size();
        inflow_.Add(static_cast<size_t>(n));
        return static_cast<size_t>(n);
      }
      if (n == 0) return base::Fail(base::ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.Closed()) return base::Fail(opError("read", closedError()));
        return base::Fail(base::ErrnoError(fmt::format("read {}", proto_), pathText(), errno));
      }
      wait = true;
    }
  }

  // Sends until data is empty, dropping from the front what the socket took: of 10 bytes with 6
  // sent, the next send starts at the seventh. A failure can come after part of data has gone out,
  // and the caller is not told how much. Unlike Read, this tries first and waits only when the
  // socket takes no more.
  Status Write(std::string_view data) override {
    Socket::Op op(sock_);
    if (!op) return base::Fail(opError("write", closedError()));
    while (!data.empty()) {
      if (sock_.Closed()) return base::Fail(opError("write", closedError()));
      if (sock_.WriteExpired()) return base::Fail(opError("write", base::ErrTimeout));
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it, SIGPIPE would
      // by default end the process.
      ssize_t n = ::send(sock_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.Closed()) return base::Fail(opError("write", closedError()));
        return base::Fail(base::ErrnoError(fmt::format("write {}", proto_), pathText(), errno));
      }
      sock_.Wait(Socket::kWrite);
    }
    return base::Ok();
  }

  size_t Buffered() override {
    Socket::Op op(sock_);
    int n = 0;
    if (!op || ::ioctl(sock_.fd(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  // Polls the descriptor alone, without the eventfd that Close and deadline changes write to. The
  // end of the stream also counts as readable, and the next Read then returns ErrEOF.
  bool WaitReadable(base::Duration limit) override {
    Socket::Op op(sock_);
    if (!op) return false;
    pollfd p{sock_.fd(), POLLIN, 0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int n;
    do {
      n = ::ppoll(&p, 1, &ts, nullptr);
    } while (n < 0 && errno == EINTR);
    bool readable = n > 0 && (p.revents & POLLIN) != 0;
    // The next Read finds the bytes at once: no wait before its recv.
    if (readable) lastFilled_ = true;
    return readable;
  }

  Inflow Received() const override { return inflow_.Get(); }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Status SetResetOnClose(bool on) {
    Socket::Op op(sock_);
    if (!op) return base::Fail(opError("setsockopt", closedError()));
    if (!SetZeroLinger(sock_.fd(), on))
      return base::Fail(base::ErrnoError(fmt::format("setsockopt {}", proto_), pathText(), errno));
    // The flag follows the linger, so Close skips its shutdown just when closing the descriptor
    // will reset the connection. If setsockopt fails, the flag stays as it was.
    sock_.SetAbortiveClose(on);
    return base::Ok();
  }

  // Acts on Write through polling: the kernel stops reporting the socket writable once the bytes
  // not yet sent reach the limit, so less data queues up ahead of what is written next.
  Status SetUnsentLimit(int bytes) {
    Socket::Op op(sock_);
    if (!op) return base::Fail(opError("setsockopt", closedError()));
    if (::setsockopt(sock_.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0)
      return base::Fail(base::ErrnoError(fmt::format("setsockopt {}", proto_), pathText(), errno));
    return base::Ok();
  }

  // Ends just the sending side: the peer reads the end of the stream, while Read here goes on
  // working. The Socket is not marked closed, so the descriptor stays until Close or destruction.
  Status CloseWrite() {
    Socket::Op op(sock_);
    if (!op) return base::Fail(opError("close", closedError()));
    if (::shutdown(sock_.fd(), SHUT_WR) != 0)
      return base::Fail(base::ErrnoError(fmt::format("close {}", proto_), pathText(), errno));
    return base::Ok();
  }

 private:
  std::string pathText() const { return fmt::format("{}->{}", local_, remote_); }
  static Error closedError() {
    return base::WrapErrors("use of closed network connection", {base::ErrClosed});
  }
  Error opError(std::string_view op, const Error& cause) const {
    return base::WrapErrors(fmt::format("{} {} {}: {}", op, proto_, pathText(), cause.Text()),
                            {cause});
  }

  const std::string proto_;
  const std::string local_;
  const std::string remote_;
  bool lastFilled_ = false;  // the last Read filled its buffer; used by the one reader only
  InflowCounter inflow_;
};

class TCPListener final : public Listener {
 public:
  explicit TCPListener(int fd) : sock_(fd), addr_(LocalOf(fd)) {}

  Result<std::unique_ptr<Conn>> Accept() override {
    Socket::Op op(sock_);
    if (!op) return base::Fail(closedError());
    for (;;) {
      if (sock_.Closed()) return base::Fail(closedError());
      // On Linux the accepted descriptor does not inherit O_NONBLOCK from the listener, so the
      // flag is given here; SocketConn's loops count on EAGAIN instead of a recv that blocks.
      int fd = ::accept4(sock_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        TuneTCP(fd);
        return std::unique_ptr<Conn>(std::make_unique<SocketConn>(fd, "tcp"));
      }
      // ECONNABORTED means that a client left while it was still queued, which says nothing about
      // the listener, so the next one is taken.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.Closed()) return base::Fail(closedError());
        return base::Fail(base::ErrnoError("accept tcp", addr_, errno));
      }
      sock_.Wait(Socket::kRead);
    }
  }

  Status Close() override {
    sock_.Close();
    return base::Ok();
  }

  std::string Addr() const override { return addr_; }

 private:
  Error closedError() const {
    return base::WrapErrors(fmt::format("accept tcp {}: use of closed network connection", addr_),
                            {base::ErrClosed});
  }

  Socket sock_;
  const std::string addr_;
};

// Parallel lists: lens[i] is the length of addrs[i], as bind and connect need it. A successful
// Resolve returns at least one address.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Resolves host within ctx: a resolver that does not answer holds the
// caller no longer than its context lasts.
Result<Resolved> Resolve(const base::Context& ctx, const std::string& host, const std::string& port,
                         bool passive, std::string_view op, std::string_view addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  LookupResult found = LookupAddrInfo(ctx, host, port, hints);
  // Looked at before rc, which stays 0 when the context ended; the empty list would otherwise be
  // reported as no suitable address.
  if (Error err = found.ctxErr) {
    if (base::Is(err, base::ErrDeadlineExceeded))
      return base::Fail(
          base::WrapErrors(fmt::format("{} tcp {}: lookup {}: i/o timeout", op, addr, host),
                           {err, base::ErrTimeout}));
    if (base::Is(err, base::ErrCanceled))
      return base::Fail(base::WrapErrors(
          fmt::format("{} tcp {}: lookup {}: operation was canceled", op, addr, host), {err}));
    return base::Fail(base::Errorf("{} tcp {}: lookup {}: {}", op, addr, host, err));
  }
  const int rc = found.rc;
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? base::ErrnoText(found.errnum) : gai_strerror(rc);
    if (rc == EAI_NONAME) why = "no such host";
    return base::Fail(base::NewError(
        fmt::format("{} tcp {}: lookup {}: {}", op, addr, host, base::ToLower(why))));
  }
  addrinfo* res = found.list.get();
  Resolved out;
  // IPv4 first, as Go's dialer prefers for a host name with both kinds.
  for (int pass = 0; pass < 2; ++pass) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      // Pass 0 keeps the IPv4 entries and pass 1 the IPv6 ones, each in the resolver's order: v6
      // A, v4 B, v6 C comes out as B, A, C.
      if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      out.addrs.push_back(ss);
      out.lens.push_back(ai->ai_addrlen);
    }
  }
  if (out.addrs.empty())
    return base::Fail(base::NewError(fmt::format("{} tcp {}: no suitable address", op, addr)));
  return out;
}

Result<int> ListenOn(const sockaddr* sa, socklen_t len, bool dualStack, std::string_view addr) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("listen tcp", addr, errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    // Set before bind, since it cannot be changed afterwards. With 0 the socket also takes IPv4
    // clients, whose addresses then appear in the mapped form that FormatSockaddr unwraps.
    int v6only = dualStack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen tcp", addr, e));
  }
  return fd;
}

bool HaveIPv6() {
  static const bool have = [] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return have;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(std::string_view addr) {
  TW_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  auto& [host, port] = hp;
  auto portNum = ParsePort(port);
  if (!portNum) return base::Fail(base::Errorf("listen tcp {}: {}", addr, portNum.error()));
  // A wildcard host listens on every interface of both families, as Go does.
  if (host.empty() || host == "::" || host == "0.0.0.0") {
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_any;
    sa6.sin6_port = htons(static_cast<uint16_t>(*portNum));
    if (HaveIPv6()) {
      auto fd = ListenOn(reinterpret_cast<sockaddr*>(&sa6), sizeof sa6, true, addr);
      if (!fd) return base::Fail(fd.error());
      return std::unique_ptr<Listener>(std::make_unique<TCPListener>(*fd));
    }
    // No IPv6 on this machine: every IPv4 interface instead.
    sockaddr_in sa4{};
    sa4.sin_family = AF_INET;
    sa4.sin_addr.s_addr = htonl(INADDR_ANY);
    sa4.sin_port = htons(static_cast<uint16_t>(*portNum));
    auto fd4 = ListenOn(reinterpret_cast<sockaddr*>(&sa4), sizeof sa4, false, addr);
    if (!fd4) return base::Fail(fd4.error());
    return std::unique_ptr<Listener>(std::make_unique<TCPListener>(*fd4));
  }
  TW_ASSIGN_OR_RETURN(auto res,
                      Resolve(base::Context::Background(), host, port, true, "listen", addr));
  // Only the first address is used, so a name with both families listens on IPv4.
  auto fd = ListenOn(reinterpret_cast<sockaddr*>(&res.addrs[0]), res.lens[0], false, addr);
  if (!fd) return base::Fail(fd.error());
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(*fd));
}

// Tries the addresses in order and returns the first that connects. An address that fails moves
// the loop on to the next, but a context that ends stops the whole dial. An empty host means
// localhost.
Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view addr) {
  if (Error err = ctx.Err()) return base::Failf("dial tcp {}: {}", addr, err);
  TW_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  auto& [host, port] = hp;
  auto portNum = ParsePort(port);
  if (!portNum) return base::Fail(base::Errorf("dial tcp {}: {}", addr, portNum.error()));
  TW_ASSIGN_OR_RETURN(auto res,
                      Resolve(ctx, host.empty() ? "localhost" : host, port, false, "dial", addr));
  // Holds the error of the latest address. Resolve gives at least one address and each path that
  // continues the loop sets this, so it is set when the addresses run out.
  Error last;
  for (size_t i = 0; i < res.addrs.size(); ++i) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&res.addrs[i]);
    std::string target = FormatSockaddr(res.addrs[i]);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = base::ErrnoError("dial tcp", target, errno);
      continue;
    }
    auto conn = std::make_unique<Socket>(fd);
    int rc = ::connect(fd, sa, res.lens[i]);
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::ErrnoError(fmt::format("dial tcp {}: connect", target), "", errno);
      conn->Close();
      continue;
    }
    if (rc != 0) {
      // Wait for the connection, bounded by the context.
      if (auto dl = ctx.Deadline()) conn->SetWriteDeadline(ToNanos(*dl));
      // Registered after the deadline is set; the other way round, the deadline could overwrite
      // the 1 stored when the context ends. 1 ns is an instant long past, so the waiter sees it as
      // expired, while 0 would mean no deadline.
      auto stop = base::AfterFunc(ctx, [s = conn.get()] { s->SetWriteDeadline(1); });
      Error err;
      for (;;) {
        if (ctx.Err()) {
          err = ctx.Err();
          break;
        }
        if (conn->WriteExpired()) {
          // Only the context sets this deadline.
          err = ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // The zero timeout just asks whether the connect has finished, since Wait does not say why
        // it returned. A failed connect makes the socket ready too, so SO_ERROR decides below.
        int pr = ::poll(&p, 1, 0);
        if (pr > 0) break;
        conn->Wait(Socket::kWrite);
      }
      // Called on every way out of the loop, before conn is closed or released, because the
      // callback holds a bare pointer to it.
      stop();
      if (err) {
        conn->Close();
        if (base::Is(err, base::ErrDeadlineExceeded))
          return base::Fail(base::WrapErrors(fmt::format("dial tcp {}: i/o timeout", target),
                                             {err, base::ErrTimeout}));
        if (base::Is(err, base::ErrCanceled))
          return base::Fail(
              base::WrapErrors(fmt::format("dial tcp {}: operation was canceled", target), {err}));
        return base::Fail(base::Errorf("dial tcp {}: {}", target, err));
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        last = base::ErrnoError(fmt::format("dial tcp {}: connect", target), "", soerr);
        conn->Close();
        continue;
      }
    }
    // Moves the descriptor out, so conn's destructor does not close it and the dial's deadline is
    // not carried into the new connection.
    int released = conn->Release();
    TuneTCP(released);
    return std::unique_ptr<Conn>(std::make_unique<SocketConn>(released, "tcp"));
  }
  return base::Fail(last);
}

// Takes over fd, which is then closed with the returned connection. A descriptor left in blocking
// mode could hold recv or send past a deadline, so O_NONBLOCK is added to the flags it already
// has.
std::unique_ptr<Conn> NewTCPConn(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  TuneTCP(fd);
  return std::make_unique<SocketConn>(fd, "tcp");
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> Pipe() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return base::Fail(base::ErrnoError("socketpair", "", errno));
  return std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>(
      std::make_unique<SocketConn>(fds[0], "unix"), std::make_unique<SocketConn>(fds[1], "unix"));
}

// A TLSConn is looked through to the connection under it, because the option belongs to the
// socket. If what is found there is not a SocketConn, the call fails.
Status SetResetOnClose(Conn& c, bool on) {
  Conn* under = &c;
  if (auto* tls = dynamic_cast<TLSConn*>(under)) under = &tls->NetConn();
  if (auto* sc = dynamic_cast<SocketConn*>(under)) return sc->SetResetOnClose(on);
  return base::Fail(base::NewError("net: SetResetOnClose: not a socket connection"));
}

Status SetUnsentLimit(Conn& c, int bytes) {
  Conn* under = &c;
  if (auto* tls = dynamic_cast<TLSConn*>(under)) under = &tls->NetConn();
  if (auto* sc = dynamic_cast<SocketConn*>(under)) return sc->SetUnsentLimit(bytes);
  return base::Fail(base::NewError("net: SetUnsentLimit: not a socket connection"));
}

// Does not look through TLS: shutting down the socket under a TLSConn would cut its stream without
// TLS's own closing message.
Status CloseWrite(Conn& c) {
  if (auto* sc = dynamic_cast<SocketConn*>(&c)) return sc->CloseWrite();
  return base::Fail(base::NewError("net: CloseWrite: not a socket connection"));
}

}  // namespace tarnwick::net
