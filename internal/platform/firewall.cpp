#include "internal/platform/firewall.h"

#include "internal/base/log.h"

namespace tarnwick::platform {

namespace {

class UnmanagedFirewall : public Firewall {
 public:
  base::Status Delete(const std::string&) override { return base::Ok(); }
  base::Status Add(const FirewallRule& r) override {
    base::log::Warn(
        "platform: no firewall is managed here; open this port",
        {{"rule", r.name}, {"protocol", r.protocol}, {"port", r.port}, {"profiles", r.profiles}});
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<Firewall> NewFirewall() { return std::make_unique<UnmanagedFirewall>(); }

}  // namespace tarnwick::platform
