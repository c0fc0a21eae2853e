// DNS-SD browsing through the machine's mDNS daemon (Avahi, over D-Bus).
//
// BrowseDNSSD browses one service type in one domain until its context ends
// and hands over every service instance it could resolve, one at a time,
// on the calling thread. Safe to call from any number of threads at once:
// each call has its own connection to the daemon.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarnwick::platform {

// Returned (wrapped) when no mDNS daemon runs on this machine.
inline const base::Error ErrNoDNSSDDaemon =
    base::NewError("platform: no mDNS daemon is running (avahi-daemon)");

// One resolved service instance.
struct DNSSDService {
  std::string Instance;  // the announced instance name
  std::string Host;      // the target host name, with a trailing "."
  // IPv4 addresses first, then IPv6 ones; link-local IPv6 addresses carry
  // the zone of the interface they were seen on ("fe80::1%eth0").
  std::vector<std::string> IPs;
  int Port = 0;
  std::vector<std::string> Text;  // TXT strings as announced
};

// Browses type ("_ipp._tcp") in domain ("local.") until ctx ends, then calls
// onService once for each instance resolved meanwhile, in the order they
// were first resolved, with every address seen for it. Returns no error when
// the browse ran until ctx ended; an error (ErrNoDNSSDDaemon when there is no
// daemon) when it could not start or the daemon went away.
[[nodiscard]] base::Status BrowseDNSSD(const base::Context& ctx, const std::string& type,
                                       const std::string& domain,
                                       const std::function<void(DNSSDService)>& onService);

}  // namespace tarnwick::platform
