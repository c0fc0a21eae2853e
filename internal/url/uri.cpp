/*
 * Takes addresses apart by cutting pieces off a shrinking view and puts them together again.
 * ParseURI removes the fragment, the scheme and the query in that order, then splits what is left
 * into authority and path; the order decides which separator counts. Components stay as written,
 * so String can restore them, and Hostname and Port split the stored host only when asked.
 * ParseRequestTarget is a separate, simpler reader for request lines, and it does decode the path.
 */
#include "internal/url/uri.h"

#include <algorithm>
#include <utility>

#include "internal/base/text.h"
#include "internal/url/charsets.h"
#include "internal/url/escape.h"

namespace tarnwick::url {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the package's own sets

bool isAlpha(char c) { return grammar::alpha_chars(c); }
bool isDigit(char c) { return grammar::digit_chars(c); }

// Quote escapes the input, so a line feed in an address shows as \n in the message.
base::Error parseError(std::string_view raw, std::string_view reason) {
  return base::Errorf("parse {}: {}", base::Quote(raw), reason);
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return allOf(port.substr(1), grammar::digit_chars);
}

// Checks the escapes and the characters of a host. Other components only
// check their escapes (CheckEscapes).
base::Status checkHost(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first, so a cut-off escape such as "%4" at the end is refused before
      // a byte past the end is read; substr then quotes just what is there.
      if (i + 2 >= s.size() || grammar::hexdig_value(s[i + 1]) < 0 ||
          grammar::hexdig_value(s[i + 2]) < 0)
        return base::Fail(EscapeError(s.substr(i, 3)));
      // In a host, an escape may only stand for a byte of a non-ASCII
      // character, or for "%" itself.
      if (grammar::hexdig_value(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return base::Fail(EscapeError(s.substr(i, 3)));
      // Together with the loop's own i++ this passes all three bytes. A first hex digit of 8 or
      // more means a byte from 0x80 up, so "%C3" gets here while "%41" is refused above.
      i += 2;
      continue;
    }
    // Raw bytes from 0x80 up pass unchecked. The cast matters because char may be signed, and such
    // bytes would then compare as negative.
    if (static_cast<unsigned char>(c) < 0x80 && !kHostChars(c)) {
      return base::Fail(
          base::Errorf("invalid character {} in host name", base::Quote(std::string_view(&c, 1))));
    }
  }
  return base::Ok();
}

base::Status parseHost(std::string_view host) {
  // An IPv6 literal holds colons of its own, so the port is looked for only after the last "]".
  // Without brackets the last colon starts the port.
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::NewError("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colonPort)));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colonPort)));
  }
  // This runs over the whole text, brackets and port included, so kHostChars has to admit "[", "]"
  // and ":". Coming last, it lets a bad port be reported as such.
  return checkHost(host);
}

// Splits host[:port] the way Go's URL.Hostname and URL.Port do.
std::pair<std::string, std::string> splitHost(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  // For "[::1]" the last colon gives ":1]", which is no port, so nothing is cut. For "[::1]:631"
  // it gives ":631", and the brackets come off afterwards.
  if (size_t colon = hostport.rfind(':');
      colon != std::string_view::npos && validOptionalPort(hostport.substr(colon))) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string URI::Hostname() const { return splitHost(host).first; }
std::string URI::Port() const { return splitHost(host).second; }

std::string URI::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
      if (hasUserinfo) out += userinfo + "@";
      out += host;
    }
    // Keeps a relative path from running into the host. ParseURI never leaves such a pair, but a
    // URI filled in by hand may.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    // The path keeps its escapes ("%" passes as it is); a byte that may
    // not stand in a path is escaped.
    out += encodeKeepingPercent(path, kWrittenPathChars);
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

base::Result<URI> ParseURI(std::string_view raw) {
  URI u;
  std::string_view rest = raw;
  // Captures raw, not rest, so an error quotes the complete input however much has been cut off by
  // then.
  auto fail = [&](const base::Error& e) { return base::Fail(parseError(raw, e.Text())); };

  // The fragment goes first, so that a "?", ":" or "/" inside it is not taken for a separator.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    if (auto st = CheckEscapes(u.fragment); !st) return fail(st.error());
    rest = rest.substr(0, hash);
  }
  if (auto st = CheckControlChars(rest); !st) return fail(st.error());

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(base::NewError("missing protocol scheme"));
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon before the first slash is refused, as in "1:2/x"; "b/c:d" passes.
    // With no slash, substr takes the whole rest.
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return fail(base::NewError("first path segment in URL cannot contain colon"));
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last "@" separates, so an earlier one falls into the user part and is judged by
    // kUserinfoChars.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!allOf(user, kUserinfoChars)) return fail(base::NewError("net/url: invalid userinfo"));
      if (auto st = CheckEscapes(user); !st) return fail(st.error());
      u.userinfo = std::string(user);
      u.hasUserinfo = true;
      host = authority.substr(at + 1);
    }
    if (auto st = parseHost(host); !st) return fail(st.error());
    u.host = std::string(host);
  }
  if (auto st = CheckEscapes(rest); !st) return fail(st.error());
  u.path = std::string(rest);
  return u;
}

base::Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  TW_RETURN_IF_ERROR(CheckControlChars(target));
  RequestTarget u;
  if (target == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0)
      return base::Fail(parseError(target, "invalid URI for request"));
    std::string_view scheme = rest.substr(0, colon);
    if (!allOf(scheme, kSchemeChars))
      return base::Fail(parseError(target, "first path segment in URL cannot contain colon"));
    u.scheme = base::ToLower(scheme);
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    u.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  // Decoding waits until the query is cut off, so an escaped "?" in the path does not start one.
  // rawPath keeps the difference that decoding loses.
  auto path = PathUnescape(rawPath);
  if (!path) return base::Fail(parseError(target, path.error().Text()));
  u.path = std::move(*path);
  u.rawPath = std::string(rawPath);
  return u;
}

}  // namespace tarnwick::url
