#include "internal/http/request.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/http/url_escape.h"

namespace tarnwick::http {
namespace {

constexpr int64_t kMaxFormSize = 10 << 20;

bool ValidEncodedPath(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) continue;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '/':
      case '%':
      case '[':
      case ']':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string MediaType(std::string_view ct) {
  size_t semi = ct.find(';');
  return base::ToLower(base::TrimSpace(ct.substr(0, semi)));
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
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
  TW_RETURN_IF_ERROR(CheckControlChars(target));
  URL u;
  if (target == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0)
      return base::Fail(
          base::NewError(fmt::format("parse {}: invalid URI for request", base::Quote(target))));
    std::string_view scheme = rest.substr(0, colon);
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return base::Fail(base::NewError(fmt::format(
            "parse {}: first path segment in URL cannot contain colon", base::Quote(target))));
    u.scheme = base::ToLower(scheme);
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    u.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  auto path = PathUnescape(rawPath);
  if (!path)
    return base::Fail(
        base::NewError(fmt::format("parse {}: {}", base::Quote(target), path.error().Text())));
  u.path = std::move(*path);
  u.rawPath = std::string(rawPath);
  return u;
}

std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void ServerRequest::SetPathValue(std::string_view name, std::string value) {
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
  if (!qs && !first) first = qs.error();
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
