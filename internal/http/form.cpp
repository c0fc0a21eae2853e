/*
 * Keeps form and query fields in a map ordered by key, converts them to and from URL-encoded text,
 * and cleans slash-separated paths. Parsing unescapes each pair and appends it with Add, so a
 * repeated key builds up a list, and Encode walks the map the other way. The order among different
 * keys is lost, while the values of one key stay in order.
 */
#include "internal/http/form.h"

namespace tarnwick::http {

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Values::List(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string_view key, std::string value) {
  auto& v = m_[std::string(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Values::Add(std::string_view key, std::string value) {
  // Searches with the view first, so that a key string is built only for a new key.
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

base::Status ParseQueryInto(std::string_view query, Values& out) {
  base::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested on the raw pair, so an escaped %3B inside a key or value is still accepted.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = base::NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out.Add(*key, std::move(*value));
  }
  if (first) return base::Fail(first);
  return base::Ok();
}

base::Result<Values> ParseQuery(std::string_view query) {
  Values v;
  // On an error the pairs that did parse are lost with v; ParseQueryInto is the call that keeps
  // them.
  TW_RETURN_IF_ERROR(ParseQueryInto(query, v));
  return v;
}

std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing to cancel, a rooted path drops the ".." (/../a gives /a) and a relative one
      // keeps it (a/../../b gives ../b). The back() test stops a kept ".." from being cancelled by
      // the next one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tarnwick::http
