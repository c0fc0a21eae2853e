// The LAN-only filter's checks of the client address and the Host header.
#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "internal/base/text.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace {

// The name domain a mesh VPN gives its machines.
constexpr std::string_view kMeshSuffix = ".ts.net";

// host and port split as Go's net.SplitHostPort: "h:p", "[v6]:p"; nullopt
// when the text does not split.
std::optional<std::string_view> splitHost(std::string_view s) {
  if (s.starts_with('[')) {
    // The port's colon must follow the bracket at once. "[::1]" alone gives nullopt, and both
    // callers then go on with the whole text.
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':')
      return std::nullopt;
    if (s.find(':', end + 2) != std::string_view::npos) return std::nullopt;
    // For "[fd00::5]:9100" the bracket is at 8, so the 7 characters from 1 are "fd00::5".
    return s.substr(1, end - 1);
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  return s.substr(0, colon);
}

// The address as 16 bytes (IPv4 mapped into IPv6) and whether it is IPv4.
struct ip {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<ip> parseIP(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));  // the zone is ignored
  if (s.empty() || s.size() > 64) return std::nullopt;
  ip out;
  in_addr a4{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    // With the ::ffff: prefix set here, bytes 12 to 15 hold an IPv4 address whichever way it was
    // written.
    out.b[10] = out.b[11] = 0xff;
    std::memcpy(out.b.data() + 12, &a4, 4);
    out.v4 = true;
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(out.b.data(), &a6, 16);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out.v4 = std::memcmp(out.b.data(), kMapped, 12) == 0;
  return out;
}

}  // namespace

bool lanAddr(std::string_view remoteAddr) {
  // An address without a port does not split and is parsed whole.
  std::string_view host = splitHost(remoteAddr).value_or(remoteAddr);
  auto a = parseIP(host);
  if (!a) return false;
  const auto& b = a->b;
  if (a->v4) {
    unsigned char x = b[12], y = b[13];
    // The masks keep the network bits of the second byte: 172.20 gives 20 & 0xf0 = 16 and passes,
    // 172.32 gives 32 and does not; 100.64 to 100.127 pass likewise.
    return x == 127 || x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168) ||
           (x == 169 && y == 254) || (x == 100 && (y & 0xc0) == 64);
  }
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), kLoop, 16) == 0) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

bool LANClient(std::string_view remoteAddr) { return lanAddr(remoteAddr); }

bool localHost(std::string_view hostHeader) {
  // The comparisons below are exact, so both this and the machine's own name are lowered first.
  std::string h = base::ToLower(hostHeader);
  std::string_view s = h;
  if (auto split = splitHost(s)) s = *split;
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  // One root dot is dropped, so "nas.local." matches as "nas.local".
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty()) return false;
  // An address literal passes whatever its range; only names are checked further.
  if (parseIP(s)) return true;
  if (s == "localhost" || s.find('.') == std::string_view::npos) return true;
  if (s.ends_with(".local") || s.ends_with(kMeshSuffix)) return true;
  char name[256] = {};
  // The last byte stays zero, so a name cut short is still terminated. If the name cannot be read,
  // the host is refused.
  if (gethostname(name, sizeof name - 1) != 0) return false;
  std::string own = base::ToLower(name);
  return !own.empty() && s == own;
}

}  // namespace tarnwick::web::admin
