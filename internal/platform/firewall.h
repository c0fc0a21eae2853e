// Inbound firewall rules for the service.
//
// This machine manages no firewall for the program: adding a rule changes
// nothing and logs the port that an administrator must open (a firewall is
// never added or configured behind the administrator's back).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace tarnwick::platform {

struct FirewallRule {
  std::string name;      // "Tarnwick-Admin"
  std::string protocol;  // "TCP" or "UDP"
  int64_t port = 0;
  std::string profiles;  // "private,domain" or "any"
  std::string program;   // empty: any program
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Removing a rule that does not exist is no error.
  [[nodiscard]] virtual base::Status Delete(const std::string& name) = 0;
  [[nodiscard]] virtual base::Status Add(const FirewallRule& rule) = 0;
};

// This machine's firewall: logs each added rule at warn level as
// "platform: no firewall is managed here; open this port" with rule,
// protocol, port and profiles; deletes nothing.
[[nodiscard]] std::unique_ptr<Firewall> NewFirewall();

}  // namespace tarnwick::platform
