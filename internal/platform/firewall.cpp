#include "internal/platform/firewall.h"

#include "internal/base/log.h"

namespace tarnwick::platform {

namespace {

class UnmanagedFirewall : public Firewall {
 public:
  base::Status Delete(const std::string&) override { return base::Ok(); }
  // The install command's help names the ports once; a warning at every
  // install would only repeat it.
  base::Status Add(const FirewallRule& r) override {
    base::log::Debug("platform: firewall rule left to the administrator",
                     {{"rule", r.name}, {"protocol", r.protocol}, {"port", r.port}});
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<Firewall> NewFirewall() { return std::make_unique<UnmanagedFirewall>(); }

}  // namespace tarnwick::platform
