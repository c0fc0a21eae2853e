// The machine's address on the local network.
#pragma once

#include <string>

namespace tarnwick::app {

// The local IPv4 address of the route towards the public Internet, as dotted
// decimal, or "" when there is no such route. A UDP socket is "connected"
// (which sends no packet) and its local address read. Stateless; any thread.
[[nodiscard]] std::string LANIP();

}  // namespace tarnwick::app
