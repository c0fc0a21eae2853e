/*
 * Turns a Cookie into the text of a Set-Cookie header, and Cookie header lines back into Cookie
 * values. Both directions share the same name and value byte checks, but writing drops the bad
 * bytes of a value while reading skips the whole pair. No error is returned anywhere: a bad name
 * gives an empty string, which SetCookie takes as nothing to add, and a bad domain costs only its
 * attribute and a log line.
 */
#include "internal/http/cookie.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/form.h"

namespace tarnwick::http {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
  }
  return true;
}

bool ValidCookieName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ValidCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::string SanitizeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (ValidCookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  // Quotes in the input are already dropped by now, so the pair added here is the only one, and
  // ReadCookies strips it again.
  if (out.find_first_of(" ,") != std::string::npos) return '"' + out + '"';
  return out;
}

std::string SanitizePath(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (0x20 <= b && b < 0x7f && b != ';') out.push_back(c);
  }
  return out;
}

bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '.') d.remove_prefix(1);
  bool ok = false;
  // Starting as if after a dot makes a leading hyphen or a second leading dot fail the same tests
  // as inside the name.
  char last = '.';
  size_t partlen = 0;
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      ok = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the tests above, so its length and its ending
  // are tested here.
  if (last == '-' || partlen > 63) return false;
  return ok || d.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Cookie::String() const {
  if (!ValidCookieName(name)) return {};
  std::string out = name + "=" + SanitizeValue(value);
  if (!path.empty()) out += "; Path=" + SanitizePath(path);
  if (!domain.empty()) {
    if (ValidDomain(domain)) {
      std::string_view d = domain;
      if (d.front() == '.') d.remove_prefix(1);
      out += "; Domain=";
      out += d;
    } else {
      base::log::Warn(fmt::format("net/http: invalid Cookie.Domain {}; dropping domain attribute",
                                  base::Quote(domain)));
    }
  }
  if (!base::IsZero(expires) && base::ToUnix(expires) >= -11644473600)  // year 1601 on
    out += "; Expires=" + FormatHTTPTime(expires);
  if (maxAge > 0)
    out += fmt::format("; Max-Age={}", maxAge);
  else if (maxAge < 0)
    out += "; Max-Age=0";
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view name) {
  std::vector<Cookie> out;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      // With no semicolon left, rest must become empty: npos + 1 wraps to 0, so substr would
      // return the same text and the loop would never end.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      // A part without an equals sign is a name with an empty value.
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!ValidCookieName(n)) continue;
      if (!name.empty() && n != name) continue;
      // The size test keeps a lone quote from counting as both ends; it stays in v and fails the
      // byte check below.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      // Space and comma pass this check, so an unquoted b=x y is kept.
      for (char c : v) ok = ok && ValidCookieValueByte(static_cast<unsigned char>(c));
      if (!ok) continue;
      Cookie c;
      c.name = std::string(n);
      c.value = std::string(v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void SetCookie(Header& h, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) h.Add("Set-Cookie", std::move(v));
}

}  // namespace tarnwick::http
