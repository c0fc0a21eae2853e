/*
 * Turns the public port setting into a number and refuses one that collides with a reserved port;
 * CheckSiteSettings goes through PublicPort, so an empty or malformed setting is checked as the
 * default, 8443.
 */
#include "internal/store/site_settings.h"

#include <charconv>

#include "internal/base/text.h"

namespace tarnwick::store {

int PublicPort(std::string_view text) {
  text = base::TrimSpace(text);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing must use up the whole text: "80a" stops at the "a" and gives the default. "70000"
  // parses but fails the range, and a number too big for int sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return kDefaultPublicPort;
  return port;
}

base::Status CheckSiteSettings(std::string_view publicHost, std::string_view publicPort,
                               ReservedPorts reserved) {
  int port = PublicPort(publicPort);
  if (reserved.admin != 0 && port == reserved.admin)
    return base::Fail(base::WrapErrors(
        fmt::format("public port {} is the admin port; choose another public port", port),
        {ErrPortConflict}));
  if (!base::TrimSpace(publicHost).empty() && reserved.challenge != 0 && port == reserved.challenge)
    return base::Fail(base::WrapErrors(
        fmt::format("public port {} is the ACME challenge port while a public host is set; "
                    "choose another public port",
                    port),
        {ErrPortConflict}));
  return base::Ok();
}

}  // namespace tarnwick::store
