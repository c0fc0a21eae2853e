// UDP sockets: datagrams with the same deadlines and Close as Conn.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::net {

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram: its size (cut to buf) and the sender's "ip:port".
  [[nodiscard]] virtual base::Result<std::pair<size_t, std::string>> ReadFrom(
      std::span<char> buf) = 0;
  // Sends one datagram to a numeric "ip:port".
  [[nodiscard]] virtual base::Status WriteTo(std::string_view data, std::string_view addr) = 0;
  // Unblocks a pending ReadFrom or WriteTo; safe from any thread.
  virtual base::Status Close() = 0;
  virtual base::Status SetDeadline(base::MonoTime t) = 0;
  virtual base::Status SetReadDeadline(base::MonoTime t) = 0;
  virtual base::Status SetWriteDeadline(base::MonoTime t) = 0;
  [[nodiscard]] virtual std::string LocalAddr() const = 0;
};

// Binds a UDP socket: "127.0.0.1:0", ":161" (every interface, both families
// where the system has IPv6), "[::1]:0". Broadcast sends are allowed.
[[nodiscard]] base::Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view addr);

}  // namespace tarnwick::net
