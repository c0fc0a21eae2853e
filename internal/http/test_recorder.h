// ResponseRecorder: a ResponseWriter that keeps the answer in memory, for
// tests of handlers (Go's httptest.ResponseRecorder), and NewTestRequest to
// make the request it answers. For tests only: in tw_http_testing, which no
// library links.
#pragma once

#include <string>
#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response.h"

namespace tarnwick::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int code) override {
    if (wroteHeader_) return;
    if (code >= 100 && code <= 199) return;
    code_ = code;
    wroteHeader_ = true;
    sent_ = header_;
  }
  base::Status Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    body_.append(data);
    return base::Ok();
  }
  base::Status Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    flushed_ = true;
    return base::Ok();
  }
  base::Status SetReadDeadline(base::MonoTime) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::MonoTime) override { return base::Ok(); }
  void RequestTooLarge() override { tooLarge_ = true; }

  // 200 when the handler wrote nothing.
  [[nodiscard]] int Code() const { return wroteHeader_ ? code_ : 200; }
  // The header as it was when the status was written (or as it is now).
  [[nodiscard]] const Header& Result() const { return wroteHeader_ ? sent_ : header_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  [[nodiscard]] bool Flushed() const { return flushed_; }
  [[nodiscard]] bool TooLarge() const { return tooLarge_; }

 private:
  Header header_, sent_;
  int code_ = 200;
  bool wroteHeader_ = false;
  bool flushed_ = false;
  bool tooLarge_ = false;
  std::string body_;
};

// A request as the server would hand it over: target "/p/x?y=1" (or an
// absolute URL), Host "example.com" unless the target names one, the body
// as a fixed-length stream, remote address "192.0.2.1:1234".
[[nodiscard]] ServerRequest NewTestRequest(std::string_view method, std::string_view target,
                                           std::string body = {});

}  // namespace tarnwick::http
