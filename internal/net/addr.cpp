/*
 * Splits, joins and classifies network addresses held as text. SplitHostPort cuts at the last
 * colon, and JoinHostPort puts back the brackets that the split removes from an IPv6 host. Both
 * leave the port as text, so a service name such as http passes through; only ParsePort demands a
 * number. The literal tests leave the parsing to inet_pton and look up no names.
 */
#include "internal/net/addr.h"

#include <arpa/inet.h>

#include <charconv>

#include "internal/base/text.h"

namespace tarnwick::net {
namespace {

base::Error AddrErr(std::string_view why, std::string_view addr) {
  return base::NewError(fmt::format("address {}: {}", addr, why));
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return base::Fail(AddrErr(kMissingPort, hostport));
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos)
      return base::Fail(AddrErr("missing ']' in address", hostport));
    if (end + 1 == hostport.size()) return base::Fail(AddrErr(kMissingPort, hostport));
    // The closing bracket must stand right before the last colon. In "[::1]x:80" end is 4 and i is
    // 6, and the x at 5 selects the missing-port error.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return base::Fail(AddrErr(kTooManyColons, hostport));
      return base::Fail(AddrErr(kMissingPort, hostport));
    }
    host = hostport.substr(1, end - 1);
    // The searches for stray brackets below start at j and k, past the pair already accepted; from
    // 0 they would reject "[::1]:443".
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos)
      return base::Fail(AddrErr(kTooManyColons, hostport));
  }
  if (hostport.find('[', j) != std::string_view::npos)
    return base::Fail(AddrErr("unexpected '[' in address", hostport));
  if (hostport.find(']', k) != std::string_view::npos)
    return base::Fail(AddrErr("unexpected ']' in address", hostport));
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

// The host must come without brackets, since one with a colon gets a pair added.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<int> ParsePort(std::string_view port) {
  int v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first character it cannot use, so p must reach the end: "80x" parses
  // as 80 but is refused. It also accepts a minus sign, hence the lower bound.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v < 0 || v > 65535)
    return base::Fail(base::NewError(fmt::format("invalid port {}", base::Quote(port))));
  return v;
}

bool IsIPLiteral(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool IsLoopbackHost(std::string_view s) {
  if (s == "localhost") return true;
  std::string z(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    // ::1 is fifteen zero bytes and then a one, however the text spells it.
    for (int i = 0; i < 15; ++i)
      if (buf[i] != 0) return false;
    return buf[15] == 1;
  }
  return false;
}

}  // namespace tarnwick::net
