/*
 * Splits a request target into URL parts, puts it back together in escaped form, and looks up
 * cookies, path values and form fields for handlers. FormValue and PostFormValue both go through
 * ParseForm, so whichever of the three runs first reads a urlencoded body from the stream. The
 * outcome stays in formResult_ and later calls work from the stored fields.
 */
#include "internal/http/request.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/url/escape.h"
#include "internal/url/uri.h"

namespace tarnwick::http {
namespace {

constexpr int64_t kMaxFormSize = 10 << 20;

std::string MediaType(std::string_view ct) {
  size_t semi = ct.find(';');
  return base::ToLower(base::TrimSpace(ct.substr(0, semi)));
}

}  // namespace

std::string URL::EscapedPath() const {
  // rawPath counts only while it still decodes to path: "/a%2Fb" with path "/a/b" keeps its %2F,
  // but once path is set to "/x" the stale rawPath is passed over and path is escaped afresh.
  if (!rawPath.empty() && url::ValidEncodedPath(rawPath)) {
    auto un = PathUnescape(rawPath);
    if (un && *un == path) return rawPath;
  }
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Values URL::Query() const {
  Values v;
  (void)ParseQueryInto(rawQuery, v);
  return v;
}

base::Result<URL> ParseRequestURI(std::string_view target) {
  TW_ASSIGN_OR_RETURN(url::RequestTarget t, url::ParseRequestTarget(target));
  URL u;
  u.scheme = std::move(t.scheme);
  u.host = std::move(t.host);
  u.path = std::move(t.path);
  u.rawPath = std::move(t.rawPath);
  u.rawQuery = std::move(t.rawQuery);
  return u;
}

std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void ServerRequest::SetPathValue(std::string_view name, std::string value) {
  // Replacing in place keeps one entry per name, which PathValue relies on as it returns the first
  // match.
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

std::optional<Cookie> ServerRequest::GetCookie(std::string_view name) const {
  auto cs = ReadCookies(header, name);
  if (cs.empty()) return std::nullopt;
  return cs.front();
}

base::Status ServerRequest::ParseForm() {
  if (formResult_) return *formResult_;
  base::Error first;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string ct = MediaType(header.Get("Content-Type"));
    if (ct == "application/x-www-form-urlencoded") {
      // Read one byte past the cap to tell a body at the cap from one beyond.
      auto data = base::io::ReadAll(*body, kMaxFormSize + 1);
      if (!data) {
        first = data.error();
      } else if (static_cast<int64_t>(data->size()) > kMaxFormSize) {
        // postForm stays empty here, yet the query's fields are still merged into form below.
        first = base::NewError("http: POST too large");
      } else {
        auto st = ParseQueryInto(*data, postForm);
        if (!st) first = st.error();
      }
    } else if (ct.empty()) {
      // Go treats a body without a type as octet-stream: nothing to parse.
    }
  }
  // Body fields first, then the query's.
  form = postForm;
  Values query;
  auto qs = ParseQueryInto(url.rawQuery, query);
  // A body error takes precedence over a query error.
  if (!qs && !first) first = qs.error();
  // With a=1 in the body and a=2 in the query, form holds 1 then 2, so FormValue("a") gives 1.
  for (const auto& [k, vs] : query.Fields())
    for (const auto& v : vs) form.Add(k, v);
  formResult_ = first ? base::Status(base::Fail(first)) : base::Ok();
  return *formResult_;
}

std::string ServerRequest::FormValue(std::string_view key) {
  (void)ParseForm();
  return form.Get(key);
}

std::string ServerRequest::PostFormValue(std::string_view key) {
  (void)ParseForm();
  return postForm.Get(key);
}

}  // namespace tarnwick::http
