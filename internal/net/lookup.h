// Name resolution bounded by a context.
//
// getaddrinfo itself cannot be stopped: a resolver that never answers holds
// its caller for as long as the system's resolver settings say (retries
// times servers times time-out), past any limit the caller set. The lookup
// here runs in the C library's own asynchronous resolver and the caller
// waits only as long as its context lasts; a lookup given up on is left to
// finish there and freed by a later lookup.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarnwick::net {

struct FreeAddrInfo {
  void operator()(addrinfo* ai) const {
    if (ai) freeaddrinfo(ai);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, FreeAddrInfo>;

// The outcome of a lookup: a list (rc 0), the resolver's error code (rc as
// getaddrinfo returns it, errnum the errno of EAI_SYSTEM), or, when ctx
// ended first, ctxErr set to its error.
struct LookupResult {
  AddrInfoPtr list;
  int rc = 0;
  int errnum = 0;
  base::Error ctxErr;
};

// getaddrinfo(host, port, hints) that returns as soon as ctx ends. A
// numeric host is answered at once without the asynchronous resolver.
// Safe from any thread.
[[nodiscard]] LookupResult LookupAddrInfo(const base::Context& ctx, const std::string& host,
                                          const std::string& port, const addrinfo& hints);

}  // namespace tarnwick::net
