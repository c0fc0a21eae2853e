// A listener that holds at most n connections open at once.
#pragma once

#include <memory>

#include "internal/net/conn.h"

namespace tarnwick::net {

// Accept waits for one of the n slots before it accepts; a slot is given back
// when the connection it went to is closed or destroyed. So the (n+1)th
// client waits in the kernel's backlog until one of the n has gone. Close
// closes inner and wakes a waiting Accept.
[[nodiscard]] std::unique_ptr<Listener> LimitListener(std::shared_ptr<Listener> inner, int n);

}  // namespace tarnwick::net
