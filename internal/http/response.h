// ResponseWriter and Handler: how a handler answers a ServerRequest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/http/header.h"
#include "internal/http/request.h"
#include "internal/http/status.h"

namespace tarnwick::http {

// A write of a body that the status or method does not allow (1xx, 204, 304).
inline const base::Error ErrBodyNotAllowed =
    base::NewError("http: request method or response status code does not allow body");
// A write beyond the Content-Length the handler declared.
inline const base::Error ErrContentLength =
    base::NewError("http: wrote more than the declared Content-Length");
// Flush or a deadline change on a writer that cannot do it.
inline const base::Error ErrNotSupported = base::NewError("feature not supported");

// Used on the handler's thread only. The header map may be changed until the
// first Write or WriteHeader; after that changes are not sent. Writes are
// buffered: a short answer gets a Content-Length, a long one (without a
// Content-Length set by the handler) is sent chunked.
class ResponseWriter : public base::io::Writer {
 public:
  ~ResponseWriter() override = default;

  [[nodiscard]] virtual Header& Headers() = 0;
  // Sends the status line and headers (a 1xx status is sent at once and may
  // be followed by the real one). Without a call, the first Write sends 200.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes.
  [[nodiscard]] base::Status Write(std::string_view data) override = 0;

  // A wrapping writer returns the writer it wraps, so that Flush and the
  // deadline calls below reach the server's own writer through it.
  virtual ResponseWriter* Unwrap() { return nullptr; }

  // Sends what is buffered now.
  virtual base::Status Flush() {
    if (auto* u = Unwrap()) return u->Flush();
    return base::Fail(ErrNotSupported);
  }
  // Moves the connection's read deadline for the rest of this request (the
  // body), replacing the server's read time-out (Go's ResponseController).
  virtual base::Status SetReadDeadline(base::MonoTime t) {
    if (auto* u = Unwrap()) return u->SetReadDeadline(t);
    return base::Fail(ErrNotSupported);
  }
  // Moves the write deadline for the rest of this answer, replacing the
  // server's write time-out.
  virtual base::Status SetWriteDeadline(base::MonoTime t) {
    if (auto* u = Unwrap()) return u->SetWriteDeadline(t);
    return base::Fail(ErrNotSupported);
  }
  // Marks the request as having sent more body than allowed: the connection
  // is closed after the answer (MaxBytesReader calls this).
  virtual void RequestTooLarge() {
    if (auto* u = Unwrap()) u->RequestTooLarge();
  }
};

using Handler = std::function<void(ResponseWriter& w, ServerRequest& r)>;

// A handler made from an object with a ServeHTTP(w, r) method (ServeMux).
template <typename T>
[[nodiscard]] Handler HandlerOf(std::shared_ptr<T> h) {
  return [h = std::move(h)](ResponseWriter& w, ServerRequest& r) { h->ServeHTTP(w, r); };
}

// Answers code with text and a line feed as a plain-text body (Go's
// http.Error): Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and no Content-Length set beforehand.
void Error(ResponseWriter& w, std::string_view text, int code);
// 404 with "404 page not found\n".
void NotFound(ResponseWriter& w, ServerRequest& r);
[[nodiscard]] Handler NotFoundHandler();
// Redirects to url with code (301, 302, 303, 307, 308), as Go's http.Redirect:
// a relative url is resolved against the request path; a GET or HEAD gets a
// short HTML body.
void Redirect(ResponseWriter& w, ServerRequest& r, std::string_view url, int code);
// Strips prefix from the request path before calling h; 404 when the path
// does not start with it.
[[nodiscard]] Handler StripPrefix(std::string prefix, Handler h);

// Go's MaxBytesError: a body read past its limit.
struct MaxBytesError {
  int64_t limit;
};
// Text "http: request body too large"; carries MaxBytesError.
[[nodiscard]] base::Error NewMaxBytesError(int64_t limit);

// Wraps body so that reading more than n bytes fails with a MaxBytesError
// (As<MaxBytesError>) and tells w to close the connection after the answer.
[[nodiscard]] std::shared_ptr<ReadCloser> MaxBytesReader(ResponseWriter& w,
                                                         std::shared_ptr<ReadCloser> body,
                                                         int64_t n);

}  // namespace tarnwick::http
