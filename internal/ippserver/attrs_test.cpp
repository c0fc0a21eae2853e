/*
 * Pins the attribute helpers at their edges: byte limits, rounding and clamping, media choice, and
 * the tags and order of values. Several tests walk a local table of cases and name the current one
 * with SCOPED_TRACE, so a failure in the shared loop body tells which row broke. capsWith wraps a
 * media list as capabilities, and names reduces a result to its names for comparison. The tests
 * share only constants and may run in any order.
 */
#include "internal/ippserver/attrs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnwick::ippserver {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CutTest, NeverSplitsACharacter) {
  // Characters start at even offsets, so a limit of 127 falls inside the 64th and leaves 63 whole
  // ones, 126 bytes.
  const std::string twoByte = repeat("é", 100);  // 200 bytes
  struct Case {
    std::string name, in;
    size_t n;
    std::string want;
  } cases[] = {
      {"short stays", "abc", 5, "abc"},
      {"exact stays", repeat("a", 127), 127, repeat("a", 127)},
      {"ascii cut", repeat("a", 300), 255, repeat("a", 255)},
      {"two-byte chars back off to 126", twoByte, 127, repeat("é", 63)},
      {"cut at a boundary", twoByte, 126, repeat("é", 63)},
      {"four-byte char kept out whole", "ab\xF0\x9F\x98\x80", 5, "ab"},
      {"only continuation bytes give empty", "\x80\x80\x80\x80", 2, ""},
      {"zero bytes", "abc", 0, ""},
  };
  // In the four-byte row the byte at 5 is the last of its character, so the cut walks back to 2
  // and leaves "ab". With only continuation bytes there is no lead byte to stop at, and the walk
  // ends at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = cut(c.in, c.n);
    EXPECT_EQ(got, c.want);
    // Checked apart from the text, so a wrong expectation in the table cannot hide a broken limit.
    EXPECT_LE(got.size(), c.n);
  }
}

TEST(HmmTest, RoundsHalvesAwayAndClampsTheRange) {
  // 0.125 is exact in binary, so its product is exactly 12.5 and tests a true half; 0.004 gives
  // about 0.4 and rounds to 0.
  struct Case {
    double mm;
    int32_t want;
  } cases[] = {
      {210, 21000},
      {215.9, 21590},
      // 279.4 * 100 is just below 27940 in binary floating point.
      {279.4, 27940},
      {0.125, 13},
      {-0.125, -13},
      {0.004, 0},
      {21474836.47, kMax},
      // Sizes that no 32-bit integer holds are clamped, never converted
      // out of range (which C++ leaves undefined).
      {1e12, kMax},
      {-1e12, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mm);
    EXPECT_EQ(hmm(c.mm), c.want);
  }
  // The truncated product is 27939, one short, which is why hmm has to round before it converts.
  EXPECT_NE(static_cast<int32_t>(279.4 * 100), 27940);  // what truncation would give
}

TEST(Abs32Test, SmallestIntegerDoesNotOverflow) {
  EXPECT_EQ(abs32(-5), 5);
  EXPECT_EQ(abs32(5), 5);
  EXPECT_EQ(abs32(0), 0);
  EXPECT_EQ(abs32(kMin), kMax);
  // -2147483647 has an int32 opposite, so it takes the ordinary negation and meets the clamped
  // result of kMin.
  EXPECT_EQ(abs32(kMin + 1), kMax);
}

model::Caps capsWith(std::vector<model::Media> media, std::string def = "") {
  model::Caps c;
  c.Media = std::move(media);
  c.DefaultMedia = std::move(def);
  return c;
}

std::vector<std::string> names(const std::vector<model::Media>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Name);
  return out;
}

TEST(MediaListTest, KeepsUsableMediaElseFallsBack) {
  const double nan = std::nan("");
  // In the second case each media breaks one condition alone: an empty name, a zero width, a
  // negative height, then NaN as width and as height. A condition lost from mediaList would let at
  // least one of them through and suppress the fallback.
  struct Case {
    std::string name;
    std::vector<model::Media> media;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {"iso_a4_210x297mm", "na_letter_8.5x11in"}},
      {"unusable only",
       {{"", 210, 297}, {"zero", 0, 297}, {"neg", 210, -1}, {"nan", nan, 100}, {"nan2", 100, nan}},
       {"iso_a4_210x297mm", "na_letter_8.5x11in"}},
      {"order kept, unusable dropped",
       {{"iso_a5_148x210mm", 148, 210}, {"", 1, 1}, {"iso_a3_297x420mm", 297, 420}},
       {"iso_a5_148x210mm", "iso_a3_297x420mm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(mediaList(capsWith(c.media))), c.want);
  }
  auto fb = mediaList(capsWith({}));
  EXPECT_EQ(fb[1].WidthMM, 215.9);
  EXPECT_EQ(fb[1].HeightMM, 279.4);
}

TEST(DefaultMediaTest, NamedThenA4ThenFirst) {
  // A4 stands second, so that finding it cannot be mistaken for taking the first.
  std::vector<model::Media> withA4 = {{"iso_a5_148x210mm", 148, 210},
                                      {"iso_a4_210x297mm", 210, 297},
                                      {"na_legal_8.5x14in", 215.9, 355.6}};
  std::vector<model::Media> withoutA4 = {{"iso_a5_148x210mm", 148, 210},
                                         {"na_legal_8.5x14in", 215.9, 355.6}};
  struct Case {
    std::string name;
    const std::vector<model::Media>* list;
    std::string def, want;
  } cases[] = {
      {"listed default", &withA4, "na_legal_8.5x14in", "na_legal_8.5x14in"},
      {"unlisted falls to A4", &withA4, "iso_a3_297x420mm", "iso_a4_210x297mm"},
      {"empty falls to A4", &withA4, "", "iso_a4_210x297mm"},
      {"no A4 falls to first", &withoutA4, "iso_a3_297x420mm", "iso_a5_148x210mm"},
      {"case matters", &withoutA4, "NA_LEGAL_8.5X14IN", "iso_a5_148x210mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(defaultMedia(*c.list, c.def).Name, c.want);
  }
}

TEST(MediaBySizeTest, WithinOneMillimetreNeverRotated) {
  const auto fb = fallbackMedia();
  // The tolerance applies to each side by itself: 21090 x 29610 is 90 off on both and matches A4,
  // while 101 off on one side alone is refused. 29700 x 21000 is A4 turned, 8700 off on each side.
  struct Case {
    int32_t x, y;
    std::string want;  // empty: none
  } cases[] = {
      {21000, 29700, "iso_a4_210x297mm"},
      {21100, 29700, "iso_a4_210x297mm"},
      {20900, 29600, "iso_a4_210x297mm"},
      {21090, 29610, "iso_a4_210x297mm"},
      {21101, 29700, ""},
      {21000, 29801, ""},
      {29700, 21000, ""},
      {21590, 27940, "na_letter_8.5x11in"},
      {kMin, kMin, ""},
      {kMax, kMax, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y));
    auto m = mediaBySize(fb, c.x, c.y);
    if (c.want.empty()) {
      // The message is evaluated only when the check fails, that is, when m holds a media, so
      // m->Name is never read from an empty optional.
      EXPECT_FALSE(m) << m->Name;
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Name, c.want);
    }
  }
}

// A 32-bit difference wraps at the ends of the range: a tiny media against
// the smallest x gives exactly INT32_MIN, whose 32-bit absolute value stays
// negative, and a huge media against it wraps to -1. Neither may match.
TEST(MediaBySizeTest, ExtremeSizesDoNotWrapIntoAMatch) {
  // 0.001 mm is 0.1 hundredths, which hmm rounds to 0; the gap to kMin is then 2147483648, one
  // more than int32 holds.
  std::vector<model::Media> tiny = {{"tiny", 0.001, 0.001}};
  EXPECT_FALSE(mediaBySize(tiny, kMin, kMin));
  // 1e9 mm is clamped to kMax, so the gap to kMin is 4294967295 in 64 bits.
  std::vector<model::Media> huge = {{"huge", 1e9, 1e9}};
  EXPECT_FALSE(mediaBySize(huge, kMin, kMin));
  EXPECT_FALSE(mediaBySize(huge, -100, -100));
  ASSERT_TRUE(mediaBySize(huge, kMax, kMax));  // the clamped size itself
}

TEST(CapabilityListsTest, ColourAndDuplex) {
  EXPECT_EQ(colorModes(false), std::vector<std::string>{"monochrome"});
  EXPECT_EQ(colorModes(true), (std::vector<std::string>{"auto", "color", "monochrome"}));
  EXPECT_EQ(sides(false), std::vector<std::string>{"one-sided"});
  EXPECT_EQ(sides(true),
            (std::vector<std::string>{"one-sided", "two-sided-long-edge", "two-sided-short-edge"}));
}

TEST(ConstructorsTest, TagsAndValues) {
  auto kw = kwA("k", {"a", "b"});
  ASSERT_EQ(kw.Values.size(), 2u);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(kw.Values[1], (ippwire::Value{ippwire::kKeyword, std::string("b")}));
  auto e = enumA("e", {3, 4});
  EXPECT_EQ(e.Values[0], (ippwire::Value{ippwire::kEnum, int32_t{3}}));
  EXPECT_EQ(e.Values[1].Tag, ippwire::kEnum);
  EXPECT_EQ(intA("i", {7}).Values[0], (ippwire::Value{ippwire::kInteger, int32_t{7}}));
  EXPECT_EQ(boolA("b", true).Values[0], (ippwire::Value{ippwire::kBoolean, true}));
  EXPECT_EQ(resA("r", 300).Values[0],
            (ippwire::Value{ippwire::kResolution, ippwire::Resolution{300, 300, 3}}));
  auto o = oob("o", ippwire::kNoValue);
  ASSERT_EQ(o.Values.size(), 1u);
  EXPECT_EQ(o.Values[0], (ippwire::Value{ippwire::kNoValue, ippwire::Bytes{}}));

  // The 750 ms must vanish: dateA cuts to the whole second and writes 0 deci-seconds.
  base::Time t = base::FromUnix(1700000000) + std::chrono::milliseconds(750);
  auto d = dateA("d", t);
  ASSERT_EQ(d.Values.size(), 1u);
  EXPECT_EQ(d.Values[0].Tag, ippwire::kDateTime);
  EXPECT_EQ(std::get<ippwire::DateTime>(d.Values[0].V),
            (ippwire::DateTime{base::FromUnix(1700000000), 0}));

  auto col = colA("c", {sizeCol({"x", 210, 297})});
  ASSERT_EQ(col.Values.size(), 1u);
  const auto& members = std::get<ippwire::Collection>(col.Values[0].V);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], intA("x-dimension", {21000}));
  EXPECT_EQ(members[1], intA("y-dimension", {29700}));
}

TEST(MediaColTest, SevenMembersInOrder) {
  auto c = mediaCol({"iso_a4_210x297mm", 210, 297}, 300);
  std::vector<std::string> got;
  for (const auto& m : c) got.push_back(m.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"media-size", "media-bottom-margin", "media-left-margin",
                                           "media-right-margin", "media-top-margin", "media-source",
                                           "media-type"}));
  EXPECT_EQ(c[1], intA("media-bottom-margin", {300}));
  EXPECT_EQ(c[5], kwA("media-source", {"auto"}));
  EXPECT_EQ(c[6], kwA("media-type", {"stationery"}));
}

TEST(Unix32Test, LowBitsOfWholeSeconds) {
  // 2^31 sets just the top one of the 32 bits, which reads as kMin; 2^32 + 5 loses its high bit
  // and leaves 5. Half a second before 1970 belongs to second -1, not 0.
  struct Case {
    base::Time t;
    int32_t want;
  } cases[] = {
      {base::FromUnix(1700000000) + std::chrono::milliseconds(999), 1700000000},
      {base::FromUnix(0), 0},
      {base::FromUnix(-1) + std::chrono::milliseconds(500), -1},  // towards the past
      {base::FromUnix(-2), -2},
      // After January 2038 the 32-bit clock wraps, as IPP's integers do.
      {base::FromUnix(int64_t{1} << 31), kMin},
      {base::FromUnix((int64_t{1} << 32) + 5), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::ToUnix(c.t));
    EXPECT_EQ(unix32(c.t), c.want);
  }
}

TEST(AcceptedFormatTest, ExactNames) {
  // Walks the constant itself, so a format added to it is covered with no change here.
  for (auto f : kAcceptedFormats) EXPECT_TRUE(acceptedFormat(f)) << f;
  EXPECT_FALSE(acceptedFormat("text/plain"));
  EXPECT_FALSE(acceptedFormat("APPLICATION/PDF"));
  EXPECT_FALSE(acceptedFormat(""));
}

}  // namespace
}  // namespace tarnwick::ippserver
