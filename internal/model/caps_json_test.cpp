/*
 * Checks that Caps written to JSON gives one exact text, that such text survives a read and a
 * write, and that reading is lenient about keys and nulls but strict about value types. SampleCaps
 * feeds the first two tests; the later ones build their own values or start from literal text. The
 * number and string tests call FormatJSONNumber and QuoteJSON directly, so a failure there points
 * at the formatting of one value rather than at the layout of the object.
 */
#include "internal/model/caps_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::model {
namespace {

// SheetBack stays unset here, so the written text ends with Resolutions until a test adds it. One
// size is in whole millimetres and the other in fractions, so both 210 and 215.9 appear in the
// output.
Caps SampleCaps() {
  Caps c;
  c.Formats = {"application/pdf", "image/urf"};
  c.Media = {{"iso_a4_210x297mm", 210, 297}, {"na_letter_8.5x11in", 215.9, 279.4}};
  c.DefaultMedia = "iso_a4_210x297mm";
  c.Color = true;
  c.Duplex = false;
  c.Resolutions = {300, 600};
  return c;
}

TEST(CapsJSON, ExactStoredForm) {
  auto text = MarshalCaps(SampleCaps());
  ASSERT_TRUE(text) << text.error().Text();
  // The whole string is compared, which pins the key order, the absence of white space and 210
  // rather than 210.0.
  EXPECT_EQ(*text,
            R"({"Formats":["application/pdf","image/urf"],"Media":[{"Name":"iso_a4_210x297mm",)"
            R"("WidthMM":210,"HeightMM":297},{"Name":"na_letter_8.5x11in","WidthMM":215.9,)"
            R"("HeightMM":279.4}],"DefaultMedia":"iso_a4_210x297mm","Color":true,"Duplex":false,)"
            R"("Resolutions":[300,600]})");
}

TEST(CapsJSON, SheetBackOnlyWhenSet) {
  Caps c = SampleCaps();
  auto without = MarshalCaps(c);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("SheetBack"), std::string::npos);
  c.SheetBack = "rotated";
  auto with = MarshalCaps(c);
  ASSERT_TRUE(with);
  // Matching the end of the text pins the place of the key as well as its value: it must follow
  // Resolutions and close the object.
  EXPECT_TRUE(with->ends_with(R"(,"Resolutions":[300,600],"SheetBack":"rotated"})")) << *with;
}

TEST(CapsJSON, NeverFilledListsAreNullFilledEmptyOnesArrays) {
  Caps zero;
  auto text = MarshalCaps(zero);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"Formats":null,"Media":null,"DefaultMedia":"","Color":false,"Duplex":false,)"
                   R"("Resolutions":null})");

  Caps empty;
  // The braces pick List's initializer_list assignment, which clears the null flag. The two lines
  // below reach the same state through the overload that takes a vector.
  empty.Formats = {};
  empty.Media = std::vector<Media>{};
  empty.Resolutions = std::vector<int64_t>{};
  text = MarshalCaps(empty);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"Formats":[],"Media":[],"DefaultMedia":"","Color":false,"Duplex":false,)"
                   R"("Resolutions":[]})");

  // A default-constructed List brings its null flag along, so Formats turns back to null. SetNull
  // has the same effect on Media only because that list is empty: IsNull is false for a list with
  // elements, whatever the flag says.
  empty.Formats = List<std::string>();
  empty.Media.SetNull(true);
  text = MarshalCaps(empty);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"Formats":null,"Media":null,)")) << *text;
}

// Goes from text to Caps and back. The first two texts differ only in null against [], so the null
// flag must survive the trip. In the last one the escapes become real characters on reading and
// must be escaped again on writing.
TEST(CapsJSON, StoredTextsReadAndWriteBackUnchanged) {
  const std::string texts[] = {
      R"({"Formats":null,"Media":null,"DefaultMedia":"","Color":false,"Duplex":false,"Resolutions":null})",
      R"({"Formats":[],"Media":[],"DefaultMedia":"","Color":false,"Duplex":false,"Resolutions":[]})",
      R"({"Formats":["zpl"],"Media":[{"Name":"om_100x150mm_100x150mm","WidthMM":100,"HeightMM":150}],"DefaultMedia":"om_100x150mm_100x150mm","Color":false,"Duplex":true,"Resolutions":[203],"SheetBack":"manual-tumble"})",
      R"({"Formats":["a\u003cb\u0026c"],"Media":null,"DefaultMedia":"\u2028","Color":false,"Duplex":false,"Resolutions":null})",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto caps = UnmarshalCaps(t);
    ASSERT_TRUE(caps) << caps.error().Text();
    auto back = MarshalCaps(*caps);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(CapsJSON, ReadingEmptyObjectGivesZeroCaps) {
  auto caps = UnmarshalCaps("{}");
  ASSERT_TRUE(caps) << caps.error().Text();
  EXPECT_TRUE(caps->Formats.empty());
  EXPECT_TRUE(caps->Media.empty());
  EXPECT_EQ(caps->DefaultMedia, "");
  EXPECT_FALSE(caps->Color);
  EXPECT_FALSE(caps->Duplex);
  // A filled but empty list would pass the empty() checks above as well; only IsNull shows that a
  // missing key leaves the list as never filled.
  EXPECT_TRUE(caps->Formats.IsNull());
}

TEST(CapsJSON, ReadingIsLenient) {
  auto caps =
      UnmarshalCaps(R"({"formats":["application/pdf"],"COLOR":true,"Unknown":{"x":[1,2]},)"
                    R"("Media":[{"name":"iso_a5_148x210mm","widthmm":148,"HeightMM":2.1e2},null],)"
                    R"("Resolutions":[300,null],"Duplex":null})");
  ASSERT_TRUE(caps) << caps.error().Text();
  EXPECT_EQ(caps->Formats, (std::vector<std::string>{"application/pdf"}));
  EXPECT_TRUE(caps->Color);
  // The null in the Media array still takes a slot and becomes a zero Media, hence two elements.
  // In the same way the null in Resolutions becomes 0, and 2.1e2 reads as 210.
  ASSERT_EQ(caps->Media.size(), 2u);
  EXPECT_EQ(caps->Media[0], (Media{"iso_a5_148x210mm", 148, 210}));
  EXPECT_EQ(caps->Media[1], Media{});
  EXPECT_EQ(caps->Resolutions, (std::vector<int64_t>{300, 0}));
  EXPECT_FALSE(caps->Duplex);

  // The exact key stands between two that match only by folding, both false. Taking the first
  // match or the last one would therefore give false; only a preference for the exact key gives
  // true.
  auto exact = UnmarshalCaps(R"({"color":false,"Color":true,"COLOR":false})");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->Color) << "an exact key match wins over folded ones";
}

TEST(CapsJSON, BadTextFails) {
  // Some of these are well-formed JSON whose values do not fit: 18446744073709551615 is 2^64 - 1,
  // beyond int64_t, and 1e400 is beyond double. The last text nests 65 arrays under an unknown
  // key, so a value that is ignored can still make the read fail.
  const std::string bad[] = {
      "",
      "not json",
      "{",
      "[]",
      "{} {}",
      R"({"Color":"yes"})",
      R"({"Formats":"application/pdf"})",
      R"({"Formats":[1]})",
      R"({"Resolutions":[300.5]})",
      R"({"Resolutions":[18446744073709551615]})",
      R"({"Media":[{"WidthMM":"210"}]})",
      R"({"Media":[{"WidthMM":1e400}]})",
      R"({"Unknown":)" + std::string(65, '[') + std::string(65, ']') + "}",
  };
  for (const std::string& t : bad) {
    SCOPED_TRACE(t);
    auto caps = UnmarshalCaps(t);
    ASSERT_FALSE(caps);
    EXPECT_TRUE(caps.error().Text().starts_with("json: ")) << caps.error().Text();
  }
  EXPECT_TRUE(UnmarshalCaps("null")) << "null leaves the zero value";
}

TEST(CapsJSON, NumbersInShortestForm) {
  struct Case {
    double v;
    std::string_view text;
  };
  // 1e20 and 1e21 stand on either side of the upper switch to an exponent, 0.000001 and 1e-7 on
  // either side of the lower one. Negative zero keeps its sign, and a negative exponent has no
  // padding zero: 1e-7, not 1e-07.
  const Case cases[] = {
      {210, "210"},
      {215.9, "215.9"},
      {279.4, "279.4"},
      {0, "0"},
      {-0.0, "-0"},
      {100000, "100000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto s = FormatJSONNumber(c.v);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.text);
  }
  EXPECT_FALSE(FormatJSONNumber(std::nan("")));
  EXPECT_FALSE(FormatJSONNumber(std::numeric_limits<double>::infinity()));

  // One number that cannot be written must fail the whole object, not leave a gap or a null in it.
  Caps c;
  c.Media = {{"x", std::numeric_limits<double>::infinity(), 1}};
  EXPECT_FALSE(MarshalCaps(c));
}

TEST(CapsJSON, StringsEscapedAsBefore) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(QuoteJSON(c.in), c.out);
  }
}

}  // namespace
}  // namespace tarnwick::model
