/*
 * Stores header fields under one canonical spelling per key, writes them as wire text, and formats
 * and parses HTTP dates. Lookups go through FindKey and insertions through slot, which both bring
 * the key into canonical form, so callers may spell it in either case. Set and Add do not check
 * names or values; Write does that work when the message is built, leaving out bad names and
 * replacing line breaks.
 */
#include "internal/http/header.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/base/text.h"

namespace tarnwick::http {
namespace {

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  // The punctuation a token may hold besides letters and digits. Entries not set here or above
  // stay false, including those for bytes from 0x80 up.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kToken = MakeTokenTable();

// The cast keeps the index from going negative where char is signed.
bool IsTokenChar(char c) { return kToken[static_cast<unsigned char>(c)]; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Looks up key without building its canonical form when it already is one,
// which is the common case for keys the program itself spells.
bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (char c : key) {
    if (!IsTokenChar(c)) return true;  // left unchanged by CanonicalHeaderKey
    // upper marks a place that needs a capital. Content-type fails here at its second t-word,
    // while X-ID fails on the next line at the D.
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is tested before the first change, so a bad byte near the end cannot leave it
  // half rewritten.
  for (char c : key)
    if (!IsTokenChar(c)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool ValidHeaderFieldValue(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, which needs the unsigned b: as negative chars they would fall below
    // 0x20. An empty value passes too.
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

namespace {
// A template so that the const readers and Del each get the iterator type that fits their map. The
// map's std::less<> lets find take a view without building a string.
template <typename M>
auto FindKey(M& m, std::string_view key) {
  if (IsCanonical(key)) return m.find(key);
  return m.find(CanonicalHeaderKey(key));
}
}  // namespace

std::string Header::Get(std::string_view key) const {
  auto it = FindKey(fields_, key);
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  auto it = FindKey(fields_, key);
  if (it == fields_.end()) return {};
  return it->second;
}

bool Header::Has(std::string_view key) const { return FindKey(fields_, key) != fields_.end(); }

// The values of key, made empty when missing; the canonical form of the
// key is built at most once, and only when it is not already canonical.
std::vector<std::string>& Header::slot(std::string_view key) {
  if (IsCanonical(key)) {
    // lower_bound finds either the key or the place where it belongs, so adding a new key takes
    // one search, with the result reused as the hint.
    auto it = fields_.lower_bound(key);
    if (it != fields_.end() && it->first == key) return it->second;
    return fields_.emplace_hint(it, std::string(key), std::vector<std::string>())->second;
  }
  std::string canonical = CanonicalHeaderKey(key);
  auto it = fields_.lower_bound(canonical);
  if (it != fields_.end() && it->first == canonical) return it->second;
  return fields_.emplace_hint(it, std::move(canonical), std::vector<std::string>())->second;
}

void Header::Set(std::string_view key, std::string value) {
  // slot creates the field if needed, so Set works the same for a new key and an old one.
  auto& v = slot(key);
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) { slot(key).push_back(std::move(value)); }

void Header::Del(std::string_view key) {
  auto it = FindKey(fields_, key);
  if (it != fields_.end()) fields_.erase(it);
}

void Header::Write(std::string& out) const {
  for (const auto& [key, values] : fields_) {
    // A name that is not a token cannot be sent; like Go, drop the field
    // rather than fail the whole message.
    if (!ValidHeaderFieldName(key)) continue;
    for (const auto& v : values) {
      out.append(key);
      out.append(": ");
      // Marks where the value begins, so that only its bytes are rewritten and the line ends
      // already in out are kept.
      size_t start = out.size();
      out.append(v);
      for (size_t i = start; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      out.append("\r\n");
    }
  }
}

bool Header::HasToken(std::string_view key, std::string_view token) const {
  auto it = FindKey(fields_, key);
  if (it == fields_.end()) return false;
  for (const auto& v : it->second) {
    std::string_view rest(v);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      // The npos case is needed to end the loop: npos + 1 wraps to 0 and would give the same text
      // again.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      // Equal lengths are required before the loop below, which uses one index for both texts.
      if (part.size() != token.size()) continue;
      bool eq = true;
      for (size_t i = 0; i < part.size() && eq; ++i) eq = Lower(part[i]) == Lower(token[i]);
      if (eq) return true;
    }
  }
  return false;
}

std::string FormatHTTPTime(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::ToUnix(t));
  std::tm tm{};
  // Breaks the time down in UTC, which makes the literal GMT in the format true, and fills a local
  // tm instead of gmtime's shared one.
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

base::Result<base::Time> ParseHTTPTime(std::string_view s) {
  // strptime needs a terminated string, which a view does not promise.
  std::string z(s);
  // strptime's %a and %b read English names in the C locale that a server
  // process keeps.
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each layout, so that fields filled in by a failed attempt do not carry over
    // into the next.
    std::tm tm{};
    const char* end = strptime(z.c_str(), layout, &tm);
    // Text left over after the layout counts as no match. timegm reads the fields as UTC, where
    // mktime would apply the local time zone.
    if (end && *end == '\0') return base::FromUnix(timegm(&tm));
  }
  return base::Fail(
      base::NewError(fmt::format("parsing time {}: not an HTTP date", base::Quote(s))));
}

}  // namespace tarnwick::http
