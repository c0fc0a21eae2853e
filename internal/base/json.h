// Reading JSON that comes from outside (a peer's reply, a downloaded or
// stored document): a bound on nesting and on what the tree really costs in
// memory, checked value by value while it is built, so that no document
// within a reader's size limit takes more than a small multiple of its size.
//
// Every reader of outside JSON goes through ParseJSON, or, when it builds a
// tree of its own from the library's events, charges a JSONCost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarnwick::base {

// Arrays and objects nested deeper than this are refused.
inline constexpr int kMaxJSONDepth = 64;

inline const Error ErrJSONTooDeep = NewError("json: nested too deeply");
inline const Error ErrJSONTooLarge = NewError("json: document too large");

// What a tree of nlohmann::json values under construction takes in memory
// (its heap blocks as this platform's allocator hands them out) against a
// budget, and how deeply it is nested. Each call charges one event of the
// parser; it returns false, and Err() tells why, once the tree is too deep
// or over budget, after which the builder must stop. Not thread-safe.
class JSONCost {
 public:
  explicit JSONCost(int64_t budget) : budget_(budget) {}

  // A null, a boolean or a number.
  [[nodiscard]] bool Scalar();
  // A string value of n bytes.
  [[nodiscard]] bool String(size_t n);
  // An object member whose key has n bytes (its value is charged apart).
  [[nodiscard]] bool Key(size_t n);
  // An array or object begins (itself a value of its parent); Close ends it.
  [[nodiscard]] bool Open(bool object);
  void Close();
  // n bytes the builder keeps besides the tree.
  [[nodiscard]] bool Charge(int64_t n);
  // Whether n more bytes would still be within the budget.
  [[nodiscard]] bool Fits(int64_t n) const { return used_ + n <= budget_; }

  [[nodiscard]] int Depth() const { return depth_; }
  [[nodiscard]] int64_t Used() const { return used_; }
  // ErrJSONTooDeep or ErrJSONTooLarge once a call returned false; else nil.
  [[nodiscard]] const Error& Err() const { return err_; }

 private:
  const int64_t budget_;
  int64_t used_ = 0;
  int depth_ = 0;
  Error err_;
};

// The tree a builder of the library's parse events puts together: each
// value goes into the innermost open array, under the last key of the
// innermost open object, or becomes the root. Not thread-safe.
class JSONTree {
 public:
  nlohmann::json root;

  // Puts v in place and returns where it now stands.
  nlohmann::json* Place(nlohmann::json v);
  // Puts an array or object in place and makes it the innermost open one.
  void Open(nlohmann::json v) { open_.push_back(Place(std::move(v))); }
  // Ends the innermost open array or object.
  void Close() { open_.pop_back(); }
  // The key of the next value of the innermost open object.
  void Key(const std::string& k) { member_ = &(*open_.back())[k]; }
  // The open arrays and objects, outermost first.
  [[nodiscard]] const std::vector<nlohmann::json*>& Open() const { return open_; }

 private:
  std::vector<nlohmann::json*> open_;
  nlohmann::json* member_ = nullptr;
};

// Checks text against the same limits without building anything, for a
// reader that parses with a parser of its own afterwards (another kind of
// tree, or its own messages for malformed text): ErrJSONTooDeep or
// ErrJSONTooLarge, else Ok, also for malformed text, which is left to that
// parser. budget < 0 as for ParseJSON.
[[nodiscard]] Status CheckJSONLimits(std::string_view text, int64_t budget = -1);

// Parses text as one JSON document. Nesting deeper than kMaxJSONDepth fails
// with ErrJSONTooDeep, a tree that would take more than budget bytes with
// ErrJSONTooLarge (budget < 0: 1 MiB plus 16 times the text), and malformed
// text with a parse error.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text, int64_t budget = -1);

}  // namespace tarnwick::base
