// Client: the outgoing HTTP/1.1 (and optionally HTTP/2) client, on libcurl.
//
// A Client owns a pool of connections that every copy of it shares, and can
// be used from any number of threads at once. A request is sent with Do (or
// Get/Post); the answer's status and headers are at hand when Do returns and
// its body is pulled by the caller through Response::Body(), so a large
// answer is never held in memory. A request body is a string or is streamed
// from a base::io::Reader, with a known length or chunked.
//
// Errors read like Go's net/http: a failed exchange is
//   Get "http://127.0.0.1:1/healthz": dial tcp 127.0.0.1:1: connect: connection refused
// a URLError naming the method and the (password-masked) address, which wraps
// the cause so that base::Is(err, base::ErrConnRefused) holds; the cause
// alone is reached with base::As<URLError>(err)->err. A context that ends
// gives ErrCanceled / ErrDeadlineExceeded as the cause; every time-out of the
// client wraps base::ErrTimeout (the overall time-out also
// base::ErrDeadlineExceeded).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/http/header.h"

namespace tarnwick::http {

// The detail of a failed request: Go's *url.Error. Its text is
// `Op "URL": err`; op is the method with only its first letter upper-case
// ("Get", "Post").
struct URLError {
  std::string op;
  std::string url;
  base::Error err;
};

// Makes the error "op \"url\": err" that carries a URLError and wraps err.
[[nodiscard]] base::Error NewURLError(std::string op, std::string url, base::Error err);

// Returned by a redirect check to stop following and hand back the redirect
// answer itself as the final answer (no error).
inline const base::Error ErrUseLastResponse = base::NewError("net/http: use last response");
// Wrapped by every failure to verify the server's certificate chain or name.
inline const base::Error ErrTLSVerify = base::NewError("tls: failed to verify certificate");
// Read of a body after Close.
inline const base::Error ErrBodyReadAfterClose =
    base::NewError("http: read on closed response body");

// A request. The body is `body` unless `bodyReader` is set.
struct Request {
  std::string method = "GET";
  // An absolute http:// or https:// address.
  std::string url;
  // Fields sent as given. Content-Length and Transfer-Encoding are set by
  // the client from the body and ignored here; Host replaces the host taken
  // from the URL.
  Header header;
  // The body as a string (sent with its length). An empty body sends none,
  // except that POST, PUT and PATCH send "Content-Length: 0".
  std::string body;
  // A streamed body, read until ErrEOF while the request is sent. It is read
  // on the thread that calls Do or reads the response body, and must stay
  // usable until the response is closed.
  std::shared_ptr<base::io::Reader> bodyReader;
  // The length of bodyReader when known (sent as Content-Length; a reader
  // that ends early fails the request); -1 sends the body chunked. A
  // chunked body cut before its end resets its connection instead of
  // closing it, which tells most servers that the request was cut. Only
  // where its reader fails does the reset come inside a chunk; cut between
  // two chunks (the context ended, the process died), a server built on
  // libcups still takes the part that went for the whole body.
  int64_t contentLength = -1;
  // Gives a fresh reader of the same body from its first byte, so that it
  // can be sent again: after a 307 or 308 redirect (without getBody such a
  // redirect of a request with a bodyReader is handed back as the answer),
  // and when a reused connection turns out to have been closed by the server
  // once part of the body went out.
  std::function<base::Result<std::shared_ptr<base::io::Reader>>()> getBody;
};

class Response;

// How redirect answers (301, 302, 303, 307, 308 with a Location) are treated.
enum class RedirectMode {
  // Follow them, up to 10 or as the check decides.
  kFollow,
  // Never follow: the redirect answer is the final answer.
  kNone,
};

// Sees every redirect before it is followed. next is the request about to be
// sent (its URL is the resolved target, its method and body as they will
// be sent); via holds the URLs already requested, oldest first (so
// via.size() is 1 at the first redirect). An error refuses the redirect: Do
// fails with URLError{op, target, err}; ErrUseLastResponse instead hands back
// the redirect answer. Without a check, the 10th redirect fails with
// "stopped after 10 redirects".
using RedirectCheck =
    std::function<base::Status(const Request& next, const std::vector<std::string>& via)>;

// Which server certificates are accepted over https.
enum class TLSRoots {
  // Chains to the system's trusted roots.
  kSystem,
  // Chains to the roots in rootsPEM only.
  kPEM,
  // Anything: neither the chain nor the name is checked.
  kInsecure,
};

// Settings of a client. A zero duration means no limit of that kind.
struct ClientOptions {
  // Limit on the whole exchange, from Do until the body is read to its end,
  // across redirects (Go's Client.Timeout).
  base::Duration timeout{0};
  // Limit on name lookup and TCP connection set-up.
  base::Duration connectTimeout{std::chrono::seconds(30)};
  // Limit on the TLS handshake once the TCP connection stands.
  base::Duration tlsHandshakeTimeout{0};
  // Limit on the wait for the first byte of the answer after the request,
  // body included, has been written.
  base::Duration responseHeaderTimeout{0};
  // Abort when no byte moves either way for this long while the request is
  // being sent or the answer read. Not counted: the wait for the answer
  // (responseHeaderTimeout bounds it), time spent inside the body reader,
  // and time the caller spends between reads of the answer's body.
  base::Duration stallTimeout{0};
  // Idle connections older than this are not reused and are closed.
  base::Duration idleConnTimeout{std::chrono::seconds(90)};
  // Idle connections kept, in all and per scheme, host and port.
  int maxIdleConns = 16;
  int maxIdleConnsPerHost = 4;

  RedirectMode redirects = RedirectMode::kFollow;
  RedirectCheck checkRedirect;

  TLSRoots roots = TLSRoots::kSystem;
  // PEM certificates for TLSRoots::kPEM.
  std::string rootsPEM;
  // The name sent in TLS SNI and checked against the certificate, instead of
  // the URL's host (the connection still goes to the URL's host).
  std::string serverName;

  // Use the proxy named by the environment (http_proxy, https_proxy,
  // no_proxy); otherwise connect directly.
  bool proxyFromEnvironment = false;
  // Offer HTTP/2 over TLS (ALPN); plain http stays HTTP/1.1.
  bool http2 = false;
  // User-Agent for requests that do not set one; empty sends none.
  std::string userAgent;
};

namespace detail {
class Transfer;
class Pool;
}  // namespace detail

// The answer to a request. Move-only; reading the body and Close are for one
// thread at a time. The fields are constant after Do returns.
class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Closes the body.
  ~Response();

  int statusCode = 0;
  // The status line without the protocol: "404 Not Found" (the reason as
  // the server wrote it, or the standard one when it wrote none).
  std::string status;
  // "HTTP/1.1", "HTTP/2".
  std::string proto;
  Header header;
  // The announced length of the body, -1 when unknown.
  int64_t contentLength = -1;
  // The address that gave this answer (the last one after redirects).
  std::string url;

  // The body as a stream: ErrEOF at its end, a transport error (not wrapped
  // in a URLError) when it breaks, the context's error when it ends.
  [[nodiscard]] base::io::Reader& Body();
  // Reads the body until its end or until limit bytes (limit < 0: no limit),
  // whichever comes first; bytes beyond the limit are left unread. Ask for
  // limit + 1 to learn whether a body is longer than limit.
  [[nodiscard]] base::Result<std::string> ReadBody(int64_t limit = -1);
  // Ends the transfer. A body read to its end leaves its connection for
  // reuse; an unfinished one closes it. Safe to call more than once.
  void Close();

 private:
  friend class Client;
  class BodyReader;
  std::unique_ptr<BodyReader> body_;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  // Copies share the connection pool.
  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // A copy sharing this client's connections with another redirect policy.
  [[nodiscard]] Client WithRedirects(RedirectMode mode, RedirectCheck check = {}) const;
  // A copy sharing this client's connections with another overall time-out.
  [[nodiscard]] Client WithTimeout(base::Duration timeout) const;

  // Sends the request and waits for the answer's headers, following
  // redirects as the policy says. An answer of any status is a Response; an
  // error is a failure to exchange (URLError), or an unusable request
  // (method, header or URL; a URL that does not parse gives Go's
  // `parse "url": ...` unwrapped).
  [[nodiscard]] base::Result<Response> Do(const base::Context& ctx, Request req) const;
  [[nodiscard]] base::Result<Response> Get(const base::Context& ctx, std::string url) const;
  [[nodiscard]] base::Result<Response> Post(const base::Context& ctx, std::string url,
                                            std::string_view contentType, std::string body) const;

  // Closes the connections that are idle now.
  void CloseIdleConnections() const;

  [[nodiscard]] const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
  std::shared_ptr<detail::Pool> pool_;
};

// The URL with any password replaced by "***" (Go's URL.Redacted); other
// text is left exactly as given.
[[nodiscard]] std::string RedactURL(std::string_view url);

}  // namespace tarnwick::http
