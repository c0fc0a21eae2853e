/*
 * Splits, resolves and rewrites request URLs on top of libcurl's URL parser, and masks passwords
 * in URL text. ParseURL, ResolveURL and WithHost each parse into a fresh handle through Parse,
 * change or query it, and copy results out through Part, so no state is shared between calls.
 * RedactURL works on the raw text alone, so it also handles input the parser would reject.
 */
#include "internal/http/client_url.h"

#include <curl/curl.h>

#include <memory>

#include "internal/base/text.h"
#include "internal/http/client.h"

namespace tarnwick::http {
namespace detail {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

base::Error ParseError(std::string_view url, CURLUcode code) {
  return base::NewError(
      fmt::format("parse {}: {}", base::Quote(url), base::ToLower(curl_url_strerror(code))));
}

// The part, or "" when the URL has none.
std::string Part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  // Owns the buffer curl allocates; the return below copies it into a std::string before the
  // destructor frees it.
  CurlString s;
  if (curl_url_get(u, what, &s.p, flags) != CURLUE_OK || !s.p) return "";
  return s.p;
}

base::Result<URLHandle> Parse(std::string_view url) {
  URLHandle u(curl_url());
  if (!u) return base::Fail(base::NewError("net/http: out of memory"));
  std::string s(url);
  // The flag admits schemes libcurl does not support, so that ParseURL can refuse them with its
  // own message.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(ParseError(url, rc));
  return u;
}

}  // namespace

std::string URLParts::Origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + port;
}

base::Result<URLParts> ParseURL(std::string_view url) {
  TW_ASSIGN_OR_RETURN(URLHandle u, Parse(url));
  URLParts p;
  p.scheme = base::ToLower(Part(u.get(), CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https")
    return base::Fail(
        base::NewError(fmt::format("unsupported protocol scheme {}", base::Quote(p.scheme))));
  std::string host = base::ToLower(Part(u.get(), CURLUPART_HOST));
  if (host.empty()) return base::Fail(base::NewError("http: no Host in request URL"));
  std::string written = Part(u.get(), CURLUPART_PORT);
  p.port = written.empty() ? (p.scheme == "https" ? "443" : "80") : written;
  // The authority keeps the brackets and names a port only if the URL did, while port is filled in
  // with the scheme's default.
  p.authority = written.empty() ? host : host + ":" + written;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  p.host = host;
  return p;
}

base::Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  TW_ASSIGN_OR_RETURN(URLHandle u, Parse(base));
  std::string r(ref);
  // Setting a URL on a handle that already holds one resolves a relative reference against it; an
  // absolute one replaces it.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(ParseError(ref, rc));
  return Part(u.get(), CURLUPART_URL);
}

base::Result<std::string> WithHost(std::string_view url, std::string_view host) {
  TW_ASSIGN_OR_RETURN(URLHandle u, Parse(url));
  std::string h(host);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_HOST, h.c_str(), 0);
  if (rc != CURLUE_OK)
    return base::Fail(
        base::NewError(fmt::format("net/http: bad TLS server name {}", base::Quote(host))));
  return Part(u.get(), CURLUPART_URL);
}

}  // namespace detail

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last @ ends the user info, so a password containing a raw @ is masked whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  // A colon after the @ belongs to the host or port, so there is no password to mask.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace tarnwick::http
