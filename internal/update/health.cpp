#include "internal/update/health.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/http/client.h"
#include "internal/http/status.h"
#include "internal/net/addr.h"

namespace tarnwick::update {

namespace {

constexpr int64_t kBodyLimit = 4096;

// Decodes the first JSON value of body as the health answer. Like a stream
// decoder, it ignores what follows a complete value; a value cut off at the
// limit does not decode.
base::Result<std::pair<std::string, std::string>> decodeAnswer(const std::string& body) {
  nlohmann::json j;
  std::istringstream in(body);
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
  std::string status, version;
  if (j.is_null()) return std::pair{status, version};
  if (!j.is_object())
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into a health answer", j.type_name())));
  auto field = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string())
      return base::Fail(base::NewError(fmt::format(
          "json: cannot unmarshal {} into the health answer's field {}", it->type_name(), key)));
    out = it->get<std::string>();
    return base::Ok();
  };
  TW_RETURN_IF_ERROR(field("status", status));
  TW_RETURN_IF_ERROR(field("version", version));
  return std::pair{status, version};
}

}  // namespace

HealthProbe HealthCheck() {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(3);
  opts.redirects = http::RedirectMode::kNone;
  http::Client client(opts);
  return [client](const base::Context& ctx, std::string_view addr) -> base::Result<std::string> {
    TW_ASSIGN_OR_RETURN(http::Response resp,
                        client.Get(ctx, fmt::format("http://{}/healthz", addr)));
    // The response closes its body on every way out.
    if (resp.statusCode != http::kStatusOK)
      return base::Fail(base::NewError(fmt::format("/healthz: {}", resp.status)));
    auto body = resp.ReadBody(kBodyLimit);
    if (!body) return base::Failf("/healthz: {}", body.error());
    auto answer = decodeAnswer(*body);
    if (!answer) return base::Failf("/healthz: {}", answer.error());
    if (answer->first != "ok")
      return base::Fail(base::NewError("/healthz: status " + answer->first));
    return answer->second;
  };
}

}  // namespace tarnwick::update
