// Listeners that bound how many connections are open at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/net/conn.h"

namespace tarnwick::net {

// Accept waits for one of the n slots before it accepts; a slot is given back
// when the connection it went to is closed or destroyed. So the (n+1)th
// client waits in the kernel's backlog until one of the n has gone. Close
// closes inner and wakes a waiting Accept.
[[nodiscard]] std::unique_ptr<Listener> LimitListener(std::shared_ptr<Listener> inner, int n);

// Names the client a connection comes from, for a per-client cap: for
// example its IPv4 address or IPv6 /64, or the address a relay reports.
// Called on the accepting thread; must not block.
using ClientKeyFunc = std::function<std::string(const Conn&)>;

// Holds at most perClient connections of one client (by key) open at once.
// A connection over its client's cap is closed as soon as it is accepted,
// and Accept goes on to the next one, so one client's flood never takes a
// place that another client needs when this listener sits inside a
// LimitListener. A client's place is given back when one of its connections
// is closed or destroyed (which may be after the listener is gone).
[[nodiscard]] std::unique_ptr<Listener> LimitPerClient(std::shared_ptr<Listener> inner,
                                                       int perClient, ClientKeyFunc key);

}  // namespace tarnwick::net
