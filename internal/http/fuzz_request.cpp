// Fuzz target for the server's request framing: any bytes from a client end
// in requests, a refusal or a wait for more, never a crash, a hang or a read
// out of bounds. The same bytes must frame the same way however the
// connection hands them over (all at once, one byte at a time, in odd
// pieces): a request's end may never depend on how the network split it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/server_internal.h"
#include "internal/http/server_parse.h"

namespace tarnwick::http {
namespace {

constexpr size_t kHeaderLimit = 1024;
constexpr int kMaxRequests = 32;

// A connection that hands out the input step bytes at a time.
class StepConn final : public net::Conn {
 public:
  StepConn(std::string_view in, size_t step) : in_(in), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (in_.empty()) return base::Fail(base::ErrEOF);
    size_t n = std::min({buf.size(), step_, in_.size()});
    std::copy_n(in_.data(), n, buf.data());
    in_.remove_prefix(n);
    return n;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  base::Status SetDeadline(base::MonoTime) override { return base::Ok(); }
  base::Status SetReadDeadline(base::MonoTime) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::MonoTime) override { return base::Ok(); }
  [[nodiscard]] std::string LocalAddr() const override { return "127.0.0.1:1"; }
  [[nodiscard]] std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  std::string_view in_;
  const size_t step_;
};

// Everything the framing decided, as one text to compare.
std::string Frame(std::string_view in, size_t step, size_t readSize) {
  StepConn conn(in, step);
  srv::ConnReader r(conn);
  Places::Progress progress;
  std::string out;
  for (int i = 0; i < kMaxRequests; ++i) {
    ServerRequest req;
    auto parser = std::make_unique<srv::RequestParser>(kHeaderLimit);
    srv::ReadFailure f = parser->ReadHead(r, req);
    if (f.kind != srv::ReadFailure::kNone) {
      // Refused or still waiting: the kind may differ with the split (Beast
      // tries a head it has whole at once, a head that came in pieces only
      // once its end is in), never whether a request was framed.
      out += "no request\n";
      return out;
    }
    if (req.method.empty() || req.contentLength < -1) std::abort();
    out += req.method + " " + req.requestURI + " " + req.proto + " " + req.host + " " +
           std::to_string(req.contentLength) + (req.close ? " close" : "") + "\n";
    for (const auto& [k, vs] : req.header)
      for (const auto& v : vs) out += k + ": " + v + "\n";
    if (req.contentLength == 0) continue;
    srv::Body body = req.contentLength < 0 ? srv::Body(r, std::move(parser), &req.trailer)
                                           : srv::Body(r, req.contentLength);
    // The server's pace rules for bodies; the input never stalls, so they
    // may not change how it is framed.
    body.pace.stall = std::chrono::seconds(20);
    body.pace.window = std::chrono::nanoseconds(1);
    body.pace.minRate = 1;
    body.pace.progress = &progress;
    std::string data;
    std::string buf(readSize, '\0');
    base::Error err;
    for (;;) {
      auto n = body.Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0 || *n > buf.size()) std::abort();
      data.append(buf, 0, *n);
      if (data.size() > in.size()) std::abort();  // more body than input
    }
    if (req.contentLength > 0 && base::Is(err, base::ErrEOF) &&
        static_cast<int64_t>(data.size()) != req.contentLength)
      std::abort();
    if (base::Is(err, base::ErrEOF) && !body.Finished()) std::abort();
    out += "body " + std::to_string(data.size()) + " " + data + " " + err.Text() + "\n";
    for (const auto& [k, vs] : req.trailer)
      for (const auto& v : vs) out += "trailer " + k + ": " + v + "\n";
    if (!base::Is(err, base::ErrEOF)) return out;  // the connection would end here
  }
  return out;
}

}  // namespace
}  // namespace tarnwick::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string whole = tarnwick::http::Frame(in, in.size() + 1, 4096);
  for (auto [step, readSize] : {std::pair<size_t, size_t>{1, 1}, {7, 5}}) {
    std::string split = tarnwick::http::Frame(in, step, readSize);
    if (split != whole) {
      std::fprintf(stderr, "framing differs with reads of %zu bytes:\n--- whole\n%s--- split\n%s",
                   step, whole.c_str(), split.c_str());
      std::abort();
    }
  }
  return 0;
}
