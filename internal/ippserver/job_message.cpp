/*
 * Turns printer keywords, printer state and stored error texts into short sentences in English,
 * Arabic or Turkish. The texts sit in constant tables, and the code picks one by testing causes in
 * a fixed order, so the first match decides what is said and the order of the tests matters. Each
 * public function expects a language code as messageLang returns it; any other spelling falls back
 * to English. Error texts are classified by printers::ReadError after a few phrases have been
 * matched here directly. A sentence that came from the printer is passed on only after
 * namesInsideAddress has found no address in it. The functions keep no state between calls.
 */
#include "internal/ippserver/job_message.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/text.h"
#include "internal/model/job.h"
#include "internal/printers/busy.h"
#include "internal/printers/error_reading.h"
#include "internal/render/render.h"

namespace tarnwick::ippserver {

namespace {

// One text in the phone's three languages.
struct said {
  // The views point at string literals, so what in() returns stays valid for the life of the
  // program, even when the said it came from is gone.
  std::string_view en, ar, tr;
  [[nodiscard]] std::string_view in(std::string_view lang) const {
    if (lang == "ar") return ar;
    if (lang == "tr") return tr;
    return en;
  }
};

// Ties a printer keyword to its wording. The texts start in lower case because they usually follow
// a lead or a comma; printerStatus, which puts them first, raises the letter through capitalised.
struct reasonText {
  std::string_view keyword;
  said text;
};

// The words of the jobs page, so that the phone and the owner read the same.
constexpr std::array<reasonText, 11> kReasons = {{
    {"media-empty", {"out of paper", "نفد الورق", "kâğıt bitti"}},
    {"media-needed", {"paper needed", "يلزم ورق", "kâğıt gerekli"}},
    {"media-jam", {"paper jam", "انحشار الورق", "kâğıt sıkıştı"}},
    {"door-open", {"a door is open", "باب مفتوح", "bir kapak açık"}},
    {"cover-open", {"the cover is open", "الغطاء مفتوح", "kapak açık"}},
    {"toner-empty", {"out of toner", "نفد الحبر (التونر)", "toner bitti"}},
    {"marker-supply-empty",
     {"out of ink or toner", "نفد الحبر أو التونر", "mürekkep veya toner bitti"}},
    {"paused", {"paused at the printer", "متوقفة مؤقتًا عند الطابعة", "yazıcıda duraklatıldı"}},
    {"printer-stopped", {"the printer has stopped", "توقفت الطابعة", "yazıcı durdu"}},
    {"job-held", {"held at the printer", "محتجزة عند الطابعة", "yazıcıda bekletiliyor"}},
    {"job-hold-until-specified",
     {"held at the printer", "محتجزة عند الطابعة", "yazıcıda bekletiliyor"}},
}};

// Both leads end in a colon and a space and are joined to the reason as they stand, so a
// translation needs that ending too.
constexpr said kHeldLead = {"Waiting at the printer: ", "بانتظار الطابعة: ", "Yazıcıda bekliyor: "};
constexpr said kWaitLead = {
    "Waiting for the printer: ", "في انتظار الطابعة: ", "Yazıcı bekleniyor: "};

// Why a job waits for its printer.
constexpr said kNotAnswering = {"it does not answer; it may be switched off",
                                "لا تستجيب، وربما هي مطفأة", "yanıt vermiyor; kapalı olabilir"};
// Like the other reasons in this group, a fragment that continues kWaitLead: "Waiting for the
// printer: it has stopped".
constexpr said kStopped = {"it has stopped", "توقفت", "durdu"};
constexpr said kBusyNow = {"it is busy with another job", "مشغولة بمهمة أخرى",
                           "başka bir işle meşgul"};
constexpr said kNoSecure = {"no secure connection to it can be set up", "يتعذّر الاتصال الآمن بها",
                            "onunla güvenli bağlantı kurulamıyor"};
constexpr said kTryAgain = {"the last try failed; the job is tried again shortly",
                            "فشلت المحاولة الأخيرة، وستُعاد المحاولة قريبًا",
                            "son deneme başarısız oldu; iş birazdan yeniden denenecek"};

// Why a job failed.
constexpr said kAborted = {"The printer stopped the job before it was finished",
                           "أوقفت الطابعة المهمة قبل أن تكتمل", "Yazıcı işi bitirmeden durdurdu"};
// This and kAborted have no full stop because failedMessage may append ": " with reasons and then
// a sentence in parentheses.
constexpr said kCanceledAt = {"The job was cancelled at the printer", "أُلغيت المهمة على الطابعة",
                              "İş yazıcıda iptal edildi"};
constexpr said kStayedBusy = {"The printer stayed busy with another job",
                              "بقيت الطابعة مشغولة بمهمة أخرى",
                              "Yazıcı başka bir işle meşgul kaldı"};
constexpr said kFormat = {"The printer does not take this kind of document",
                          "لا تقبل الطابعة هذا النوع من المستندات",
                          "Yazıcı bu tür belgeyi kabul etmiyor"};
constexpr said kUnreachable = {"The printer could not be reached; it may be switched off",
                               "تعذّر الوصول إلى الطابعة، وربما هي مطفأة",
                               "Yazıcıya ulaşılamadı; kapalı olabilir"};
constexpr said kTLS = {"No secure connection to the printer could be set up",
                       "تعذّر إنشاء اتصال آمن بالطابعة", "Yazıcıyla güvenli bağlantı kurulamadı"};
constexpr said kRefusedJob = {"The printer refused the job", "رفضت الطابعة المهمة",
                              "Yazıcı işi reddetti"};
constexpr said kNotPrinter = {"The printer's address does not answer as a printer",
                              "لا يجيب عنوان الطابعة كطابعة",
                              "Yazıcının adresi yazıcı olarak yanıt vermiyor"};
constexpr said kDriver = {"The printer's driver does not accept this document",
                          "برنامج تشغيل الطابعة لا يقبل هذا المستند",
                          "Yazıcının sürücüsü bu belgeyi kabul etmiyor"};
constexpr said kMayHavePrinted = {
    "The job was interrupted and may have printed; look at the printer before printing it again",
    "انقطعت المهمة وربما طُبعت؛ افحص الطابعة قبل طباعتها مرة أخرى",
    "İş yarıda kesildi ve yazdırılmış olabilir; yeniden yazdırmadan önce yazıcıya bakın"};
constexpr said kBadDocument = {
    "The document could not be read: it is damaged or protected by a "
    "password",
    "تعذّرت قراءة المستند: إنه تالف أو محمي بكلمة مرور",
    "Belge okunamadı: bozuk ya da parolayla korunuyor"};
constexpr said kNoDocument = {"The document did not arrive", "لم يصل المستند", "Belge ulaşmadı"};
constexpr said kNotPrinted = {"The job could not be printed", "تعذّرت طباعة المهمة",
                              "İş yazdırılamadı"};

// The printer page's words for the printer's state.
constexpr said kReady = {"Ready", "جاهزة", "Hazır"};
constexpr said kPrinting = {"Printing", "عم تطبع", "Yazdırıyor"};
constexpr said kPageStopped = {"Stopped", "متوقفة", "Durdu"};
constexpr said kPageNotAnswering = {"Not answering", "لا تستجيب", "Yanıt vermiyor"};

// text with its first letter a capital, as a pill's words begin; Arabic
// has none, and Turkish writes the dotted i's capital as İ.
std::string capitalised(std::string_view lang, std::string text) {
  // The code below reads text[0], so an empty text leaves here first.
  if (text.empty()) return text;
  // The capital takes two bytes in UTF-8 where the plain i takes one, so it cannot be written in
  // place: the string is rebuilt from the new letter and the rest.
  if (lang == "tr" && text[0] == 'i') return "\u0130" + text.substr(1);
  // Only a to z change. The first byte of an Arabic or other multi-byte letter lies outside that
  // range, so it is left whole.
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Compares the whole keyword, so "media-empty-error" does not find "media-empty". The result
// points into the constant table and is null for an unknown keyword, which callers must test for.
const reasonText* reasonOf(std::string_view keyword) {
  for (const reasonText& t : kReasons)
    if (t.keyword == keyword) return &t;
  return nullptr;
}

std::string_view separator(std::string_view lang) { return lang == "ar" ? "، " : ", "; }

// The keywords of reasons ("a, b") in words; unknown ones as they are, or
// left out when knownOnly.
std::string inWords(std::string_view lang, std::string_view reasons, bool knownOnly) {
  std::string out;
  for (const std::string& kw : base::Split(reasons, ", ")) {
    // Empty input or a doubled separator can give an empty piece; skipping it keeps stray commas
    // out of the sentence.
    if (kw.empty()) continue;
    const reasonText* t = reasonOf(kw);
    if (t == nullptr && knownOnly) continue;
    // The separator depends on what has been written, not on the position in the list, so a
    // keyword left out at the start leaves no leading comma.
    if (!out.empty()) out += separator(lang);
    out += t != nullptr ? t->text.in(lang) : kw;
  }
  return out;
}

bool hasText(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The cast matters: the texts hold UTF-8 bytes above 127, which may be negative as char, and the
// ctype functions are undefined for such values.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether word (one run without blanks) is an address: an IPv4 address
// anywhere in it, an IPv6 address, a host with a port, or a local name.
bool addressWord(std::string_view word) {
  // Quotes and brackets around an address would hide it from the tests below: "(printer.local),"
  // becomes "printer.local" once both ends are peeled.
  while (!word.empty() && std::string_view("([{<\"'").find(word.front()) != std::string_view::npos)
    word.remove_prefix(1);
  while (!word.empty() &&
         std::string_view(")]}>\"',;.!?").find(word.back()) != std::string_view::npos)
    word.remove_suffix(1);
  if (word.empty()) return false;
  // Four dotted numbers, anywhere in the word ("10.0.0.5:631", "host=10.0.0.5").
  for (size_t i = 0; i < word.size(); i++) {
    // An attempt starts only at the first digit of a run. Otherwise "1234.1.1.1" would be tried
    // again from its second digit and pass as 234.1.1.1.
    if (!isDigit(word[i]) || (i > 0 && isDigit(word[i - 1]))) continue;
    size_t j = i;
    int parts = 0;
    for (;;) {
      size_t start = j;
      while (j < word.size() && isDigit(word[j])) j++;
      // A missing number, as in "10..5", or one of more than three digits ends this attempt; the
      // outer loop then tries the next run of digits.
      if (j == start || j - start > 3) break;
      if (++parts == 4) return true;
      if (j >= word.size() || word[j] != '.') break;
      j++;
    }
  }
  // IPv6: "::" or seven colons among hexadecimal digits (and dots), in
  // brackets or not, its zone left out ("fe80::1%eth0").
  std::string_view v6 = word.substr(0, word.find(']'));
  // When find meets nothing it returns npos and substr keeps the whole view. "[fe80::1%eth0]:631"
  // has lost its first bracket above, its port at the closing one, and here its zone, leaving
  // "fe80::1".
  v6 = v6.substr(0, v6.find('%'));
  // Seven colons separate the eight groups of an IPv6 address written in full; a time such as
  // 12:30:45 has two and goes no further.
  const size_t colons = static_cast<size_t>(std::count(v6.begin(), v6.end(), ':'));
  if ((v6.find("::") != std::string_view::npos || colons >= 7) &&
      std::all_of(v6.begin(), v6.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; }))
    return true;
  // host:port, the host with a letter in it (not a time such as 12:30).
  if (const size_t colon = word.rfind(':'); colon != std::string_view::npos && colon > 0 &&
                                            colon + 1 < word.size() && word.size() - colon <= 6) {
    // The length test above allows one to five characters after the last colon, the most a port
    // number needs, and the host is never empty. "printer:631" gives host "printer" and port
    // "631".
    std::string_view port = word.substr(colon + 1), host = word.substr(0, colon);
    if (std::all_of(port.begin(), port.end(), isDigit) &&
        std::any_of(host.begin(), host.end(),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
      return true;
  }
  // Host names ignore letter case, and word is only a view, so the comparison works on a lowered
  // copy.
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The dot is part of each ending, so "plan" does not match ".lan", and the size test keeps a
  // bare ".local" from counting as a host.
  for (std::string_view end : {".local", ".lan", ".home", ".internal", ".localdomain"})
    if (lower.size() > end.size() && lower.ends_with(end)) return true;
  return false;
}

// The printer's own sentence when it names none of the shop's inside.
std::string printerSentence(std::string_view text) {
  // The whole sentence is dropped rather than the address cut out of it; failedMessage then leaves
  // out the parentheses.
  if (text.empty() || namesInsideAddress(text)) return "";
  return std::string(text);
}

}  // namespace

std::string_view messageLang(std::string_view naturalLanguage) {
  // With no dash or underscore the position is npos and the whole tag is taken: "tr-TR" and "TR"
  // both end as "tr", and an empty tag ends as English.
  const size_t dash = naturalLanguage.find_first_of("-_");
  std::string primary(naturalLanguage.substr(0, dash));
  for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (primary == "ar") return "ar";
  if (primary == "tr") return "tr";
  return "en";
}

std::string reasonWords(std::string_view lang, std::string_view reasons) {
  return inWords(lang, reasons, false);
}

// With empty reasons only the lead would remain, so pendingMessage calls this only when Holding
// has something in it.
std::string waitingMessage(std::string_view lang, std::string_view reasons) {
  return std::string(kHeldLead.in(lang)) + reasonWords(lang, reasons);
}

std::string_view cancelledMessage(std::string_view lang) {
  if (lang == "ar") return "أُلغيت";
  if (lang == "tr") return "İptal edildi";
  return "Cancelled";
}

// What the printer reports now comes before what the last attempt met: lastError is read only when
// the condition c gives no reason. A job with printing set gets past the second test only if the
// printer has stopped, so it never reaches the busy test or lastError.
std::string pendingMessage(std::string_view lang, const PrinterCondition& c,
                           std::string_view lastError, bool printing) {
  auto waiting = [&](const said& why) {
    return std::string(kWaitLead.in(lang)) + std::string(why.in(lang));
  };
  const bool offline =
      std::find(c.Reasons.begin(), c.Reasons.end(), printers::kOfflineReport) != c.Reasons.end();
  if (offline) return waiting(kNotAnswering);
  // A job the printer holds says so itself (kWaitingAtPrinter); one that
  // goes out now is held up only by a printer that has stopped.
  if (printing && !c.Stopped) return "";
  // Comes before the plain stop because it names the cause: a printer stopped by an empty tray
  // reads "out of paper", not "it has stopped".
  if (!c.Holding.empty()) return waitingMessage(lang, c.Holding);
  if (c.Stopped) return waiting(kStopped);
  if (c.Processing) return waiting(kBusyNow);
  if (lastError.empty()) return "";
  switch (printers::ReadError(lastError).Cause) {
    case printers::ErrorCause::kBusy:
      return waiting(kBusyNow);
    case printers::ErrorCause::kRefused:
    case printers::ErrorCause::kNoAnswer:
    case printers::ErrorCause::kNoHost:
      return waiting(kNotAnswering);
    case printers::ErrorCause::kTLS:
      return waiting(kNoSecure);
    // Causes without a case of their own get the general retry text, so a newly added cause still
    // gives the phone a sentence.
    default:
      return waiting(kTryAgain);
  }
}

std::string failedMessage(std::string_view lang, std::string_view error) {
  // The queue's own words for a job that may be on paper: the phone's user
  // looks at the printer before sending it again.
  if (hasText(error, "may have printed") || error.starts_with("interrupted: the server stopped"))
    return std::string(kMayHavePrinted.in(lang));
  // Looks for the phrase anywhere in the error, so it is still found when other text has been put
  // around it; the document test below needs the whole text to be equal.
  if (hasText(error, render::ErrBadPDF.Text())) return std::string(kBadDocument.in(lang));
  if (error == model::kErrNoDocument || error == "no document")
    return std::string(kNoDocument.in(lang));
  // Reached only when none of the phrases above matched, so those wordings take precedence over
  // whatever ReadError would make of the same text.
  const printers::ErrorReading r = printers::ReadError(error);
  switch (r.Cause) {
    case printers::ErrorCause::kAborted:
    case printers::ErrorCause::kCanceledAt: {
      std::string out(r.Cause == printers::ErrorCause::kAborted ? kAborted.in(lang)
                                                                : kCanceledAt.in(lang));
      // Reads the same stored error again for what the printer said at the end. With a jam and a
      // usable sentence the result has the form "lead: paper jam (sentence)"; either addition may
      // be absent.
      const printers::PrinterWords w = printers::EndedJobWords(error);
      // Only the reasons that say something to the phone's user (a jam,
      // out of paper): "aborted-by-system" says no more than the lead.
      if (std::string reasons = inWords(lang, w.Reasons, true); !reasons.empty())
        out += ": " + reasons;
      if (std::string sentence = printerSentence(w.Message); !sentence.empty())
        out += " (" + sentence + ")";
      return out;
    }
    case printers::ErrorCause::kPartial:
      // Each language has its own word order, so the numbers are placed separately: for 2 of 5
      // copies, Turkish names the 5 first and English the 2.
      if (lang == "ar") return "طُبعت " + r.Copies + " من أصل " + r.Of + " نسخ قبل الخطأ";
      if (lang == "tr")
        return "Hatadan önce " + r.Of + " kopyadan " + r.Copies + " tanesi yazdırıldı";
      return r.Copies + " of " + r.Of + " copies were printed before the error";
    case printers::ErrorCause::kRawDriver:
      return std::string(kDriver.in(lang));
    case printers::ErrorCause::kBusy:
      return std::string(kStayedBusy.in(lang));
    case printers::ErrorCause::kFormat:
      return std::string(kFormat.in(lang));
    case printers::ErrorCause::kRefused:
    case printers::ErrorCause::kNoAnswer:
    case printers::ErrorCause::kNoHost:
      return std::string(kUnreachable.in(lang));
    case printers::ErrorCause::kTLS:
      return std::string(kTLS.in(lang));
    case printers::ErrorCause::kIPPError:
      return std::string(kRefusedJob.in(lang));
    case printers::ErrorCause::kNotIPP:
      return std::string(kNotPrinter.in(lang));
    // The stored text itself is not shown for a cause unknown here; the phone gets only the
    // general sentence.
    default:
      return std::string(kNotPrinted.in(lang));
  }
}

// Not answering is tested first, since it outranks any state number, then what holds the printer,
// then the state. Class views a literal and stays valid after the call.
StatusWords printerStatus(std::string_view lang, int32_t state, const PrinterCondition& c) {
  const bool offline =
      std::find(c.Reasons.begin(), c.Reasons.end(), printers::kOfflineReport) != c.Reasons.end();
  if (offline) return {std::string(kPageNotAnswering.in(lang)), "stop"};
  if (!c.Holding.empty())
    return {capitalised(lang, reasonWords(lang, c.Holding)), c.Stopped ? "stop" : "busy"};
  // Either source is enough to show a stop: the state number or the printer's own condition.
  if (state == 5 || c.Stopped) return {std::string(kPageStopped.in(lang)), "stop"};
  if (state == 4) return {std::string(kPrinting.in(lang)), "busy"};
  // Whatever is left reads as ready, including a state number other than 3, 4 and 5.
  return {std::string(kReady.in(lang)), "ok"};
}

bool namesInsideAddress(std::string_view text) {
  // A URI is recognised by its scheme mark in the whole text, before the split into words, so its
  // host needs no particular form.
  if (hasText(text, "://")) return true;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) i++;
    size_t start = i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0) i++;
    // After trailing blanks the last run is empty, with i equal to start, and is skipped. One
    // address among the words is enough to end the search.
    if (i > start && addressWord(text.substr(start, i - start))) return true;
  }
  return false;
}

}  // namespace tarnwick::ippserver
