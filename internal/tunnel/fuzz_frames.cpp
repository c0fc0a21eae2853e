// Fuzz target for what the relay sends: any bytes as the multiplexer's
// input end the session or feed its streams, never a crash, a hang or an
// unbounded buffer; the same bytes as a stream header or a hello reply give
// an address, a slug or an error.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/tunnel/mux.h"
#include "internal/tunnel/tunnel.h"

namespace tarnwick::tunnel {
namespace {

// Hands out the input, then the end of the stream; takes every write.
class FeedConn final : public net::Conn {
 public:
  explicit FeedConn(std::string in) : in_(std::move(in)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ >= in_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min({buf.size(), in_.size() - off_, size_t(7)});
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  base::Status SetDeadline(base::MonoTime) override { return base::Ok(); }
  base::Status SetReadDeadline(base::MonoTime) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::MonoTime) override { return base::Ok(); }
  std::string LocalAddr() const override { return "fuzz:1"; }
  std::string RemoteAddr() const override { return "fuzz:2"; }

 private:
  std::string in_;
  size_t off_ = 0;
};

class StringReader final : public base::io::Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

}  // namespace
}  // namespace tarnwick::tunnel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::tunnel;
  std::string in(reinterpret_cast<const char*>(data), size);
  {
    StringReader r(in);
    auto addr = ReadHeader(r);
    if (addr && !validAddr(*addr)) __builtin_trap();
    StringReader l(in);
    auto line = readLine(l, kMaxReplyLen);
    if (line && line->size() > kMaxReplyLen) __builtin_trap();
    if (sanitize(in).size() > 200) __builtin_trap();
  }
  MuxConfig cfg = yamuxConfig();
  cfg.enableKeepAlive = false;
  auto made = Mux::Server(std::make_unique<FeedConn>(in), cfg);
  if (!made) return 0;  // no threads to be had: nothing to test
  auto& mux = *made;
  // The input ends in EOF, so the session always ends; what it accepted
  // before is read to its end.
  for (;;) {
    auto s = mux->AcceptStream();
    if (!s) break;
    char buf[4096];
    while ((*s)->Read(std::span<char>(buf, sizeof buf))) {
    }
  }
  (void)mux->Close();
  return 0;
}
