#include "internal/ippserver/job_message.h"

#include <array>
#include <cctype>

namespace tarnwick::ippserver {

namespace {

struct reasonText {
  std::string_view keyword, en, ar, tr;
};

// The words of the jobs page, so that the phone and the owner read the same.
constexpr std::array<reasonText, 11> kReasons = {{
    {"media-empty", "out of paper", "نفد الورق", "kâğıt bitti"},
    {"media-needed", "paper needed", "يلزم ورق", "kâğıt gerekli"},
    {"media-jam", "paper jam", "انحشار الورق", "kâğıt sıkıştı"},
    {"door-open", "a door is open", "باب مفتوح", "bir kapak açık"},
    {"cover-open", "the cover is open", "الغطاء مفتوح", "kapak açık"},
    {"toner-empty", "out of toner", "نفد الحبر (التونر)", "toner bitti"},
    {"marker-supply-empty", "out of ink or toner", "نفد الحبر أو التونر",
     "mürekkep veya toner bitti"},
    {"paused", "paused at the printer", "متوقفة مؤقتًا عند الطابعة", "yazıcıda duraklatıldı"},
    {"printer-stopped", "the printer has stopped", "توقفت الطابعة", "yazıcı durdu"},
    {"job-held", "held at the printer", "محتجزة عند الطابعة", "yazıcıda bekletiliyor"},
    {"job-hold-until-specified", "held at the printer", "محتجزة عند الطابعة",
     "yazıcıda bekletiliyor"},
}};

std::string_view inLang(const reasonText& t, std::string_view lang) {
  if (lang == "ar") return t.ar;
  if (lang == "tr") return t.tr;
  return t.en;
}

}  // namespace

std::string_view messageLang(std::string_view naturalLanguage) {
  const size_t dash = naturalLanguage.find_first_of("-_");
  std::string primary(naturalLanguage.substr(0, dash));
  for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (primary == "ar") return "ar";
  if (primary == "tr") return "tr";
  return "en";
}

std::string waitingMessage(std::string_view lang, std::string_view reasons) {
  std::string out = lang == "ar"   ? "بانتظار الطابعة: "
                    : lang == "tr" ? "Yazıcıda bekliyor: "
                                   : "Waiting at the printer: ";
  const std::string_view sep = lang == "ar" ? "، " : ", ";
  bool first = true;
  while (!reasons.empty()) {
    const size_t comma = reasons.find(", ");
    std::string_view kw = reasons.substr(0, comma);
    reasons = comma == std::string_view::npos ? "" : reasons.substr(comma + 2);
    if (kw.empty()) continue;
    if (!first) out += sep;
    first = false;
    std::string_view text = kw;
    for (const reasonText& t : kReasons) {
      if (t.keyword == kw) text = inLang(t, lang);
    }
    out += text;
  }
  return out;
}

std::string_view cancelledMessage(std::string_view lang) {
  if (lang == "ar") return "أُلغيت";
  if (lang == "tr") return "İptal edilmiş";
  return "Cancelled";
}

}  // namespace tarnwick::ippserver
