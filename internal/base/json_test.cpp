#include "internal/base/json.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

namespace tarnwick::base {
namespace {

std::string nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string repeated(const std::string& item, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; i++) {
    if (i) s += ',';
    s += item;
  }
  return s + "]";
}

TEST(JSONTest, Table) {
  struct Case {
    std::string name, text;
    Error want;  // nil: parsed; else this sentinel (or any error when malformed)
    bool malformed = false;
  };
  const Case cases[] = {
      {"object", R"({"a":[1,2.5,"x",null,true],"b":{"c":"d"}})", {}},
      {"depth 64", nested(64, "1"), {}},
      {"objects 64 deep", std::string(63, '[') + R"({"k":1})" + std::string(63, ']'), {}},
      {"depth 65", nested(65), ErrJSONTooDeep},
      {"objects 65 deep", std::string(64, '[') + R"({"k":1})" + std::string(64, ']'),
       ErrJSONTooDeep},
      {"8 million levels", nested(8'000'000), ErrJSONTooDeep},
      {"unclosed deep", std::string(1'000'000, '['), ErrJSONTooDeep},
      {"garbage", "{nope", {}, true},
      {"trailing", "[1] [2]", {}, true},
      {"empty", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJSON(c.text);
    if (!c.want && !c.malformed) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, nlohmann::json::parse(c.text));
    } else if (c.malformed) {
      ASSERT_FALSE(got);
      EXPECT_FALSE(Is(got.error(), ErrJSONTooDeep) || Is(got.error(), ErrJSONTooLarge));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
    }
  }
}

TEST(JSONTest, TheDefaultBudgetRefusesWhatWouldTakeFarMoreThanTheText) {
  // 3 bytes of text per empty array, each about 64 bytes in memory.
  auto wide = ParseJSON(repeated("[]", 1'000'000));
  ASSERT_FALSE(wide);
  EXPECT_TRUE(Is(wide.error(), ErrJSONTooLarge)) << wide.error().Text();
  // A document of the usual shape passes.
  auto fine = ParseJSON(repeated(R"({"name":"iso_a4_210x297mm","w":210,"h":297})", 2000));
  EXPECT_TRUE(fine) << fine.error().Text();
}

// What a tree is charged is what it takes: a budget of half the heap it
// really uses refuses it, one of twice that takes it, for every shape.
TEST(JSONTest, TheChargeFollowsTheRealMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps other books";
#else
  const std::pair<const char*, std::string> shapes[] = {
      {"empty arrays", repeated("[]", 100'000)},
      {"nested pairs", repeated("[[1],[2]]", 30'000)},
      {"small objects", repeated(R"({"a":1})", 50'000)},
      {"long keys", repeated(R"({"a-rather-long-key-name":null})", 30'000)},
      {"numbers", repeated("7", 200'000)},
      {"short strings", repeated(R"("ab")", 100'000)},
      {"long strings", repeated('"' + std::string(100, 'x') + '"', 20'000)},
  };
  for (const auto& [name, text] : shapes) {
    SCOPED_TRACE(name);
    // Blocks from the heap and, for large ones, from mmap.
    auto inUse = [] {
      struct mallinfo2 m = mallinfo2();
      return static_cast<int64_t>(m.uordblks + m.hblkhd);
    };
    int64_t before = inUse();
    auto tree = ParseJSON(text, int64_t{1} << 40);
    ASSERT_TRUE(tree) << tree.error().Text();
    int64_t real = inUse() - before;
    tree = nlohmann::json();
    auto half = ParseJSON(text, real / 2);
    ASSERT_FALSE(half) << "charged less than half of " << real << " bytes";
    EXPECT_TRUE(Is(half.error(), ErrJSONTooLarge));
    EXPECT_TRUE(ParseJSON(text, real * 2)) << "charged more than twice " << real << " bytes";
  }
#endif
}

}  // namespace
}  // namespace tarnwick::base
