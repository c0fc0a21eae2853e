/*
 * Binds UDP sockets and moves single datagrams through them, with addresses passed in and out as
 * "ip:port" text. ListenUDP picks the address family, binds a non-blocking descriptor and hands it
 * to a UDPConn. ReadFrom and WriteTo try the system call first and wait on the shared Socket only
 * when the kernel would block, checking for close and deadline again before each attempt. Format
 * and Numeric translate between text and socket addresses in opposite directions, so a sender's
 * address from ReadFrom can go straight back into WriteTo.
 */
#include "internal/net/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/net/addr.h"
#include "internal/net/socket.h"

namespace tarnwick::net {
namespace {

using base::Error;
using base::Result;
using base::Status;

std::string Format(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sa->sin_port)));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr))
    inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
  return JoinHostPort(buf, std::to_string(ntohs(sa->sin6_port)));
}

// Parses a numeric "ip:port" into a socket address of the given family (an
// IPv4 address becomes IPv4-mapped for an IPv6 socket).
Result<std::pair<sockaddr_storage, socklen_t>> Numeric(std::string_view addr, int family) {
  // No name lookup happens here: a host name passes neither inet_pton call and ends in the error
  // at the bottom.
  TW_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  TW_ASSIGN_OR_RETURN(int port, ParsePort(hp.second));
  sockaddr_storage ss{};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, hp.first.c_str(), &a4) == 1) {
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr = a4;
      sa->sin_port = htons(static_cast<uint16_t>(port));
      return std::pair{ss, socklen_t{sizeof(sockaddr_in)}};
    }
    // The mapped form is ten zero bytes, ff ff, then the IPv4 bytes. The zeros come from ss being
    // value-initialized, so only bytes 10 to 15 are written.
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr.s6_addr[10] = 0xff;
    sa->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sa->sin6_addr.s6_addr[12], &a4, 4);
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, socklen_t{sizeof(sockaddr_in6)}};
  }
  // An IPv6 literal for an AF_INET socket parses but is still refused, since there is no IPv4 form
  // to send it to.
  if (inet_pton(AF_INET6, hp.first.c_str(), &a6) == 1 && family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = a6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, socklen_t{sizeof(sockaddr_in6)}};
  }
  return base::Fail(base::NewError(
      fmt::format("address {}: not a numeric address of this socket's family", addr)));
}

class UDPConn final : public SocketConnBase<PacketConn> {
 public:
  // The descriptor must already be bound: getsockname then yields the port the kernel chose, so a
  // listen on port 0 reports its real port in LocalAddr and in error texts.
  UDPConn(int fd, int family) : SocketConnBase(fd), family_(family) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    local_ = Format(ss);
  }

  Result<std::pair<size_t, std::string>> ReadFrom(std::span<char> buf) override {
    Socket::Op op(sock_);
    if (!op) return base::Fail(closed("read"));
    for (;;) {
      // Closed is tested before the deadline, so a socket that is both closed and expired reports
      // ErrClosed. Both tests sit inside the loop because Wait may return for a reason other than
      // arriving data.
      if (sock_.Closed()) return base::Fail(closed("read"));
      if (sock_.ReadExpired()) return base::Fail(opErr("read", base::ErrTimeout));
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // With MSG_TRUNC the call returns the datagram's full length even when buf is shorter. The
      // min below keeps the size within buf: 1500 bytes read into a 1000-byte buffer give 1000,
      // and the rest is lost. A result of 0 is an empty datagram, not an end of stream.
      ssize_t n = ::recvfrom(sock_.fd(), buf.data(), buf.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) return std::pair{std::min(static_cast<size_t>(n), buf.size()), Format(from)};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Fail(base::ErrnoError("read udp", local_, errno));
      sock_.Wait(Socket::kRead);
    }
  }

  Status WriteTo(std::string_view data, std::string_view addr) override {
    // The destination is parsed for the socket's own family before any socket work, so a bad
    // address fails without waiting.
    TW_ASSIGN_OR_RETURN(auto to, Numeric(addr, family_));
    Socket::Op op(sock_);
    if (!op) return base::Fail(closed("write"));
    for (;;) {
      if (sock_.Closed()) return base::Fail(closed("write"));
      if (sock_.WriteExpired()) return base::Fail(opErr("write", base::ErrTimeout));
      ssize_t n = ::sendto(sock_.fd(), data.data(), data.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to.first), to.second);
      // A datagram is sent whole or not at all, so there is no remainder to loop over as a stream
      // would need.
      if (n >= 0) return base::Ok();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Fail(
            base::ErrnoError(fmt::format("write udp {}->{}", local_, addr), "", errno));
      sock_.Wait(Socket::kWrite);
    }
  }

  std::string LocalAddr() const override { return local_; }

 private:
  // Wraps ErrClosed so that callers can test for it with base::Is whatever the text says.
  Error closed(std::string_view op) const {
    return base::WrapErrors(fmt::format("{} udp {}: use of closed network connection", op, local_),
                            {base::ErrClosed});
  }
  Error opErr(std::string_view op, const Error& cause) const {
    return base::WrapErrors(fmt::format("{} udp {}: {}", op, local_, cause.Text()), {cause});
  }

  const int family_;
  std::string local_;
};

}  // namespace

Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view addr) {
  TW_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  auto port = ParsePort(hp.second);
  if (!port) return base::Fail(base::Errorf("listen udp {}: {}", addr, port.error()));
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  bool wildcard = hp.first.empty() || hp.first == "::" || hp.first == "0.0.0.0";
  // Opening a throwaway socket tells whether the system supports IPv6 at all; without it a
  // wildcard falls back to IPv4.
  int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool have6 = probe >= 0;
  if (probe >= 0) ::close(probe);
  if (wildcard && have6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(static_cast<uint16_t>(*port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else if (wildcard) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    sa->sin_port = htons(static_cast<uint16_t>(*port));
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else {
    in_addr a4{};
    // Whatever is not an IPv4 literal is tried as IPv6, and Numeric rejects it if it is not that
    // either.
    family = inet_pton(AF_INET, hp.first.c_str(), &a4) == 1 ? AF_INET : AF_INET6;
    auto n = Numeric(addr, family);
    if (!n) return base::Fail(base::Errorf("listen udp {}: {}", addr, n.error()));
    ss = n->first;
    len = n->second;
  }
  // Non-blocking mode is what makes the read and write loops see EAGAIN and go to Wait, where a
  // deadline or Close can be noticed.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("listen udp", addr, errno));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // Must come before bind. Turning V6ONLY off lets the wildcard socket take IPv4 traffic too,
  // whatever the system default is.
  if (family == AF_INET6 && wildcard) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen udp", addr, e));
  }
  return std::unique_ptr<PacketConn>(std::make_unique<UDPConn>(fd, family));
}

}  // namespace tarnwick::net
