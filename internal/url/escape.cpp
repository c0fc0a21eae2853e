/*
 * Turns text into percent-encoded form and back, and checks text that is already escaped. Most of
 * the public functions are thin: they choose a character set from charsets.h and a rule for '+',
 * and leave the work to escape, unescape or allOf. Decoding goes through CheckEscapes first, so a
 * malformed escape is reported in the same words whichever function meets it.
 */
#include "internal/url/escape.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>

#include "internal/base/text.h"
#include "internal/url/charsets.h"

namespace tarnwick::url {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the package's own sets

// keep must not hold a space when spaceAsPlus is set, or "a b" would leave by the shortcut
// unchanged instead of becoming "a+b".
template <class CharSet>
std::string escape(std::string_view s, const CharSet& keep, bool spaceAsPlus = false) {
  // Most texts (every request's path) need no escape: one look, one copy.
  if (allOf(s, keep)) return std::string(s);
  urls::encoding_opts opts;
  opts.space_as_plus = spaceAsPlus;
  return urls::encode(s, keep, opts);
}

base::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  // Without a '%' there is nothing to decode, but a '+' still matters when it means a space.
  if (s.find('%') == std::string_view::npos &&
      (!plusIsSpace || s.find('+') == std::string_view::npos))
    return std::string(s);
  TW_RETURN_IF_ERROR(CheckEscapes(s));
  // Every escape is whole now, so Boost takes the text as it is.
  auto pct = urls::make_pct_string_view(s);
  if (!pct) return base::Fail(EscapeError(s.substr(0, 3)));
  urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  urls::decode_view decoded(*pct, opts);
  // The view decodes while it is iterated, so the result is built from its iterators; a "%00"
  // becomes a real zero byte in the string.
  return std::string(decoded.begin(), decoded.end());
}

}  // namespace

base::Error EscapeError(std::string_view bad) {
  return base::Errorf("invalid URL escape {}", base::Quote(bad));
}

base::Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length is tested before the digits are read. At the end of the text substr gives what is
    // left, so "a%4" reports "%4".
    if (i + 2 >= s.size() || grammar::hexdig_value(s[i + 1]) < 0 ||
        grammar::hexdig_value(s[i + 2]) < 0)
      return base::Fail(EscapeError(s.substr(i, 3)));
    i += 2;
  }
  return base::Ok();
}

base::Status CheckControlChars(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20 without
    // this conversion.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return base::Fail(base::NewError("net/url: invalid control character in URL"));
  }
  return base::Ok();
}

std::string QueryEscape(std::string_view s) { return escape(s, kQueryComponentChars, true); }
base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, kPathSegmentChars); }
base::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::string EscapePath(std::string_view path) { return escape(path, kPathChars); }
std::string EscapeComponent(std::string_view s) { return escape(s, urls::unreserved_chars); }
std::string EscapeNonASCII(std::string_view s) { return encodeKeepingPercent(s, kASCIIChars); }

bool ValidEncodedPath(std::string_view s) { return allOf(s, kEncodedPathChars); }
bool ValidHostHeader(std::string_view s) { return allOf(s, kHostHeaderChars); }

}  // namespace tarnwick::url
