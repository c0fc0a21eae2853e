// Fuzz target for what the enrollment page takes from outside: the first
// line of the input is a User-Agent, the second an Accept-Language header,
// the rest a device name for the profile. Whatever the bytes, the language
// is one of en, ar and tr, an automatic device name is valid UTF-8 of at
// most 40 characters, and the name in the property list is XML text that
// every reader accepts (no markup, only characters XML can carry).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/web/enroll/enroll.h"
#include "internal/web/enroll/plist.h"

namespace {

std::string_view line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return l;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;  // NOLINT
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view ua = line(in), lang = line(in);

  (void)web::enroll::isAppleMobile(ua);
  (void)web::enroll::isPreviewBot(ua);
  std::string name = web::enroll::deviceNameFromUA(ua);
  check(base::ValidUTF8(name));
  size_t runes = 0;
  for (std::string_view s = name; !s.empty(); runes++) s.remove_prefix(base::DecodeRune(s).len);
  check(runes <= 40);

  std::string l = web::enroll::pickLang(lang);
  check(l == "en" || l == "ar" || l == "tr");

  std::string text = web::enroll::plist::EscapeText(in);
  check(base::ValidUTF8(text));
  check(text.find('<') == std::string::npos && text.find('>') == std::string::npos);
  for (std::string_view s = text; !s.empty();) {
    base::Rune r = base::DecodeRune(s);
    s.remove_prefix(r.len);
    check(r.r == '\t' || r.r == '\n' || (r.r >= 0x20 && r.r != 0xFFFE && r.r != 0xFFFF));
    if (r.r == '&') {
      check(s.starts_with("amp;") || s.starts_with("lt;") || s.starts_with("gt;") ||
            s.starts_with("#xD;"));
    }
  }
  return 0;
}
