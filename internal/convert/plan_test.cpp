/*
 * Checks the planning functions, mostly through tables that pair an input with the expected
 * result. Tests that need files use a fixture whose temporary directory is made before each test
 * and removed after it; the createOut and firstHeader tests borrow that fixture too. Failures are
 * checked by error kind, and by exact text where the wording is part of what is pinned. The
 * resolution test runs against the renderer's real size check, so it also depends on that pixel
 * limit.
 */
#include "internal/convert/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "internal/base/text.h"
#include "internal/convert/convert.h"
#include "internal/convert/test_data.h"

namespace tarnwick::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// For PDF, URF and JPEG a head of exactly the magic's length must match and one a byte shorter
// must not, which pins the length checks. The URF strings are built with a length because a plain
// literal would end at its first zero byte.
TEST(SniffTest, FirstBytes) {
  struct Case {
    std::string head;
    std::string_view want;
  };
  const Case cases[] = {
      {"%PDF-1.7\n", model::kFormatPDF},
      {"%PDF", model::kFormatPDF},
      {"%PD", ""},
      {std::string("UNIRAST\0\0\0\0\1", 12), model::kFormatURF},
      {std::string("UNIRAST\0", 8), model::kFormatURF},
      {"UNIRAST", ""},  // the zero byte is part of the magic
      {"UNIRASTX", ""},
      {"RaS2", model::kFormatPWGRaster},
      {"RaS2PwgRaster", model::kFormatPWGRaster},
      {"RaS3", ""},
      {"\xFF\xD8\xFF\xE0", model::kFormatJPEG},
      {"\xFF\xD8\xFF", model::kFormatJPEG},
      {"\xFF\xD8", ""},
      {"^XA^FO50,50^FDlabel^FS^XZ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.head));
    EXPECT_EQ(Sniff(c.head), c.want);
  }
}

// Gives each test its own directory, so files such as 1.in can be reused by name without clashing.
class InputFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { testing::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(InputFormatTest, HintOrFirstBytes) {
  // The missing file is never created: a case that succeeds with this path proves that the hint
  // alone decided.
  const std::string pwg = dir_ + "/1.in", text = dir_ + "/2.in", missing = dir_ + "/none.in";
  // The padding makes the file longer than the 16 bytes inputFormat reads, so the format has to
  // come from the start alone.
  testing::WriteFile(pwg, std::string("RaS2") + std::string(100, '\0'));
  testing::WriteFile(text, "hello, printer\n");
  struct Case {
    std::string path;
    std::string hint;
    std::string want;  // empty: an error
  };
  // The text file with a PWG hint shows that a known hint wins even over contents that do not
  // match it. The octet-stream hint names no convertible format, so there the first bytes decide.
  const Case cases[] = {
      // A known hint is taken without opening the file.
      {missing, "Application/PDF; version=1.7", "application/pdf"},
      {missing, " image/JPEG ", "image/jpeg"},
      {missing, "image/urf", "image/urf"},
      {text, "image/pwg-raster", "image/pwg-raster"},
      {pwg, "application/octet-stream", "image/pwg-raster"},
      {pwg, "", "image/pwg-raster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    auto got = inputFormat(c.path, c.hint);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }

  auto bad = inputFormat(text, "Application/Octet-Stream; x=1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrUnsupportedFormat));
  // The message quotes the hint as it was compared, in lower case and without its parameter, not
  // as the caller wrote it.
  EXPECT_EQ(bad.error().Text(),
            "convert: unsupported document format: \"application/octet-stream\"");

  // An unknown hint forces the file open, so the caller sees the open error and not an unsupported
  // format.
  auto gone = inputFormat(missing, "text/plain");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist)) << gone.error().Text();
}

TEST(PageRangesTest, Parse) {
  struct Case {
    std::string text;
    std::vector<span> want;
  };
  const Case good[] = {
      {"1-3, 5", {{1, 3}, {5, 5}}},
      {"2-3,5", {{2, 3}, {5, 5}}},
      {" 7 ", {{7, 7}}},
      {"4-4", {{4, 4}}},
      {"1-99999999", {{1, 99999999}}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto got = parsePageRanges(c.text);
    ASSERT_TRUE(got) << got.error().Text();
    // A parsed list must hold a value even when it is short; an empty optional would mean every
    // page.
    ASSERT_TRUE(got->has_value());
    EXPECT_THAT(**got, ElementsAreArray(c.want));
  }
  for (std::string blank : {"", " ", "\t"}) {
    auto got = parsePageRanges(blank);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value()) << "blank selects every page";
  }
  // These cover a zero page, a reversed range, inner spaces, empty items, a missing bound, signs
  // and a second dash. The last has twenty digits and overflows int64_t, which must be an error
  // rather than a wrapped number.
  for (std::string bad : {"0", "3-1", "1 - 3", "1 -3", "a", "1,,2", "1,", "-2", "2-", "+1", "1-2-3",
                          "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto got = parsePageRanges(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrBadPageRanges));
    EXPECT_EQ(got.error().Text(), "convert: malformed page-ranges: " + base::Quote(bad));
  }
}

TEST(PageRangesTest, WantAndSelected) {
  auto sel = parsePageRanges("1-3, 5");
  ASSERT_TRUE(sel);
  std::vector<int> wanted;
  for (int i = 1; i <= 7; ++i)
    if (want(*sel, i)) wanted.push_back(i);
  EXPECT_THAT(wanted, ElementsAre(1, 2, 3, 5));
  // With 4 pages, page 5 does not exist and 1 to 3 remain; with 2 pages the first span is cut to 1
  // and 2.
  EXPECT_EQ(selected(*sel, 4), 3);
  EXPECT_EQ(selected(*sel, 2), 2);
  EXPECT_EQ(selected(Selector(), 4), 4);
  // A well-formed range past the end is not a parse error; it just selects nothing.
  auto beyond = parsePageRanges("9");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(selected(*beyond, 2), 0);
}

TEST(ResolutionTest, PickAndLower) {
  struct Case {
    std::vector<int64_t> res;
    int pick;
    std::vector<int> lower;
  };
  // The list 1200, 300, 600 shows that 300 wins wherever it stands, and 150, 200 that the largest
  // is taken when nothing reaches 300. The repeated 600 shows that lowerDPIs sorts without
  // removing duplicates.
  const Case cases[] = {
      {{}, 300, {}},
      {{600, 1200}, 600, {1200, 600}},
      {{150, 200}, 200, {200, 150}},
      {{1200, 300, 600}, 300, {1200, 600, 300}},
      {{360, 720, 600}, 360, {720, 600, 360}},
      {{600, 600, 150}, 600, {600, 600, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.res));
    EXPECT_EQ(pickDPI(c.res), c.pick);
    EXPECT_THAT(lowerDPIs(c.res), ElementsAreArray(c.lower));
  }
}

TEST(ResolutionTest, FitDPILowersTooLargeSheets) {
  // A US-letter sheet at 1200 dpi is 10200 x 13200 px, above 40,000,000.
  render::Fit letter;
  // These are 8.5 x 11 inches. At 600 dpi that makes 5100 x 6600, or 33,660,000 px, which is under
  // the limit.
  letter.WidthMM = 215.9;
  letter.HeightMM = 279.4;
  // The lambda changes letter by reference, so each call measures the same sheet at the resolution
  // being tried.
  auto check = [&](int d) {
    letter.DPI = d;
    return static_cast<bool>(letter.Check());
  };
  auto d = fitDPI(1200, {1200, 600, 300}, check);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, 600);
  // Here the planned value passes at once, so the list is not consulted.
  d = fitDPI(600, {1200, 600, 300}, check);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 600);

  // Only values below the planned one are tried.
  auto none = fitDPI(1200, {2400, 1200}, check);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrPageTooLarge));
  EXPECT_EQ(none.error().Text(),
            "render: page exceeds the 40 Mpx limit at every supported resolution");
}

TEST(BackFlipsTest, Table) {
  struct Case {
    std::string back;
    bool tumble;
    bool x, y;
  };
  // The last rows pin the fallback: an empty or unknown value mirrors nothing even with tumble,
  // and "Flipped" with a capital counts as unknown.
  const Case cases[] = {
      {"flipped", false, false, true},
      {"flipped", true, true, false},
      {"rotated", false, true, true},
      {"rotated", true, false, false},
      {"manual-tumble", false, false, false},
      {"manual-tumble", true, true, true},
      {"normal", false, false, false},
      {"normal", true, false, false},
      {"", true, false, false},
      {"Flipped", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back + (c.tumble ? " tumble" : " long edge"));
    Flips f = backFlips(c.back, c.tumble);
    EXPECT_EQ(f.x, c.x);
    EXPECT_EQ(f.y, c.y);
  }
}

TEST(PickMediaTest, OptionDefaultOrA4) {
  model::Caps caps;
  caps.Media = {{"iso_a5_148x210mm", 148, 210},
                {"na_letter_8.5x11in", 0, 279.4},
                {"iso_a3_297x420mm", 297, 420}};
  caps.DefaultMedia = "iso_a5_148x210mm";
  EXPECT_EQ(pickMedia(caps, "iso_a3_297x420mm").Name, "iso_a3_297x420mm");
  // Letter is listed but without a size; the default is used instead.
  EXPECT_EQ(pickMedia(caps, "na_letter_8.5x11in").Name, "iso_a5_148x210mm");
  EXPECT_EQ(pickMedia(caps, "").Name, "iso_a5_148x210mm");
  // Now the requested sheet has no size and the default is not listed, so both names fail and A4
  // is left.
  caps.DefaultMedia = "na_legal_8.5x14in";
  model::Media a4 = pickMedia(caps, "na_letter_8.5x11in");
  EXPECT_EQ(a4, (model::Media{"iso_a4_210x297mm", 210, 297}));
}

TEST_F(InputFormatTest, CreateOutNamesAndModes) {
  const std::string in = dir_ + "/17.in";
  testing::WriteFile(in, "x");
  struct Case {
    std::string_view format;
    std::string ext;
  };
  const Case cases[] = {{model::kFormatPWGRaster, ".pwg"},
                        {model::kFormatURF, ".urf"},
                        {model::kFormatJPEG, ".jpg"},
                        {model::kFormatPDF, ".pdf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto got = createOut(in, c.format);
    ASSERT_TRUE(got) << got.error().Text();
    const std::string& name = got->second;
    ASSERT_TRUE(name.starts_with(in + ".")) << name;
    // The extension starts with a dot, and the backslashes just before it in the pattern make that
    // dot literal.
    EXPECT_TRUE(
        std::regex_match(name.substr(in.size() + 1), std::regex("[0-9a-f]{12}\\.out\\" + c.ext)))
        << name;
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    // The mask drops the file type bits, so just the permissions are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(got->first.Write("data"));
  }
  // Two outputs of one input never share a name.
  auto a = createOut(in, model::kFormatPDF), b = createOut(in, model::kFormatPDF);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->second, b->second);

  // A missing directory is not a name clash, so createOut returns this error from its first try.
  auto noDir = createOut(dir_ + "/gone/3.in", model::kFormatPDF);
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(base::Is(noDir.error(), base::ErrNotExist));
}

TEST_F(InputFormatTest, FirstHeaderOfEmptyStream) {
  const std::string path = dir_ + "/1.in";
  // The file holds the four magic bytes and no page header after them. Sniff would accept it as
  // PWG raster, but reading a header must fail.
  testing::WriteFile(path, "RaS2");
  auto h = firstHeader(path);
  ASSERT_FALSE(h);
  EXPECT_TRUE(base::Is(h.error(), raster::ErrNotRaster));
}

}  // namespace
}  // namespace tarnwick::convert
