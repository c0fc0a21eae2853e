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

// A probe over its own HTTP client, which allows each exchange at most 3 s
// and follows no redirect (a redirect is the answer). Safe from any thread.
[[nodiscard]] HealthProbe HealthCheck();

}  // namespace tarnwick::update
