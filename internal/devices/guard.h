// Lockout of clients that keep presenting wrong secrets.
//
// ClientKey names a client by its address (one IPv4 address, or one IPv6 /64
// network); Guard counts the failures under those keys and blocks a client
// for a while after too many. One Guard serves the whole process, shared by
// every request thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/time.h"

namespace tarnwick::devices {

// The lockout key for a remote address in host:port form. Pure.
[[nodiscard]] std::string ClientKey(std::string_view remote_addr);

class Guard {
 public:
  // now is the clock (base::Now in production); maxIPs bounds the table.
  explicit Guard(base::Clock now, int64_t maxIPs = 100000);

  // True unless the key is blocked at this moment. Changes nothing.
  [[nodiscard]] bool Allowed(const std::string& key);
  // Records one wrong secret; may impose a block.
  void Fail(const std::string& key);
  // Forgets the key entirely (the secret was accepted).
  void Success(const std::string& key);

  // For tests and the admin UI: number of keys tracked and sweeps run.
  [[nodiscard]] size_t Size();
  [[nodiscard]] int64_t Sweeps();

 private:
  struct guardEntry {
    std::vector<base::Time> fails;
    int64_t blocks = 0;
    base::Time blockedUntil{};
    base::Time last{};
  };

  // REQUIRES: mu held.
  void sweep(base::Time now);
  void makeRoom(base::Time now);

  // Constant after construction.
  const base::Clock now_;
  const int64_t maxIPs_;

  std::mutex mu;  // guards m, lastSweep, sweeps and every entry
  std::unordered_map<std::string, guardEntry> m;
  base::Time lastSweep{};
  int64_t sweeps = 0;
};

// A Guard on the system clock, as the application builds it.
[[nodiscard]] std::unique_ptr<Guard> NewGuard();

}  // namespace tarnwick::devices
