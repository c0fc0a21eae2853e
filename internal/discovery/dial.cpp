// The plain dialer, the resolver and the address helpers of discovery.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"
#include "internal/net/udp.h"

namespace tarnwick::discovery {

namespace {

// A UDP socket that talks to one peer only, as a Conn: SNMP's one request
// and its answers. Datagrams from any other sender are dropped, so a
// stranger cannot slip an answer in.
class udpConn : public net::Conn {
 public:
  // peer must be spelled exactly as ReadFrom reports a sender, because Read compares the two as
  // text; another spelling of the same address would match nothing.
  udpConn(std::unique_ptr<net::PacketConn> pc, std::string peer)
      : pc_(std::move(pc)), peer_(std::move(peer)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // A dropped datagram does not restart the wait, since the deadline is set on the socket and
    // not per read. It may have written to buf, so only the returned number of bytes belongs to
    // the answer.
    for (;;) {
      auto got = pc_->ReadFrom(buf);
      if (!got) return base::Fail(got.error());
      if (got->second == peer_) return got->first;
    }
  }
  base::Status Write(std::string_view data) override { return pc_->WriteTo(data, peer_); }
  base::Status Close() override { return pc_->Close(); }
  base::Status SetDeadline(base::MonoTime t) override { return pc_->SetDeadline(t); }
  base::Status SetReadDeadline(base::MonoTime t) override { return pc_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::MonoTime t) override { return pc_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return pc_->LocalAddr(); }
  std::string RemoteAddr() const override { return peer_; }

 private:
  std::unique_ptr<net::PacketConn> pc_;
  const std::string peer_;
};

}  // namespace

base::Result<std::unique_ptr<net::Conn>> plainDial(const base::Context& ctx,
                                                   const std::string& network,
                                                   const std::string& address) {
  // TCP is left to net::Dial. For UDP nothing is sent here, so success says only that a local
  // socket is open, not that the peer exists or listens.
  if (network == "tcp") return net::Dial(ctx, address);
  if (network != "udp") return base::Failf("dial {}: unknown network", network);
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  // The peer is matched by address text, so a host name has to be resolved before it gets here.
  if (!isIPLiteral(hp->first)) return base::Failf("dial udp {}: not an IP address", address);
  // Past the literal check a colon can only mean IPv6. The socket must be of the peer's family;
  // port 0 lets the system choose a free one.
  bool v6 = hp->first.find(':') != std::string::npos;
  auto pc = net::ListenUDP(v6 ? "[::]:0" : "0.0.0.0:0");
  if (!pc) return base::Fail(pc.error());
  // The sender text ReadFrom gives is the canonical form of the address.
  std::string peer = net::JoinHostPort(hp->first, hp->second);
  return std::unique_ptr<net::Conn>(std::make_unique<udpConn>(std::move(*pc), peer));
}

std::string joinHostPort(std::string_view host, int port) {
  return net::JoinHostPort(host, std::to_string(port));
}

bool isIPLiteral(std::string_view s) {
  std::string h(s);
  if (auto pct = h.find('%'); pct != std::string::npos) {
    if (pct + 1 >= h.size()) return false;
    h.resize(pct);
    in6_addr a6{};
    return inet_pton(AF_INET6, h.c_str(), &a6) == 1;
  }
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool isLinkLocal6(std::string_view s) {
  // Without a '%', find gives npos and substr keeps the whole text.
  std::string h(s.substr(0, s.find('%')));
  in6_addr a{};
  if (inet_pton(AF_INET6, h.c_str(), &a) != 1) return false;
  // Tests for fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so fe80
  // to febf match and fec0 does not.
  return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

bool isZonelessLinkLocal(std::string_view s) {
  if (!isLinkLocal6(s)) return false;
  auto pct = s.find('%');
  // An empty zone counts as none: "fe80::1" and "fe80::1%" give true, "fe80::1%eth0" false.
  return pct == std::string_view::npos || pct + 1 >= s.size();
}

std::string uriHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  auto pct = host.find('%');
  if (pct == std::string_view::npos) return "[" + std::string(host) + "]";
  // A '%' starts an escape in a URI, so the zone's own is written as %25: "fe80::1%eth0" becomes
  // "[fe80::1%25eth0]".
  return "[" + std::string(host.substr(0, pct)) + "%25" + std::string(host.substr(pct + 1)) + "]";
}

base::Result<std::vector<std::string>> systemLookup(const base::Context& ctx,
                                                    const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The lookup runs in the background and keeps using req, hints and the text of host, so this
  // function must not return while it is in progress.
  gaicb req{};
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  gaicb* list[] = {&req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return base::Failf("lookup {}: {}", host, gai_strerror(rc));
  // Wait in short steps so that the end of ctx is seen soon.
  for (;;) {
    int rc = gai_error(&req);
    if (rc != EAI_INPROGRESS) break;
    if (ctx.Done()) {
      // Once cancelled, the request no longer touches req and the frame may go.
      if (gai_cancel(&req) == EAI_CANCELED) return base::Fail(ctx.Err());
      // Could not cancel: it is about to finish; wait for it so req stays valid.
      while (gai_error(&req) == EAI_INPROGRESS) {
        timespec t{0, 10'000'000};
        const gaicb* w[] = {&req};
        gai_suspend(w, 1, &t);
      }
      // The lookup may have succeeded after all; its list is freed although ctx's error is
      // returned.
      if (req.ar_result) freeaddrinfo(req.ar_result);
      return base::Fail(ctx.Err());
    }
    timespec t{0, 50'000'000};
    const gaicb* w[] = {&req};
    // Returns early when the lookup ends and after 50 ms at the latest. Its result can be ignored
    // because the loop asks gai_error again.
    gai_suspend(w, 1, &t);
  }
  int rc = gai_error(&req);
  if (rc != 0) return base::Failf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = req.ar_result; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
      std::string s = buf;
      // A link-local address is ambiguous without its interface, so the zone is added as a number,
      // as in "fe80::1%2".
      if (s6->sin6_scope_id != 0) s += "%" + std::to_string(s6->sin6_scope_id);
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
      continue;
    } else {
      continue;
    }
    std::string s = buf;
    // Drops repeats but keeps the resolver's order, which a sort would lose.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  if (req.ar_result) freeaddrinfo(req.ar_result);
  return out;
}

}  // namespace tarnwick::discovery
