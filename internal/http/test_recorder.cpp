/*
 * Builds requests for handler tests without a connection, parsing the target and wrapping the body
 * in a stream held in memory.
 */
#include "internal/http/test_recorder.h"

#include <memory>
#include <utility>

#include "internal/base/io.h"

namespace tarnwick::http {
namespace {

class StringBody final : public ReadCloser {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)), r_(s_) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  base::Status Close() override { return base::Ok(); }
  [[nodiscard]] bool Finished() const override { return r_.Remaining() == 0; }

 private:
  std::string s_;
  // Built from s_, which therefore has to stay declared first.
  base::io::StringReader r_;
};

}  // namespace

ServerRequest NewTestRequest(std::string_view method, std::string_view target, std::string body) {
  ServerRequest r;
  r.method = std::string(method);
  r.requestURI = std::string(target);
  auto u = ParseRequestURI(target);
  if (u) r.url = std::move(*u);
  r.host = r.url.host.empty() ? "example.com" : r.url.host;
  r.remoteAddr = "192.0.2.1:1234";
  // Taken before body is moved away below. An empty body gives 0 and no StringBody.
  r.contentLength = static_cast<int64_t>(body.size());
  if (!body.empty()) r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace tarnwick::http
