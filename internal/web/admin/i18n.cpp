/*
 * Loads the translation catalogues, looks texts up in them and fills their placeholders. Load
 * gathers the embedded files and hands them to FromJSON, which checks and decodes them, and the
 * first bad file fails the whole load. T then searches the tables through Table, and Sprintf works
 * on the text that T returned without knowing its key or language.
 */
#include "internal/web/admin/i18n.h"

#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/web/admin/embedded.h"

namespace tarnwick::web::admin {

// Matches lower case only, so requestLang lowers a code before asking. A new language has to be
// added here, in langName and in kLangCodes.
bool validLang(std::string_view code) { return code == "ar" || code == "en" || code == "tr"; }

std::string_view langName(std::string_view code) {
  if (code == "ar") return "العربية";
  if (code == "en") return "English";
  if (code == "tr") return "Türkçe";
  return {};
}

base::Result<Texts> Texts::FromJSON(const std::map<std::string, std::string>& files) {
  Texts t;
  for (const auto& [code, text] : files) {
    Catalog c;
    // nlohmann's parser throws on malformed text; the catch below turns that into an error that
    // names the file.
    try {
      auto j = nlohmann::json::parse(text);
      if (!j.is_object()) return base::Failf("i18n/{}.json: not a JSON object", code);
      for (const auto& [k, v] : j.items()) {
        if (!v.is_string())
          return base::Failf("i18n/{}.json: the value of {} is not text", code, k);
        c.emplace(k, v.get<std::string>());
      }
    } catch (const std::exception& e) {
      return base::Failf("i18n/{}.json: {}", code, e.what());
    }
    t.tables_.emplace(code, std::move(c));
  }
  return t;
}

base::Result<Texts> Texts::Load() {
  std::map<std::string, std::string> files;
  for (std::string_view code : kLangCodes) {
    std::string name = "i18n/" + std::string(code) + ".json";
    auto f = EmbeddedFile(name);
    if (!f) return base::Failf("{}: not embedded", name);
    files.emplace(std::string(code), std::string(*f));
  }
  return FromJSON(files);
}

// The pointer leads into tables_ and is valid only as long as this Texts.
const Catalog* Texts::Table(std::string_view lang) const {
  auto it = tables_.find(lang);
  return it == tables_.end() ? nullptr : &it->second;
}

std::string Texts::T(std::string_view lang, std::string_view key) const {
  for (std::string_view code : {lang, std::string_view("en")}) {
    if (const Catalog* c = Table(code)) {
      auto it = c->find(key);
      if (it != c->end()) return it->second;
    }
  }
  base::log::Warn("admin: missing translation", {{"key", key}, {"lang", lang}});
  return std::string(key);
}

std::string Sprintf(std::string_view text, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;  // the argument an unindexed verb takes
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A lone % at the very end has no verb and is copied as it stands.
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (text[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    size_t arg = next;
    if (text[j] == '[') {
      size_t close = text.find(']', j);
      size_t n = 0;
      bool ok = close != std::string_view::npos && close > j + 1;
      for (size_t k = j + 1; ok && k < close; k++) {
        if (text[k] < '0' || text[k] > '9') ok = false;
        n = n * 10 + static_cast<size_t>(text[k] - '0');
        // Stops a long run of digits before n can overflow.
        if (n > 1000) ok = false;
      }
      if (!ok || n == 0) {
        out += "%!(BADINDEX)";
        // Resumes after the closing bracket, so a verb letter there is printed as plain text:
        // "%[x]d" gives "%!(BADINDEX)d".
        i = close == std::string_view::npos ? text.size() : close;
        continue;
      }
      arg = n - 1;
      j = close + 1;
      if (j == text.size()) {
        out += "%!(NOVERB)";
        i = j;
        continue;
      }
    }
    char verb = text[j];
    i = j;
    if (verb != 's' && verb != 'd') {
      out += "%!";
      out += verb;
      out += "(BADVERB)";
      continue;
    }
    // Moves on even if the argument turns out to be missing, but not after a bad verb, which uses
    // up no argument.
    next = arg + 1;
    if (arg >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const FmtArg& a = args[arg];
    if (verb == 's') {
      if (const auto* s = std::get_if<std::string>(&a))
        out += *s;
      else
        out += std::to_string(std::get<int64_t>(a));
    } else {
      if (const auto* n = std::get_if<int64_t>(&a))
        out += std::to_string(*n);
      else
        out += "%!d(string=" + std::get<std::string>(a) + ")";
    }
  }
  return out;
}

}  // namespace tarnwick::web::admin
