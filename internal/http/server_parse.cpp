// Request framing on Boost.Beast's parser. Beast decides where a request's
// head ends and where a chunked body's chunks and trailer are; it refuses the
// ambiguous forms a proxy in front of us could read differently (bare LF line
// ends, a length beside chunked framing, conflicting lengths). The checks
// after it are the ones Beast leaves to its user: the target, Host, the
// encodings we serve and folded lines.
#include "internal/http/server_parse.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include "internal/base/text.h"
#include "internal/http/server_internal.h"
#include "internal/url/escape.h"

namespace tarnwick::http::srv {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

ReadFailure Bad(std::string reason = {}) { return {ReadFailure::kBad, std::move(reason), {}}; }

// Where Beast refuses a request head, what the client is told. Codes not
// listed are a plain "400 Bad Request".
struct HeadAnswer {
  bhttp::error code;
  ReadFailure::Kind kind;
  const char* reason;
};
constexpr HeadAnswer kHeadAnswers[] = {
    {bhttp::error::header_limit, ReadFailure::kTooLarge, ""},
    {bhttp::error::bad_value, ReadFailure::kBad, "invalid header value"},
    // A second "Transfer-Encoding: chunked"; beside a Content-Length it is
    // refused as a framing conflict instead (see headFailure).
    {bhttp::error::bad_transfer_encoding, ReadFailure::kUnsupportedTE, ""},
    // A second length that differs, a length that is not a number, or a
    // length after chunked framing.
    {bhttp::error::multiple_content_length, ReadFailure::kBad, ""},
    {bhttp::error::bad_content_length, ReadFailure::kBad, ""},
    // bad_version is 505 when the version is well formed but not 1.x.
    {bhttp::error::bad_version, ReadFailure::kBad, ""},
};

// Where Beast refuses a chunked body, the error the handler's read returns.
struct BodyAnswer {
  bhttp::error code;
  const char* text;
};
constexpr BodyAnswer kBodyAnswers[] = {
    {bhttp::error::bad_chunk, "malformed chunked encoding"},
    {bhttp::error::bad_chunk_extension, "malformed chunked encoding"},
    {bhttp::error::bad_line_ending, "malformed chunked encoding"},
    {bhttp::error::bad_field, "malformed chunked encoding"},
    {bhttp::error::bad_value, "malformed chunked encoding"},
    {bhttp::error::bad_content_length, "malformed chunked encoding"},
    {bhttp::error::bad_transfer_encoding, "malformed chunked encoding"},
    {bhttp::error::body_limit, "http chunk length too large"},
};

const char kTooMuchNonData[] = "chunked encoding contains too much non-data";
const char kFramingTooLong[] = "http: chunk line or trailer too long";

// "HTTP/d.d", the only form of version a request line may carry.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (!std::isdigit(static_cast<unsigned char>(v[5])) ||
      !std::isdigit(static_cast<unsigned char>(v[7])))
    return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

std::optional<int64_t> ParseContentLength(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Beast's parser with our own storage: the head goes straight into the
// ServerRequest (Beast's own field container cannot hold a value over 64 KiB,
// which a request within our header limit may carry), chunk data straight
// into the handler's buffer, trailer fields into the request's trailer.
struct RequestParser::Impl final : bhttp::basic_parser<true> {
  explicit Impl(size_t headerLimit) : limit(headerLimit) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
    // A body's size is the handler's business (MaxBytesReader), not the
    // framing's.
    body_limit(boost::none);
  }

  // Beast calls these from put().
  void on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req->method = std::string(method);
    req->requestURI = std::string(target);
    req->protoMajor = version / 10;
    req->protoMinor = version % 10;
    req->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;  // a request parser never sees one
  }
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    if (!is_header_done())
      req->header.Add(name, std::string(value));
    else if (trailer != nullptr)
      trailer->Add(name, std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // A fixed-length body is counted by Body itself and never fed here.
  std::size_t on_body_impl(string_view, error_code& ec) override {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, string_view ext, error_code& ec) override {
    extBytes += ext.size();
    if (extBytes > kMaxChunkExtensions) {
      tooMuchNonData = true;
      ec = bhttp::error::bad_chunk_extension;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    size_t n = std::min(room, body.size());
    if (n > 0) std::memcpy(out, body.data(), n);
    out += n;
    room -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  void on_finish_impl(error_code&) override {}

  // put(), with what a callback throws (an allocation) as a refusal.
  size_t feed(std::string_view b, error_code& ec) {
    try {
      return put(boost::asio::const_buffer(b.data(), b.size()), ec);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
      return 0;
    }
  }

  // What the client is told for a head Beast refused; head is the buffered
  // bytes from the start of the request.
  ReadFailure headFailure(error_code ec, std::string_view head) const {
    if (ec == bhttp::error::bad_version) {
      std::string_view line = head.substr(0, head.find('\r'));
      size_t sp = line.rfind(' ');
      int major = 0, minor = 0;
      if (sp != std::string_view::npos && ParseVersion(line.substr(sp + 1), major, minor) &&
          major != 1)
        return {ReadFailure::kVersion, {}, {}};
      return Bad();
    }
    if (ec == bhttp::error::bad_transfer_encoding && req->header.Has("Content-Length"))
      return Bad();  // both framings: refused, never guessed
    for (const auto& a : kHeadAnswers)
      if (ec == a.code) return {a.kind, a.reason, {}};
    return Bad();
  }

  base::Error bodyError(error_code ec) const {
    if (tooMuchNonData) return base::NewError(kTooMuchNonData);
    for (const auto& a : kBodyAnswers)
      if (ec == a.code) return base::NewError(a.text);
    return base::NewError("malformed chunked encoding");
  }

  const size_t limit;
  ServerRequest* req = nullptr;  // while the head is read
  Header* trailer = nullptr;     // while a chunked body is read
  char* out = nullptr;           // where chunk data goes, and how much fits
  size_t room = 0;
  size_t extBytes = 0;
  bool tooMuchNonData = false;
  base::Error failed;  // Beast refused the body: every later read says so
};

RequestParser::RequestParser(size_t headerLimit) : impl_(std::make_unique<Impl>(headerLimit)) {}
RequestParser::~RequestParser() = default;

ReadFailure RequestParser::ReadHead(ConnReader& in, ServerRequest& req) {
  Impl& p = *impl_;
  p.req = &req;
  const size_t limit = impl_->limit;
  // Empty lines before a request line are tolerated (a client's stray CRLF
  // after a body).
  for (int skipped = 0;;) {
    std::string_view b = in.Buffered();
    if (b.starts_with("\r\n") && skipped < 16) {
      in.Consume(2);
      ++skipped;
      continue;
    }
    if (b.empty() || b == "\r") {
      auto n = in.Fill(limit);
      if (!n) return {ReadFailure::kNet, {}, n.error()};
      continue;
    }
    break;
  }

  // Beast takes the request line as soon as it is whole and the fields
  // once they all are: off counts what it has taken so far.
  size_t off = 0;
  for (;;) {
    std::string_view b = in.Buffered();
    error_code ec;
    off += p.feed(b.substr(off), ec);
    if (!ec) break;
    if (ec != bhttp::error::need_more) return p.headFailure(ec, b);
    if (b.size() >= limit) return {ReadFailure::kTooLarge, {}, {}};
    auto n = in.Fill(limit);
    if (!n) return {ReadFailure::kNet, {}, n.error()};
    if (*n == 0) return {ReadFailure::kTooLarge, {}, {}};
  }

  std::string_view head = in.Buffered().substr(0, off);
  // Beast joins folded lines; we refuse them, so that no two readers of
  // this request can disagree about its fields.
  bool folded =
      head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
  p.req = nullptr;
  in.Consume(off);
  if (folded) return Bad();

  std::string_view target = req.requestURI;
  if (req.method == "CONNECT" && !target.starts_with("/")) {
    URL u;
    u.host = std::string(target);
    req.url = std::move(u);
  } else {
    auto u = ParseRequestURI(target);
    if (!u) return Bad();
    req.url = std::move(*u);
  }

  auto hosts = req.header.Values("Host");
  if (req.ProtoAtLeast(1, 1) && hosts.empty()) return Bad("missing required Host header");
  if (hosts.size() > 1) return Bad("too many Host headers");
  if (hosts.size() == 1 && !url::ValidHostHeader(hosts[0])) return Bad("malformed Host header");
  for (const auto& [k, vs] : req.header) {
    for (const auto& v : vs)
      if (!ValidHeaderFieldValue(v)) return Bad("invalid header value");
  }
  req.host = !req.url.host.empty() ? req.url.host : (hosts.empty() ? "" : hosts[0]);
  req.header.Del("Host");

  if (req.protoMinor == 0)
    req.close = req.header.HasToken("Connection", "close") ||
                !req.header.HasToken("Connection", "keep-alive");
  else
    req.close = req.header.HasToken("Connection", "close");

  // Body framing: Beast's, narrowed to what we serve. A Transfer-Encoding
  // beside a Content-Length never gets here (refused above).
  bool chunked = false;
  if (req.header.Has("Transfer-Encoding")) {
    auto te = req.header.Values("Transfer-Encoding");
    req.header.Del("Transfer-Encoding");
    if (te.size() != 1 || !base::EqualFold(base::TrimSpace(te[0]), "chunked"))
      return {ReadFailure::kUnsupportedTE, {}, {}};
    chunked = true;
    req.transferEncoding = {"chunked"};
  }
  if (chunked != p.chunked()) return Bad();
  if (chunked) {
    req.contentLength = -1;
    p.eager(true);
    return {};
  }
  auto lens = req.header.Values("Content-Length");
  if (lens.empty()) {
    req.contentLength = 0;
    return {};
  }
  std::string_view first = base::TrimSpace(lens[0]);
  for (const auto& l : lens)
    if (base::TrimSpace(l) != first) return Bad();
  auto n = ParseContentLength(first);
  auto beastLen = p.content_length();
  if (!n || !beastLen || static_cast<uint64_t>(*n) != *beastLen) return Bad();
  if (lens.size() > 1) req.header.Set("Content-Length", std::string(first));
  req.contentLength = *n;
  return {};
}

base::Result<size_t> RequestParser::ReadChunked(ConnReader& in, std::span<char> buf,
                                                Header* trailer) {
  Impl& p = *impl_;
  if (p.failed) return base::Fail(p.failed);
  if (p.is_done()) return base::Fail(base::ErrEOF);
  if (buf.empty()) return size_t{0};
  p.trailer = trailer;
  for (;;) {
    std::string_view b = in.Buffered();
    error_code ec = bhttp::error::need_more;
    size_t used = 0;
    p.out = buf.data();
    p.room = buf.size();
    // Beast takes a last chunk whose line it has seen without its end to
    // come back with at least 5 bytes ("0\r\n\r\n"); it asserts so. Such a
    // line is held back until a fifth byte is in (a client that means it
    // sends at least that much more).
    bool shortLastChunk = b.size() < 5 && b.starts_with('0') && b.find("\r\n") != b.npos;
    if (!b.empty() && !shortLastChunk) used = p.feed(b, ec);
    in.Consume(used);
    size_t got = buf.size() - p.room;
    p.out = nullptr;
    p.room = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) {
      // The data before the fault is the client's; the fault comes next.
      p.failed = p.bodyError(ec);
      if (got > 0) return got;
      return base::Fail(p.failed);
    }
    if (got > 0) return got;
    if (p.is_done()) return base::Fail(base::ErrEOF);
    if (used > 0 && !ec) continue;
    // A chunk line or the trailer is not complete yet.
    if (in.Buffered().size() >= p.limit) return base::Fail(base::NewError(kFramingTooLong));
    auto n = in.Fill(p.limit);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(n.error());
    }
    if (*n == 0) return base::Fail(base::NewError(kFramingTooLong));
  }
}

}  // namespace tarnwick::http::srv
