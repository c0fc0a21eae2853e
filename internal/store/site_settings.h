// The site settings' checks before they are saved. Pure functions; any
// thread.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::store {

// The public port when public_port is empty or not a port.
inline constexpr int kDefaultPublicPort = 8443;

// The public_port setting as a port, after trimming surrounding white space:
// a decimal 1 to 65535, else kDefaultPublicPort.
[[nodiscard]] int PublicPort(std::string_view text);

// The TCP ports the server listens on besides the public one; 0 where a
// port is chosen by the system or unknown.
struct ReservedPorts {
  int admin = 0;      // the admin UI
  int challenge = 0;  // ACME HTTP-01 challenges, listened on while public_host is set
};

// Refused site settings: the public port would take a port the server needs
// for itself.
inline const base::Error ErrPortConflict = base::NewError("public port conflict");

// Checks public_host and public_port before they are saved. A public port
// equal to the admin port, or to the challenge port while a public host is
// set, is refused with an error wrapping ErrPortConflict whose text says
// what to do: such a port would keep the admin UI (where it is changed back)
// or the challenge listener from starting. The same rule keeps the public
// side down at start-up when an older database holds such a port.
[[nodiscard]] base::Status CheckSiteSettings(std::string_view publicHost,
                                             std::string_view publicPort, ReservedPorts reserved);

}  // namespace tarnwick::store
