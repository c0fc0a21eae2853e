// Client: the print-agent side of an Odoo server, two JSON-RPC 2.0 calls over
// HTTP(S). Poll offers Odoo this server's printers and returns the jobs
// waiting for them; Result reports one job's outcome.
//
// A Client keeps no state besides its once-only warning flag, so any thread
// may call it; the pollers make one call at a time per client. Every call
// honours its context: ending it aborts the call in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/client.h"

namespace tarnwick::odoo {

// Odoo refused the print agent's token. Tested by identity.
inline const base::Error ErrTokenRefused = base::NewError("odoo: token refused");

// The most printer names one poll offers.
inline constexpr size_t kMaxPrinters = 50;
// What the client holds of one reply: more than this (outside the documents
// it leaves for a later poll) fails the call as an unexpected response.
inline constexpr int64_t kMaxReply = 128LL << 20;
// A document whose base64 text is this long or longer is over 50 MiB
// whatever it holds; the client never keeps such a text.
inline constexpr int64_t kMaxContentText = 69905072;

// One job that Odoo hands out.
struct RemoteJob {
  int64_t ID = 0;
  std::string Title;
  std::string ContentType;  // "pdf" or "zpl"
  std::string Connection;   // "system" (Queue names a printer) or "raw" (Host and Port)
  std::string Host;
  int Port = 0;
  std::string Queue;
  // The document in standard padded base64, when the client kept it.
  std::string Content;
  // The length of the base64 text as Odoo sent it (Content.size() when kept;
  // at least kMaxContentText when the text was too long to keep).
  int64_t ContentSize = 0;
  // The reply was full before this job's document came: it was not kept and
  // the job is left for a later poll, which offers it again once the jobs
  // before it are reported.
  bool Deferred = false;
};

class Client {
 public:
  Client(std::string url, std::string token, std::string database,
         std::optional<http::Client> httpClient = std::nullopt);

  // Offers the printer names (the first 50) and returns the jobs for them.
  [[nodiscard]] base::Result<std::vector<RemoteJob>> Poll(const base::Context& ctx,
                                                          const std::vector<std::string>& names);
  // Reports one job's outcome; an empty error text is sent as null. Returns
  // Odoo's accepted flag.
  [[nodiscard]] base::Result<bool> Result(const base::Context& ctx, int64_t jobID, bool ok,
                                          std::string_view errText);

  const std::string URL;
  const std::string Token;
  const std::string Database;

  // A decoded reply (reply.h; internal to the package).
  struct reply;

 private:
  // The shared JSON-RPC step: params gains "token"; returns the reply.
  base::Result<reply> call(const base::Context& ctx, std::string_view path,
                           nlohmann::ordered_json params);

  http::Client http_;
  std::atomic<bool> warnedTrunc_{false};
};

// The id the next call of any client sends (for tests).
[[nodiscard]] int64_t NextRequestID();

}  // namespace tarnwick::odoo
