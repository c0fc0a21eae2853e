// The health probe: one question to a running server's /healthz.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarnwick::update {

// Asks GET /healthz at addr (host:port, plain HTTP) under ctx and returns
// the version a healthy server reports. Transport errors come back as the
// HTTP client gives them; otherwise "/healthz: <status line>" for a status
// other than 200, "/healthz: <decoding error>" for a body that is not a JSON
// object in its first 4096 bytes, "/healthz: status <status>" when status is
// not "ok".
using HealthProbe =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view addr)>;

inline constexpr char kDefaultHealthAddr[] = "127.0.0.1:8631";

// The health address for the admin listen address: an empty or unspecified
// host becomes 127.0.0.1; the result passes ValidHealthAddr.
[[nodiscard]] std::string HealthAddr(std::string_view adminAddr);
// addr in canonical form when it is an IP literal with a port 1-65535 that
// is loopback or configured on this machine; else kDefaultHealthAddr. Keeps
// a request from pointing the finisher at another machine.
[[nodiscard]] std::string ValidHealthAddr(std::string_view addr);
// Whether an address is configured on one of this machine's interfaces;
// replaceable by tests.
extern std::function<bool(std::string_view ip)> isLocalAddress;

// A probe over its own HTTP client, which allows each exchange at most 3 s
// and follows no redirect (a redirect is the answer). Safe from any thread.
[[nodiscard]] HealthProbe HealthCheck();

}  // namespace tarnwick::update
