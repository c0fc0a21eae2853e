// URL-encoded forms and queries: Values, and the escaping rules of Go's
// net/url (from the url package, which every address goes through).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/url/escape.h"

namespace tarnwick::http {

// A multimap of form or query fields; keys are case-sensitive.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "".
  [[nodiscard]] std::string Get(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> List(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  [[nodiscard]] bool Empty() const { return m_.empty(); }
  [[nodiscard]] const Map& Fields() const { return m_; }
  // "a=1&b=x+y", keys sorted.
  [[nodiscard]] std::string Encode() const;

  bool operator==(const Values&) const = default;

 private:
  Map m_;
};

// Parses "a=1&b=2" into out (adding to what is there). Every well-formed
// pair is kept; the first error is returned (a bad escape: `invalid URL
// escape "%zz"`; a semicolon: "invalid semicolon separator in query").
base::Status ParseQueryInto(std::string_view query, Values& out);
[[nodiscard]] base::Result<Values> ParseQuery(std::string_view query);

// The escaping of query components and paths, under the names handlers use.
using url::EscapePath;
using url::PathEscape;
using url::PathUnescape;
using url::QueryEscape;
using url::QueryUnescape;

// Go's path.Clean for slash-separated paths: "." and ".." elements and
// repeated slashes removed; "" becomes ".".
[[nodiscard]] std::string CleanURLPath(std::string_view p);

}  // namespace tarnwick::http
