// The machine's address on the local network.
#pragma once

#include <string>

namespace tarnwick::app {

// The local IPv4 address of the route towards the public Internet, as dotted
// decimal, or "" when there is no such route. A UDP socket is "connected"
// (which sends no packet) and its local address read. Stateless; any thread.
[[nodiscard]] std::string LANIP();

// The address to open the admin site at from another machine of the LAN,
// "http://10.0.0.5:8631/", for the admin listener's local address
// listening: its own host, or lanIP for a listener on every address ("" when
// there is none: then "localhost").
[[nodiscard]] std::string AdminURL(const std::string& listening, const std::string& lanIP);

}  // namespace tarnwick::app
