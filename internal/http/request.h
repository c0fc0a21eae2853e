// ServerRequest: one request as the HTTP server hands it to a handler.
//
// (The client's outgoing request is http::Request in client.h.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/http/cookie.h"
#include "internal/http/form.h"
#include "internal/http/header.h"
#include "internal/net/tls.h"

namespace tarnwick::http {

// A request body: a stream read until ErrEOF, which the server closes after
// the handler returns. Handlers may replace a request's body with a wrapper;
// the wrapper's Close must close what it wraps.
class ReadCloser : public base::io::Reader, public base::io::Closer {
 public:
  // True once the body's last byte has been read: the next read reports
  // ErrEOF. A reader that stops at the end of what it expects (a decoder
  // that reads no further) can tell the body is over without that read.
  // Wrappers forward it from what they wrap; false when unknown.
  [[nodiscard]] virtual bool Finished() const { return false; }
};

// An empty body.
class NoBody final : public ReadCloser {
 public:
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(base::ErrEOF); }
  base::Status Close() override { return base::Ok(); }
  [[nodiscard]] bool Finished() const override { return true; }
};

// Read of a request body after the handler returned or the body was closed.
inline const base::Error ErrRequestBodyClosed = base::NewError("http: invalid Read on closed Body");

// The request target as the server received it.
struct URL {
  std::string scheme;    // only for an absolute-form target ("http://host/x")
  std::string host;      // likewise
  std::string path;      // decoded ("/p/a b")
  std::string rawPath;   // as sent ("/p/a%20b"); may be empty
  std::string rawQuery;  // after '?', as sent, without the '?'

  // The path in escaped form: rawPath when it is a valid encoding of path,
  // else path escaped.
  [[nodiscard]] std::string EscapedPath() const;
  // The escaped path and "?query" when there is one.
  [[nodiscard]] std::string RequestURI() const;
  // The query parsed; malformed pairs are dropped.
  [[nodiscard]] Values Query() const;
};

// Parses a request target: "*", "/path?query" or "http://host/path?query".
[[nodiscard]] base::Result<URL> ParseRequestURI(std::string_view target);

class ServerRequest {
 public:
  std::string method;  // "GET"
  URL url;
  std::string requestURI;  // the target exactly as sent
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;     // Host is moved to host
  std::string host;  // the Host header, or the target's host
  // -1 when unknown (chunked); 0 for no body.
  int64_t contentLength = 0;
  std::vector<std::string> transferEncoding;
  // The client asked to close the connection after this request.
  bool close = false;
  // The client's address, "ip:port" (for relayed streams, the relayed client's).
  std::string remoteAddr;
  // The TLS session when the request came over TLS (its serverName is the SNI).
  std::optional<net::ConnectionState> tls;
  // Never null. Reads stream from the connection; for "Expect: 100-continue"
  // the first read sends "100 Continue".
  std::shared_ptr<ReadCloser> body = std::make_shared<NoBody>();
  // Trailer fields of a chunked body, filled once the body has been read to
  // its end.
  Header trailer;
  // The pattern of the ServeMux route that matched ("GET /enroll/{code}").
  std::string pattern;

  // Parsed by ParseForm: the query and (for POST, PUT and PATCH with
  // Content-Type application/x-www-form-urlencoded) the body's fields, body
  // values first; postForm only the body's.
  Values form;
  Values postForm;

  // Ends when the handler returns, when the connection fails while the
  // request is read or answered, or when the server is closed.
  [[nodiscard]] const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // A wildcard's value from the matched route ("{code}" -> PathValue("code")),
  // decoded; "" when there is none.
  [[nodiscard]] std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  [[nodiscard]] std::vector<Cookie> Cookies() const { return ReadCookies(header); }
  // The first cookie of that name.
  [[nodiscard]] std::optional<Cookie> GetCookie(std::string_view name) const;

  // Fills form and postForm once; a body is read at most 10 MiB (less when a
  // MaxBytesReader wraps it). Later calls return the first call's outcome.
  base::Status ParseForm();
  // The first value of key in form / postForm, parsing the form first
  // (errors ignored).
  [[nodiscard]] std::string FormValue(std::string_view key);
  [[nodiscard]] std::string PostFormValue(std::string_view key);

  [[nodiscard]] bool ProtoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
  [[nodiscard]] std::string UserAgent() const { return header.Get("User-Agent"); }
  [[nodiscard]] std::string Referer() const { return header.Get("Referer"); }

 private:
  base::Context ctx_ = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::optional<base::Status> formResult_;
};

}  // namespace tarnwick::http
