/*
 * Sends a request and follows its redirects, one Transfer for each hop. Do checks the request,
 * then loops: it fills a TransferSpec, waits for the answer's headers, and wraps the transfer in a
 * Response whose body is still unread. An answer that is not to be followed goes to the caller in
 * that state; otherwise the next request is built, put to the redirect check, and sent after the
 * old body has been drained and closed. Copies of a Client share one connection pool, while their
 * options are their own.
 */
#include "internal/http/client.h"

#include <utility>

#include "internal/base/text.h"
#include "internal/http/client_transfer.h"
#include "internal/http/status.h"
#include "internal/url/http_url.h"

namespace tarnwick::http {
namespace {

constexpr int kDefaultMaxRedirects = 10;
// A redirect answer's body is read this far so that its connection can be
// reused; a longer one closes the connection instead.
constexpr int64_t kRedirectDrainLimit = 64 * 1024;

bool ValidMethod(std::string_view m) {
  return !m.empty() && ValidHeaderFieldName(m);  // a method is a token
}

// Go's urlErrorOp: "GET" -> "Get".
std::string URLErrorOp(std::string_view method) {
  // substr(1) on an empty view would throw.
  if (method.empty()) return "";
  return std::string(method.substr(0, 1)) + base::ToLower(method.substr(1));
}

bool IsRedirect(int code) {
  return code == kStatusMovedPermanently || code == kStatusFound || code == kStatusSeeOther ||
         code == kStatusTemporaryRedirect || code == kStatusPermanentRedirect;
}

// Authorization and cookies go only to the same host or its subdomains.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  if (from == to) return true;
  // From "shop.example", "api.shop.example" passes: 16 - 12 - 1 = 3 is the dot. "myshop.example"
  // ends the same way, but index 1 is 'y', so it is refused. The rule runs one way: a subdomain's
  // credentials do not go to its parent.
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

// Runs once, before the first hop; later hops take over the headers checked here. It stops at the
// first fault, and for a bad value the error names only the key, not the value.
base::Status CheckRequest(const Request& req) {
  if (!ValidMethod(req.method))
    return base::Fail(
        base::NewError(fmt::format("net/http: invalid method {}", base::Quote(req.method))));
  for (const auto& [key, values] : req.header) {
    if (!ValidHeaderFieldName(key))
      return base::Fail(
          base::NewError(fmt::format("net/http: invalid header field name {}", base::Quote(key))));
    for (const auto& v : values)
      if (!ValidHeaderFieldValue(v))
        return base::Fail(base::NewError(
            fmt::format("net/http: invalid header field value for {}", base::Quote(key))));
  }
  return base::Ok();
}

}  // namespace

base::Error NewURLError(std::string op, std::string url, base::Error err) {
  // The text must be built first, because op and url are moved away below. A non-empty err is also
  // wrapped, so that callers can still find the cause.
  std::string text = fmt::format("{} {}: {}", op, base::Quote(url), err.Text());
  std::vector<base::Error> wrapped;
  if (err) wrapped.push_back(err);
  return base::NewTypedError(std::move(text), URLError{std::move(op), std::move(url), err},
                             std::move(wrapped));
}

// ---- Response ----

class Response::BodyReader : public base::io::Reader {
 public:
  explicit BodyReader(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // After Close there is no transfer left, so a late read gets an error instead of touching a
    // destroyed one.
    if (!t_) return base::Fail(ErrBodyReadAfterClose);
    return t_->Read(buf);
  }
  // May be called again: the second call finds t_ empty and does nothing.
  void Close() {
    if (t_) t_->Close();
    t_.reset();
  }

 private:
  std::unique_ptr<detail::Transfer> t_;
};

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  // Without this check, assigning a response to itself would close its own body. For a real move,
  // the old body is closed before the new one takes its place.
  if (this != &o) {
    Close();
    statusCode = o.statusCode;
    status = std::move(o.status);
    proto = std::move(o.proto);
    header = std::move(o.header);
    contentLength = o.contentLength;
    url = std::move(o.url);
    body_ = std::move(o.body_);
  }
  return *this;
}
Response::~Response() { Close(); }

base::io::Reader& Response::Body() {
  // A response without a body gets a reader with no transfer, so the reference is valid but reads
  // from it fail with ErrBodyReadAfterClose.
  if (!body_) body_ = std::make_unique<BodyReader>(nullptr);
  return *body_;
}

// A negative limit means no limit; 0 returns an empty string without reading. With limit 20000 the
// first read asks for 16384 bytes and, if it is filled, the next for 3616. A longer body is cut
// there without an error, so a caller that cares must check the length. If a read fails, the bytes
// gathered so far are dropped.
base::Result<std::string> Response::ReadBody(int64_t limit) {
  std::string out;
  char buf[16 * 1024];
  base::io::Reader& r = Body();
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = sizeof buf;
    if (limit >= 0)
      want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(want), limit - static_cast<int64_t>(out.size())));
    auto n = r.Read(std::span<char>(buf, want));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return base::Fail(n.error());
    }
    out.append(buf, *n);
  }
  return out;
}

void Response::Close() {
  if (body_) body_->Close();
}

// ---- Client ----

Client::Client(ClientOptions opts)
    : opts_(std::move(opts)), pool_(std::make_shared<detail::Pool>(opts_)) {}
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::WithRedirects(RedirectMode mode, RedirectCheck check) const {
  // The copy shares pool_, so both clients reuse the same connections; this client's options stay
  // as they are.
  Client c(*this);
  c.opts_.redirects = mode;
  c.opts_.checkRedirect = std::move(check);
  return c;
}

Client Client::WithTimeout(base::Duration timeout) const {
  Client c(*this);
  c.opts_.timeout = timeout;
  return c;
}

void Client::CloseIdleConnections() const { pool_->CloseIdle(); }

base::Result<Response> Client::Get(const base::Context& ctx, std::string url) const {
  Request req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

base::Result<Response> Client::Post(const base::Context& ctx, std::string url,
                                    std::string_view contentType, std::string body) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", std::string(contentType));
  req.body = std::move(body);
  return Do(ctx, std::move(req));
}

base::Result<Response> Client::Do(const base::Context& ctx, Request req) const {
  TW_RETURN_IF_ERROR(CheckRequest(req));
  // A URL that does not parse at all is refused like Go's NewRequest;
  // other URL faults fail as the exchange would.
  if (auto parts = url::ParseHTTPURL(req.url); !parts && parts.error().Text().starts_with("parse "))
    return base::Fail(parts.error());

  const std::string op = URLErrorOp(req.method);
  std::optional<base::MonoTime> deadline;
  // Set once, before the loop, so all hops share it: with a timeout of 30 seconds, a first hop
  // that takes 20 leaves 10 for the rest. A timeout of zero or less sets no deadline.
  if (opts_.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts_.timeout;
  std::vector<std::string> via;

  for (;;) {
    // For the wrapped errors only; the transfer, via and resp.url get the full URL.
    const std::string shownURL = RedactURL(req.url);
    if (ctx.Done()) return base::Fail(NewURLError(op, shownURL, ctx.Err()));

    detail::TransferSpec spec;
    spec.method = req.method;
    spec.url = req.url;
    spec.header = req.header;
    // Copied, not moved: a 307 or 308 answer needs the same body for the next hop.
    spec.body = req.body;
    spec.bodyReader = req.bodyReader;
    spec.getBody = req.getBody;
    // The caller's length counts only together with a bodyReader; otherwise -1 is passed.
    spec.contentLength = req.bodyReader ? req.contentLength : -1;
    // POST, PUT and PATCH are marked as sending a body even when it is empty.
    spec.sendBody = req.bodyReader != nullptr || !req.body.empty() || req.method == "POST" ||
                    req.method == "PUT" || req.method == "PATCH";
    spec.deadline = deadline;
    spec.connectTimeout = opts_.connectTimeout;
    spec.tlsHandshakeTimeout = opts_.tlsHandshakeTimeout;
    spec.responseHeaderTimeout = opts_.responseHeaderTimeout;
    spec.stallTimeout = opts_.stallTimeout;
    spec.userAgent = opts_.userAgent;

    auto started = detail::Transfer::Start(pool_, ctx, std::move(spec));
    if (!started) return base::Fail(NewURLError(op, shownURL, started.error()));
    std::unique_ptr<detail::Transfer> t = std::move(*started);
    if (auto st = t->AwaitHeaders(); !st) return base::Fail(NewURLError(op, shownURL, st.error()));

    Response resp;
    resp.statusCode = t->statusCode;
    std::string_view reason = t->reason;
    // An answer without a reason phrase takes the text for its code; if there is none either,
    // status is just the number.
    if (reason.empty()) reason = StatusText(t->statusCode);
    resp.status = reason.empty() ? std::to_string(t->statusCode)
                                 : fmt::format("{} {}", t->statusCode, reason);
    resp.proto = t->proto;
    resp.header = t->header;
    resp.url = req.url;
    // -1 stands for an unknown length. A chunked answer keeps it whatever its Content-Length says.
    resp.contentLength = -1;
    if (!resp.header.HasToken("Transfer-Encoding", "chunked")) {
      std::string cl = resp.header.Get("Content-Length");
      // At most 18 digits pass, which fit in 64 bits, so stoll cannot overflow. A sign, a space or
      // a comma leaves the length at -1.
      if (!cl.empty() && cl.size() < 19 && cl.find_first_not_of("0123456789") == std::string::npos)
        resp.contentLength = std::stoll(cl);
    }
    resp.body_ = std::make_unique<Response::BodyReader>(std::move(t));

    if (opts_.redirects == RedirectMode::kNone || !IsRedirect(resp.statusCode)) return resp;
    std::string location = resp.header.Get("Location");
    if (location.empty()) return resp;  // a redirect without a target is an answer

    // A relative Location is resolved against the URL of this hop, not the first one.
    auto target = url::ResolveReference(req.url, location);
    if (!target)
      return base::Fail(NewURLError(op, shownURL,
                                    base::Errorf("failed to parse Location header {}: {}",
                                                 base::Quote(location), target.error())));

    // The next request, as Go's client makes it.
    Request next;
    next.url = *target;
    next.header = req.header;
    const int code = resp.statusCode;
    // 307 and 308 repeat the method and body. A bodyReader may already be used up, so it is
    // replaced by a fresh one from getBody.
    if (code == kStatusTemporaryRedirect || code == kStatusPermanentRedirect) {
      next.method = req.method;
      next.body = req.body;
      next.contentLength = req.contentLength;
      next.getBody = req.getBody;
      if (req.bodyReader) {
        if (!req.getBody) return resp;  // the body cannot be sent again
        auto fresh = req.getBody();
        if (!fresh) return base::Fail(NewURLError(op, shownURL, fresh.error()));
        next.bodyReader = std::move(*fresh);
      }
    } else {
      // A POST or PUT answered with 301, 302 or 303 becomes a GET, while HEAD stays HEAD. The body
      // is left out, so the headers that describe it go too.
      next.method = (req.method == "GET" || req.method == "HEAD") ? req.method : "GET";
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
      next.header.Del("Transfer-Encoding");
    }
    auto fromHost = url::ParseHTTPURL(req.url);
    auto toHost = url::ParseHTTPURL(next.url);
    if (!toHost) return base::Fail(NewURLError(op, RedactURL(next.url), toHost.error()));
    // Each hop is compared with the one before it. Since next.header starts from the previous
    // hop's headers, credentials dropped once stay dropped, even if a later redirect leads back to
    // the first host. A current URL that does not parse counts as a foreign host.
    if (!fromHost || !SameOrSubdomain(fromHost->host, toHost->host)) {
      for (const char* k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
        next.header.Del(k);
    }

    via.push_back(req.url);
    base::Status allowed;
    // A check of the caller's replaces the built-in limit altogether. Without one, via holds 10
    // URLs when the tenth answer in a row is a redirect, so ten requests are sent and an eleventh
    // is not.
    if (opts_.checkRedirect) {
      allowed = opts_.checkRedirect(next, via);
    } else if (static_cast<int>(via.size()) >= kDefaultMaxRedirects) {
      allowed = base::Fail(
          base::NewError(fmt::format("stopped after {} redirects", kDefaultMaxRedirects)));
    }
    if (!allowed) {
      // This must come before Close: the caller gets the redirect answer with its body still
      // readable.
      if (base::Is(allowed.error(), ErrUseLastResponse)) return resp;
      resp.Close();
      return base::Fail(NewURLError(op, RedactURL(next.url), allowed.error()));
    }

    // Read the small body of the redirect so that its connection is reused.
    (void)resp.ReadBody(kRedirectDrainLimit);
    resp.Close();
    req = std::move(next);
  }
}

std::string RedactURL(std::string_view s) { return url::RedactURL(s); }

}  // namespace tarnwick::http
