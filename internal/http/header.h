// Header: the field map of an HTTP request or response, shared by the server
// and the client.
//
// Keys are kept in canonical form ("Content-Type", "X-Forwarded-For"), so
// lookups are case-insensitive and a key written twice in different cases
// is one field. A key may hold several values, in the order they were added.
// Write() emits fields sorted by key, one "Key: value\r\n" line per value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::http {

// The canonical form of a header key: the first letter and every letter after
// a hyphen upper-case, the rest lower-case ("content-type" -> "Content-Type").
// A key holding a space or a byte that is not a token character is returned
// unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view key);

// Whether s is a valid header field name (an RFC 7230 token, non-empty).
[[nodiscard]] bool ValidHeaderFieldName(std::string_view s);
// Whether s is a valid header field value (no CR, LF or NUL; other
// control bytes except HTAB are refused too).
[[nodiscard]] bool ValidHeaderFieldValue(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT" (Go's http.TimeFormat), always in UTC.
[[nodiscard]] std::string FormatHTTPTime(base::Time t);
// Parses the three date forms HTTP allows (RFC 1123, RFC 850, asctime).
[[nodiscard]] base::Result<base::Time> ParseHTTPTime(std::string_view s);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Header() = default;

  // The first value of key, or "" when absent.
  [[nodiscard]] std::string Get(std::string_view key) const;
  // All values of key (empty when absent).
  [[nodiscard]] std::vector<std::string> Values(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  // Replaces every value of key with value.
  void Set(std::string_view key, std::string value);
  // Appends value to key's values.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  [[nodiscard]] bool Empty() const { return fields_.empty(); }
  [[nodiscard]] size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

  // The fields in key order; keys are canonical.
  [[nodiscard]] const Map& Fields() const { return fields_; }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

  // Appends "Key: value\r\n" for every value, keys in order; values have
  // CR and LF replaced by spaces so that no value can start a new field,
  // and fields whose name is not a valid token are left out.
  void Write(std::string& out) const;

  // Whether any value of key, split at commas, equals token (case-insensitive),
  // as for "Connection: keep-alive, Upgrade".
  [[nodiscard]] bool HasToken(std::string_view key, std::string_view token) const;

  bool operator==(const Header&) const = default;

 private:
  std::vector<std::string>& slot(std::string_view key);

  Map fields_;
};

}  // namespace tarnwick::http
