// Inbound firewall rules for the service.
//
// This machine manages no firewall for the program: the firewall is the
// administrator's, and adding a rule changes nothing (a firewall is never
// added or configured behind the administrator's back).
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

// This machine's firewall: adds and deletes nothing (each rule is logged at
// debug level only).
[[nodiscard]] std::unique_ptr<Firewall> NewFirewall();

}  // namespace tarnwick::platform
