// A writer of XML property lists (the form configuration profiles take).
//
// A Value is a string, integer, boolean, array or dictionary; Write renders
// it as a whole property-list document. Values are plain data: copy them
// freely and use them from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::web::enroll::plist {

class Value;
using Array = std::vector<Value>;
// Keys are written in ascending byte order, which std::map keeps.
using Dict = std::map<std::string, Value>;

class Value {
 public:
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT: implicit on purpose
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(int64_t i) : v_(i) {}                   // NOLINT
  Value(int i) : v_(int64_t{i}) {}              // NOLINT
  Value(bool b) : v_(b) {}                      // NOLINT
  Value(Array a) : v_(std::move(a)) {}          // NOLINT
  Value(Dict d) : v_(std::move(d)) {}           // NOLINT

  [[nodiscard]] const auto& get() const { return v_; }

 private:
  std::variant<std::string, int64_t, bool, Array, Dict> v_;
};

// The document: XML declaration (UTF-8), the property-list document type,
// <plist version="1.0"> holding root; one tab of indentation per level and a
// line break before every element. Text is escaped (& < > and carriage
// return); what XML 1.0 cannot carry at all (bytes that are not UTF-8,
// control characters other than tab and line feed, U+FFFE and U+FFFF)
// becomes U+FFFD, so that every reader accepts the document.
[[nodiscard]] std::string Write(const Value& root);

// The text of s as XML character data, as Write puts it.
[[nodiscard]] std::string EscapeText(std::string_view s);

}  // namespace tarnwick::web::enroll::plist
