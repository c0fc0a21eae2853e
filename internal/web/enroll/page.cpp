// The enrollment page's one template and its texts.
#include <map>

#include "internal/http/request.h"
#include "internal/http/status.h"
#include "internal/web/enroll/enroll.h"
#include "internal/web/enroll/page_texts.h"
#include "internal/web/enroll/public_page.h"

namespace tarnwick::web::enroll {

namespace {

// The table is a function-local static, so it is built on the first call, even when several
// threads arrive at once, and lives until the program exits. That lets lookup hand out references
// into it. The transparent std::less<> lets find take a string_view without building a
// std::string.
const std::map<std::string, Texts, std::less<>>& wrongDeviceTexts() {
  static const std::map<std::string, Texts, std::less<>> m = {
      {"en",
       {"Open this link from your iPhone. Android and computer apps are coming soon.",
        "On an iPad, switch Safari to the mobile website and open the link again."}},
      {"ar",
       {"افتح هذا الرابط من جهاز آيفون. تطبيقات أندرويد والحاسوب قادمة قريبًا.",
        "على جهاز آيباد: اطلب في Safari موقع الويب المخصص للهواتف، ثم افتح الرابط مرة أخرى."}},
      {"tr",
       {"Bu bağlantıyı iPhone'unuzdan açın. Android ve bilgisayar uygulamaları yakında geliyor.",
        "iPad'de Safari'yi mobil web sitesine alıp bağlantıyı yeniden açın."}},
  };
  return m;
}

// Note is empty in each language here, so renderPage leaves the second paragraph out.
const std::map<std::string, Texts, std::less<>>& invalidLinkTexts() {
  static const std::map<std::string, Texts, std::less<>> m = {
      {"en", {"This link is invalid or has expired. Ask your administrator for a new one.", ""}},
      {"ar", {"هذا الرابط غير صالح أو انتهت صلاحيته. اطلب رابطًا جديدًا من المسؤول.", ""}},
      {"tr", {"Bu bağlantı geçersiz veya süresi dolmuş. Yöneticinizden yenisini isteyin.", ""}},
  };
  return m;
}

const std::map<std::string, Texts, std::less<>>& noPageTexts() {
  static const std::map<std::string, Texts, std::less<>> m = {
      {"en", {"There is no page at this address: the link may be old or mistyped.", ""}},
      {"ar", {"لا توجد صفحة على هذا العنوان: ربما الرابط قديم أو مكتوب خطأ.", ""}},
      {"tr", {"Bu adreste bir sayfa yok: bağlantı eski ya da yanlış yazılmış olabilir.", ""}},
  };
  return m;
}

// The match is exact: "ar" is found, while "ar-EG" or "AR" falls back to "en". Every table must
// therefore keep an "en" entry, since at() throws std::out_of_range without one.
const Texts& lookup(const std::map<std::string, Texts, std::less<>>& m, std::string_view lang) {
  auto it = m.find(lang);
  return it != m.end() ? it->second : m.at("en");
}

}  // namespace

const Texts& WrongDeviceTexts(std::string_view lang) { return lookup(wrongDeviceTexts(), lang); }

const Texts& InvalidLinkTexts(std::string_view lang) { return lookup(invalidLinkTexts(), lang); }

const Texts& NoPageTexts(std::string_view lang) { return lookup(noPageTexts(), lang); }

// The body is rendered before anything is sent, because its size has to go into a header.
base::Status WritePage(http::ResponseWriter& w, int status, std::string_view lang, const Texts& t) {
  std::string body = renderPage(lang, t.Text, t.Note);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  // size() counts bytes, as Content-Length requires, not characters: an Arabic letter takes two
  // bytes in UTF-8.
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  return w.Write(body);
}

void NotFound(http::ResponseWriter& w, http::ServerRequest& r) {
  // One language value picks both the texts and the page's direction, so the two cannot disagree.
  std::string lang = pickLang(r.header.Get("Accept-Language"));
  // The builder cannot fail; a client gone before the page is its own loss.
  (void)WritePage(w, http::kStatusNotFound, lang, NoPageTexts(lang));
}

// lang must be the language that text and note are written in; it is not checked against them.
std::string renderPage(std::string_view lang, std::string_view text, std::string_view note) {
  using html::Element;
  PublicFrame frame;
  frame.Lang = std::string(lang);
  // Only the exact value "ar" gives a right-to-left page.
  frame.Dir = lang == "ar" ? "rtl" : "ltr";
  frame.Title = "Tarnwick";
  Element main("main");
  main.Add(Element("p").Attr("class", "lead").Text(text));
  // An empty note adds no element, rather than an empty paragraph.
  if (!note.empty()) main.Add(Element("p").Attr("class", "note").Text(note));
  html::Fragment content;
  content.Add(std::move(main));
  return RenderPublic(frame, content);
}

}  // namespace tarnwick::web::enroll
