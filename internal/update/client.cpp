/*
 * Fetches signed update manifests and downloads the binaries they describe. Both paths go through
 * open, which checks the URL, sends a GET and accepts status 200 alone, on a client whose redirect
 * rule holds later hops to https. Fetch reads a channel's manifest and its signature and returns
 * them only after VerifyManifest has passed. Download writes to a temporary file beside the target
 * and renames it into place once size and hash are right, so a failed download leaves the old
 * target as it was.
 */
#include "internal/update/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tarnwick::update {

namespace {

// Sets no limit for a whole transfer; the contexts made in Fetch and Download do that.
http::ClientOptions defaultOptions() {
  http::ClientOptions o;
  o.proxyFromEnvironment = true;
  o.connectTimeout = std::chrono::seconds(15);
  o.tlsHandshakeTimeout = std::chrono::seconds(15);
  o.responseHeaderTimeout = std::chrono::seconds(30);
  o.idleConnTimeout = std::chrono::seconds(60);
  o.http2 = true;
  o.roots = http::TLSRoots::kSystem;
  return o;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The redirect rule is put on a caller's own client too, so setting HTTP does not loosen it.
http::Client Client::httpClient() const {
  http::Client base = HTTP ? *HTTP : http::Client(defaultOptions());
  return base.WithRedirects(
      http::RedirectMode::kFollow,
      [](const http::Request& next, const std::vector<std::string>& via) -> base::Status {
        if (via.size() > 2) return base::Fail(base::NewError("update: too many redirects"));
        if (base::ToLower(next.url.substr(0, 8)) != "https://")
          return base::Fail(base::NewError(
              fmt::format("update: refusing redirect to {}", http::RedactURL(next.url))));
        return base::Ok();
      });
}

// On success the caller must close the response; a refused status closes it here.
base::Result<http::Response> Client::open(const base::Context& ctx, const std::string& url) const {
  if (auto st = httpsURL(url); !st) return base::Failf("update: {}", st.error());
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.header.Set("Cache-Control", "no-cache");
  TW_ASSIGN_OR_RETURN(http::Response resp, httpClient().Do(ctx, std::move(req)));
  if (resp.statusCode != 200) {
    resp.Close();
    return base::Fail(base::NewError(fmt::format("update: GET {}: {}", url, resp.status)));
  }
  return resp;
}

base::Result<std::string> Client::get(const base::Context& ctx, const std::string& url,
                                      int64_t limit) const {
  TW_ASSIGN_OR_RETURN(http::Response resp, open(ctx, url));
  // One byte beyond the limit tells a body that just fits from one that is too long: with limit
  // 100, a size of 101 fails.
  auto body = resp.ReadBody(limit + 1);
  resp.Close();
  if (!body) return base::Fail(body.error());
  if (static_cast<int64_t>(body->size()) > limit)
    return base::Fail(
        base::NewError(fmt::format("update: {} is larger than {} bytes", url, limit)));
  return body;
}

base::Result<Signed> Client::Fetch(const base::Context& ctx, std::string_view channel) const {
  if (!validChannel(channel))
    return base::Fail(
        base::NewError(fmt::format("update: unknown channel {}", base::Quote(channel))));
  std::string base = BaseURL.empty() ? std::string(kDefaultBaseURL) : BaseURL;
  if (base.back() != '/') base += '/';
  // One budget of 30 seconds covers both requests together.
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  auto body = get(c, base + std::string(channel) + ".json", kManifestLimit);
  if (!body) {
    cancel();
    return base::Fail(body.error());
  }
  auto sig = get(c, base + std::string(channel) + ".json.sig", kSigLimit);
  cancel();
  if (!sig) return base::Fail(sig.error());
  TW_ASSIGN_OR_RETURN(Manifest m, VerifyManifest(*body, *sig, Keys.empty() ? TrustedKeys() : Keys));
  return Signed{std::move(*body), std::move(*sig), std::move(m)};
}

base::Status Client::Download(const base::Context& ctx, const Artefact& a,
                              const std::string& dst) const {
  TW_RETURN_IF_ERROR(check(a));
  auto [c, cancel] = base::WithTimeout(ctx, kDownloadLimit);
  auto resp = open(c, a.URL);
  if (!resp) {
    cancel();
    return base::Fail(resp.error());
  }
  // Every return from here on goes through this, or the response and context would stay open.
  auto finish = [&](base::Status st) {
    resp->Close();
    cancel();
    return st;
  };
  // Just an early refusal; a smaller length passes here and is left to the copy and the hash.
  if (resp->contentLength > a.Size)
    return finish(base::Failf("{}: server sends {} bytes, want {}", ErrBinaryMismatch,
                              resp->contentLength, a.Size));
  std::string dir = dirOf(dst);
  base::io::File f;
  std::string tmp;
  // O_EXCL never reuses an existing file. A name already taken is retried, up to ten names in all.
  for (int attempt = 0;; attempt++) {
    auto suffix = base::RandomHex(8);
    if (!suffix) return finish(base::Fail(suffix.error()));
    tmp = dir + "/.download-" + *suffix;
    auto opened = base::io::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      f = std::move(*opened);
      break;
    }
    if (!base::Is(opened.error(), base::ErrExist) || attempt > 8)
      return finish(base::Fail(opened.error()));
  }
  // The lambda collects the first failure, so the close and clean-up below run either way. Sync
  // comes before the rename, so dst does not name data still unwritten.
  base::Status st = [&]() -> base::Status {
    SHA256Writer h;
    TeeWriter both(f, h);
    TW_RETURN_IF_ERROR(copyN(both, resp->Body(), a.Size));
    TW_RETURN_IF_ERROR(checkSum(h, a));
    if (::fchmod(f.fd(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", tmp, errno));
    return f.Sync();
  }();
  // Closing can report a late write error, which must stop the rename.
  base::Status closed = f.Close();
  if (st && !closed) st = closed;
  if (st && ::rename(tmp.c_str(), dst.c_str()) != 0)
    st = base::Fail(base::ErrnoError("rename", tmp, errno));
  if (!st) (void)::unlink(tmp.c_str());
  return finish(st);
}

}  // namespace tarnwick::update
