// The release client: fetches a channel's signed manifest and downloads a
// release executable into place only after its size and SHA-256 match.
// HTTPS only, also across redirects. A Client is not changed by its
// operations; Fetch and Download may run at the same time on one Client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/client.h"
#include "internal/update/release.h"
#include "internal/update/verify.h"

namespace tarnwick::update {

// The release service's built-in base URL.
inline constexpr char kDefaultBaseURL[] = "https://releases.tarnwick.net/releases/";
// The longest a release download may take.
inline constexpr std::chrono::minutes kDownloadLimit{15};

struct Signed {
  std::string Body;  // the manifest exactly as received
  std::string Sig;   // the signature file exactly as received
  update::Manifest Manifest;
};

struct Client {
  std::string BaseURL;               // empty: kDefaultBaseURL
  std::optional<http::Client> HTTP;  // empty: a default client per request
  std::vector<PublicKey> Keys;       // empty: TrustedKeys()

  // The channel's manifest, its signature verified.
  [[nodiscard]] base::Result<Signed> Fetch(const base::Context& ctx,
                                           std::string_view channel) const;
  // Downloads the artefact to dst through a temporary ".download-" file in
  // dst's folder, renamed onto dst (mode 0600) only after it verified.
  [[nodiscard]] base::Status Download(const base::Context& ctx, const Artefact& a,
                                      const std::string& dst) const;

  // The client with the redirect rule: at most two, each to https.
  [[nodiscard]] http::Client httpClient() const;
  [[nodiscard]] base::Result<http::Response> open(const base::Context& ctx,
                                                  const std::string& url) const;
  [[nodiscard]] base::Result<std::string> get(const base::Context& ctx, const std::string& url,
                                              int64_t limit) const;
};

}  // namespace tarnwick::update
