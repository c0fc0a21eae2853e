// Network addresses: "host:port" strings as Go writes them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace tarnwick::net {

// Splits "host:port", "[v6]:port" or ":port" into host and port. The host of
// a bracketed form is returned without its brackets. Errors read like
// Go's: "address 1.2.3.4: missing port in address".
[[nodiscard]] base::Result<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view hostport);

// Joins host and port; a host holding a colon (IPv6) is put in brackets.
[[nodiscard]] std::string JoinHostPort(std::string_view host, std::string_view port);

// Parses a decimal port number (0-65535) or fails with "invalid port".
[[nodiscard]] base::Result<int> ParsePort(std::string_view port);

// Whether s is an IPv4 or IPv6 literal (no brackets, no zone check).
[[nodiscard]] bool IsIPLiteral(std::string_view s);
// Whether s is a loopback literal (127.0.0.0/8, ::1) or "localhost".
[[nodiscard]] bool IsLoopbackHost(std::string_view s);

}  // namespace tarnwick::net
