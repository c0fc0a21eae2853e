#include "internal/app/lanip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/net/addr.h"

namespace tarnwick::app {

std::string LANIP() {
  // Any fixed public address will do: connecting a UDP socket only makes the
  // kernel choose the route and its source address.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "192.0.2.53", &to.sin_addr);  // TEST-NET-1: documentation only, never reached
  std::string ip;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) ip = buf;
    }
  }
  ::close(fd);
  return ip;
}

std::string AdminURL(const std::string& listening, const std::string& lanIP) {
  auto hp = net::SplitHostPort(listening);
  if (!hp) return "";
  auto [host, port] = *hp;
  if (host.empty() || host == "::" || host == "0.0.0.0") host = lanIP.empty() ? "localhost" : lanIP;
  return "http://" + net::JoinHostPort(host, port) + "/";
}

}  // namespace tarnwick::app
