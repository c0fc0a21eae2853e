// Internal to the package: the RFC 3986 character sets that decide what an
// address may hold unescaped, built on Boost.URL's own. Include only from
// the package's .cpp files (it brings in Boost headers).
#pragma once

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <string>
#include <string_view>

namespace tarnwick::url::detail {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

// What Go leaves unescaped when it writes a query component, a path segment
// and a whole path (its shouldEscape).
constexpr grammar::lut_chars kQueryComponentChars = urls::unreserved_chars;
constexpr grammar::lut_chars kPathSegmentChars = urls::unreserved_chars + "$&+:=@";
constexpr grammar::lut_chars kPathChars = urls::unreserved_chars + "$&+,/:;=@";

// What a path may hold unescaped: pchar and "/"; a request's path, as
// sent with its escapes, may also hold "%" and brackets, which browsers
// leave alone. (Boost's encoder takes no set holding "%".)
constexpr grammar::lut_chars kWrittenPathChars = urls::pchars + "/";
constexpr grammar::lut_chars kEncodedPathChars = kWrittenPathChars + "%[]";

// A host as Go reads it: an authority's characters, and <>" besides (bytes
// from 0x80 are checked apart).
constexpr grammar::lut_chars kHostChars =
    urls::unreserved_chars + urls::sub_delim_chars + ":[]<>\"";
constexpr grammar::lut_chars kUserinfoChars =
    urls::unreserved_chars + urls::sub_delim_chars + ":%@";
constexpr grammar::lut_chars kHostHeaderChars = kUserinfoChars + "[]";

// Every ASCII byte but "%" (see encodeKeepingPercent).
struct IsASCII {
  constexpr bool operator()(char c) const noexcept {
    return static_cast<unsigned char>(c) < 0x80 && c != '%';
  }
};
constexpr grammar::lut_chars kASCIIChars{IsASCII{}};

// A scheme's characters after its first letter.
constexpr grammar::lut_chars kSchemeChars =
    grammar::lut_chars(grammar::alpha_chars) + grammar::lut_chars(grammar::digit_chars) + "+-.";

// s percent-encoded but for what cs holds, and "%" passed through as it is
// (for text that keeps its escapes; Boost's encoder takes no set with "%").
template <class CharSet>
std::string encodeKeepingPercent(std::string_view s, const CharSet& cs) {
  std::string out;
  for (size_t pct; (pct = s.find('%')) != std::string_view::npos; s.remove_prefix(pct + 1))
    out += urls::encode(s.substr(0, pct), cs) + "%";
  return out + urls::encode(s, cs);
}

template <class CharSet>
bool allOf(std::string_view s, const CharSet& cs) {
  for (char c : s)
    if (!cs(c)) return false;
  return true;
}

}  // namespace tarnwick::url::detail
