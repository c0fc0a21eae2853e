#include "internal/base/json.h"

#include <string>
#include <vector>

namespace tarnwick::base {

namespace {

using json = nlohmann::json;

// The costs of the tree's parts with libstdc++ and glibc's allocator (a
// heap block is its size plus 8, rounded up to 16, at least 32 bytes):
// - every value is 16 bytes inside its parent, counted twice because an
//   array's storage grows by doubling;
// - an array is a std::vector block, an object a std::map block;
// - an object member is a map node holding the key's std::string and the
//   value;
// - a string value is a std::string block;
// - a string longer than the 15 bytes kept inline has a block of its own.
constexpr int64_t kSlot = 32;
constexpr int64_t kArray = 32;
constexpr int64_t kObject = 64;
constexpr int64_t kMember = 96;
constexpr int64_t kString = 48;

int64_t heapText(size_t n) {
  if (n < 16) return 0;
  int64_t b = (static_cast<int64_t>(n) + 1 + 8 + 15) / 16 * 16;
  return b < 32 ? 32 : b;
}

// The library's tree builder with the costs charged before each part is
// made.
class limitedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit limitedBuilder(int64_t budget) : cost(budget) {}

  JSONTree tree;
  JSONCost cost;
  std::string parseErr;

  bool null() { return cost.Scalar() && place(json()); }
  bool boolean(bool v) { return cost.Scalar() && place(json(v)); }
  bool number_integer(number_integer_t v) { return cost.Scalar() && place(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return cost.Scalar() && place(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return cost.Scalar() && place(json(v)); }
  bool binary(binary_t&) { return false; }
  bool string(string_t& v) { return cost.String(v.size()) && place(json(std::move(v))); }

  bool start_object(std::size_t) { return cost.Open(true) && open(json::object()); }
  bool start_array(std::size_t) { return cost.Open(false) && open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (!cost.Key(k.size())) return false;
    tree.Key(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parseErr = e.what();
    return false;
  }

 private:
  bool place(json v) {
    tree.Place(std::move(v));
    return true;
  }
  bool open(json v) {
    tree.Open(std::move(v));
    return true;
  }
  bool close() {
    cost.Close();
    tree.Close();
    return true;
  }
};

}  // namespace

json* JSONTree::Place(json v) {
  if (open_.empty()) {
    root = std::move(v);
    return &root;
  }
  json* top = open_.back();
  if (top->is_array()) {
    top->push_back(std::move(v));
    return &top->back();
  }
  *member_ = std::move(v);
  return member_;
}

bool JSONCost::Charge(int64_t n) {
  if (err_) return false;
  used_ += n;
  if (used_ > budget_) {
    err_ = ErrJSONTooLarge;
    return false;
  }
  return true;
}

bool JSONCost::Scalar() { return Charge(kSlot); }

bool JSONCost::String(size_t n) { return Charge(kSlot + kString + heapText(n)); }

bool JSONCost::Key(size_t n) { return Charge(kMember + heapText(n)); }

bool JSONCost::Open(bool object) {
  if (err_) return false;
  if (depth_ >= kMaxJSONDepth) {
    err_ = ErrJSONTooDeep;
    return false;
  }
  depth_++;
  return Charge(kSlot + (object ? kObject : kArray));
}

void JSONCost::Close() {
  if (depth_ > 0) depth_--;
}

namespace {

int64_t defaultBudget(std::string_view text, int64_t budget) {
  return budget >= 0 ? budget : (int64_t{1} << 20) + 16 * static_cast<int64_t>(text.size());
}

// Only charges: the events of a parse that builds nothing.
class limitChecker {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit limitChecker(int64_t budget) : cost(budget) {}
  JSONCost cost;

  bool null() { return cost.Scalar(); }
  bool boolean(bool) { return cost.Scalar(); }
  bool number_integer(number_integer_t) { return cost.Scalar(); }
  bool number_unsigned(number_unsigned_t) { return cost.Scalar(); }
  bool number_float(number_float_t, const string_t&) { return cost.Scalar(); }
  bool binary(binary_t&) { return cost.Scalar(); }
  bool string(string_t& v) { return cost.String(v.size()); }
  bool start_object(std::size_t) { return cost.Open(true); }
  bool start_array(std::size_t) { return cost.Open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) { return cost.Key(k.size()); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool close() {
    cost.Close();
    return true;
  }
};

}  // namespace

Status CheckJSONLimits(std::string_view text, int64_t budget) {
  limitChecker c(defaultBudget(text, budget));
  try {
    (void)json::sax_parse(text, &c, json::input_format_t::json, false);
  } catch (const std::exception&) {
    // Malformed: the caller's parser says how.
  }
  if (c.cost.Err()) return Fail(c.cost.Err());
  return Ok();
}

Result<nlohmann::json> ParseJSON(std::string_view text, int64_t budget) {
  budget = defaultBudget(text, budget);
  limitedBuilder b(budget);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &b, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
  if (b.cost.Err()) return Fail(b.cost.Err());
  if (!ok) return Fail(Errorf("json: {}", b.parseErr.empty() ? "malformed" : b.parseErr));
  return std::move(b.tree.root);
}

}  // namespace tarnwick::base
