/*
 * Builds stock answers (plain-text errors, 404s, redirects) and wraps handlers and body readers to
 * narrow what they get. Answers keep one order: headers, then WriteHeader, then the body, because
 * header changes after WriteHeader are not sent. A reader from MaxBytesReader keeps a reference to
 * the writer, so the writer must outlive it.
 */
#include "internal/http/response.h"

#include <fmt/format.h>

#include "internal/http/form.h"
#include "internal/url/escape.h"
#include "internal/url/uri.h"
#include "internal/web/html/html.h"

namespace tarnwick::http {
namespace {

// The short note of a redirect: a link to the target when it is one of the
// addresses a page may link to (a path of ours or https), else the status
// text alone; the Location header is what clients follow either way.
std::string redirectNote(std::string_view target, int code) {
  web::html::Fragment note;
  auto url = web::html::URL::ParsePath(target);
  if (!url) url = web::html::URL::HTTPS(target);
  if (url) {
    note.Add(web::html::Element("a").Attr("href", *url).Text(StatusText(code)));
  } else {
    note.Text(StatusText(code));
  }
  note.Text(".\n\n");
  return note.Render();
}

// n_ counts down the bytes still allowed, while limit_ keeps the full figure for the error. Once
// err_ is set, later non-failing reads are impossible: the wrapped reader is not asked again.
class MaxBytes final : public ReadCloser {
 public:
  MaxBytes(ResponseWriter& w, std::shared_ptr<ReadCloser> r, int64_t n)
      : w_(w), r_(std::move(r)), limit_(n), n_(n) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (err_) return base::Fail(err_);
    if (buf.empty()) return size_t{0};
    // One byte more than allowed is asked for, to tell a body that ends at the limit from one that
    // exceeds it: with 10 left, a 4096-byte buffer is cut to 11. Comparing size - 1 avoids
    // overflow at the largest n_.
    if (static_cast<int64_t>(buf.size()) - 1 > n_) buf = buf.first(static_cast<size_t>(n_ + 1));
    auto got = r_->Read(buf);
    if (!got) {
      err_ = got.error();
      return got;
    }
    if (static_cast<int64_t>(*got) <= n_) {
      n_ -= static_cast<int64_t>(*got);
      return got;
    }
    // With 10 allowed and 11 read, the caller is told 10; the extra byte lies in its buffer
    // uncounted.
    size_t allowed = static_cast<size_t>(n_);
    n_ = 0;
    w_.RequestTooLarge();
    err_ = NewMaxBytesError(limit_);
    if (allowed > 0) return allowed;  // the error comes with the next read
    return base::Fail(err_);
  }
  base::Status Close() override { return r_->Close(); }
  [[nodiscard]] bool Finished() const override { return !err_ && r_->Finished(); }

 private:
  ResponseWriter& w_;
  std::shared_ptr<ReadCloser> r_;
  const int64_t limit_;
  int64_t n_;
  base::Error err_;
};

}  // namespace

void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.Headers();
  // A length set earlier belonged to another body and would not fit this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, ServerRequest&) { Error(w, "404 page not found", 404); }

Handler NotFoundHandler() { return NotFound; }

void Redirect(ResponseWriter& w, ServerRequest& r, std::string_view url, int code) {
  std::string target(url);
  // A target that reads as an address without scheme and host is taken
  // relative to the request's path; anything else is sent as given.
  auto parsed = url::ParseURI(target);
  if (parsed && parsed->scheme.empty() && parsed->host.empty()) {
    std::string oldpath = r.url.path.empty() ? "/" : r.url.path;
    if (target.empty() || target.front() != '/') {
      // "c" against "/a/b" becomes "/a/c". In a path without a slash, npos + 1 wraps to 0 and
      // nothing is kept.
      size_t slash = oldpath.rfind('/');
      target = oldpath.substr(0, slash + 1) + target;
    }
    std::string query;
    // The query is set aside so that cleaning the path cannot change dots or slashes in it.
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = CleanURLPath(target);
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  Header& h = w.Headers();
  // Looked up before the type is set below: a caller's own Content-Type also means that no note is
  // written.
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", url::EscapeNonASCII(target));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD"))
    h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadCT && r.method == "GET") (void)w.Write(redirectNote(url::EscapeNonASCII(target), code));
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, ServerRequest& r) {
    if (!r.url.path.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    std::string rawPrefix = EscapePath(prefix);
    r.url.path = r.url.path.substr(prefix.size());
    // The escaped form must stay in step with the path; when it does not start with the escaped
    // prefix, it is dropped. Both changes are made in the caller's request and remain after h
    // returns.
    if (!r.url.rawPath.empty()) {
      if (r.url.rawPath.starts_with(rawPrefix))
        r.url.rawPath = r.url.rawPath.substr(rawPrefix.size());
      else
        r.url.rawPath.clear();
    }
    h(w, r);
  };
}

base::Error NewMaxBytesError(int64_t limit) {
  return base::NewTypedError("http: request body too large", MaxBytesError{limit});
}

std::shared_ptr<ReadCloser> MaxBytesReader(ResponseWriter& w, std::shared_ptr<ReadCloser> body,
                                           int64_t n) {
  if (n < 0) n = 0;
  return std::make_shared<MaxBytes>(w, std::move(body), n);
}

}  // namespace tarnwick::http
