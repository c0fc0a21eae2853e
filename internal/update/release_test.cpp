/*
 * Pins down version parsing and ordering, the refusals of Evaluate, and the reading and writing of
 * manifests. The refusal tests start from one good manifest and spoil it in a single respect, so
 * the expected message can be traced to that edit. Messages of version and evaluation errors are
 * compared in full, which makes their wording part of what is tested; manifest parse errors are
 * compared by prefix.
 */
#include "internal/update/release.h"

#include <gtest/gtest.h>

#include "internal/update/test_release.h"

namespace tarnwick::update {
namespace {

TEST(VersionTest, ParsesAndRefuses) {
  struct Case {
    std::string in;
    std::string err;  // empty: parses back to in
  } cases[] = {
      {"1.2.3", ""},
      {"0.0.0", ""},
      {"99999.0.1", ""},
      {"1.2", "update: version \"1.2\" is not X.Y.Z"},
      {"1.2.3.4", "update: version \"1.2.3.4\" is not X.Y.Z"},
      {"01.2.3", "update: version \"01.2.3\" is not numeric X.Y.Z"},
      {"1..3", "update: version \"1..3\" is not numeric X.Y.Z"},
      {"123456.0.0", "update: version \"123456.0.0\" is not numeric X.Y.Z"},
      {"1.2.3 ", "update: version \"1.2.3 \" is not numeric X.Y.Z"},
      {"+1.2.3", "update: version \"+1.2.3\" is not numeric X.Y.Z"},
      {"v1.2.3", "update: version \"v1.2.3\" is not numeric X.Y.Z"},
      {"1.2.\n", "update: version \"1.2.\\n\" is not numeric X.Y.Z"},
  };
  // Good inputs must print back exactly as given, which holds because leading zeros are refused;
  // bad ones must give the whole message, with the input quoted and its newline escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseVersion(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(v->String(), c.in);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
}

TEST(VersionTest, Orders) {
  // Dereferences the result without a check, so it must be given valid versions only.
  auto v = [](const char* s) { return *ParseVersion(s); };
  // Parts compare as numbers: as text, "10" would sort before "9" and turn this result round.
  EXPECT_EQ(v("1.10.0").Compare(v("1.9.9")), 1);
  // The largest minor and patch values still cannot outweigh a higher major.
  EXPECT_EQ(v("2.0.0").Compare(v("1.99999.99999")), 1);
  EXPECT_EQ(v("1.2.3").Compare(v("1.2.4")), -1);
  EXPECT_EQ(v("1.2.3").Compare(v("1.2.3")), 0);
}

// A manifest that Evaluate accepts for 2.2.0 on stable and linux-amd64; the tests below change it
// to reach one refusal or extra at a time.
Manifest good() {
  return testing::MakeManifest("2.3.0", "stable", "linux-amd64", "https://dl.test/t", "binary");
}

TEST(EvaluateTest, RefusalsInOrder) {
  // A sentinel is given only for refusals that callers can tell apart with base::Is; for the
  // others the text alone is compared.
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    std::string current = "2.2.0";
    std::string channel = "stable";
    std::string err;
    const base::Error* sentinel = nullptr;
  } cases[] = {
      {"equal", [](Manifest& m) { m.Version = "2.2.0"; }, "2.2.0", "stable",
       "update: the release is not newer than this version (2.2.0, running 2.2.0)", &ErrNotNewer},
      {"older", [](Manifest& m) { m.Version = "2.1.9"; }, "2.2.0", "stable",
       "update: the release is not newer than this version (2.1.9, running 2.2.0)", &ErrNotNewer},
      {"min version",
       [](Manifest& m) {
         // The release must be newer than 2.2.0 or the check before this one would refuse it; the
         // minimum of 2.3.0 then lies above the running version.
         m.Version = "2.4.0";
         m.MinVersion = "2.3.0";
       },
       "2.2.0", "stable",
       "update: this version is older than the release's min_version; update to an intermediate "
       "release first (2.4.0 needs 2.3.0, running 2.2.0)",
       &ErrMinVersion},
      {"other channel, newer",
       [](Manifest& m) {
         // At 9.0.0 the release is newer than the running version, so the channel is the only
         // ground for refusal.
         m.Channel = "beta";
         m.Version = "9.0.0";
       },
       "2.2.0", "stable", "update: manifest is for channel \"beta\", not \"stable\""},
      {"channel with capital", [](Manifest& m) { m.Channel = "Stable"; }, "2.2.0", "Stable",
       "update: manifest is for channel \"Stable\", not \"Stable\""},
      {"missing platform", [](Manifest& m) { m.Artefacts.clear(); }, "2.2.0", "stable",
       "update: the release has no binary for this platform (linux-amd64)", &ErrNoArtefact},
      {"size zero", [](Manifest& m) { m.Artefacts["linux-amd64"].Size = 0; }, "2.2.0", "stable",
       "update: artefact size 0 out of range"},
      {"size too big", [](Manifest& m) { m.Artefacts["linux-amd64"].Size = 209715201; }, "2.2.0",
       "stable", "update: artefact size 209715201 out of range"},
      {"upper-case hash",
       [](Manifest& m) { m.Artefacts["linux-amd64"].SHA256 = std::string(64, 'A'); }, "2.2.0",
       "stable", "update: artefact sha256 is not 64 lower-case hex digits"},
      {"not hex", [](Manifest& m) { m.Artefacts["linux-amd64"].SHA256 = std::string(64, 'g'); },
       "2.2.0", "stable", "update: artefact sha256 is not hex"},
      {"plain http artefact",
       [](Manifest& m) { m.Artefacts["linux-amd64"].URL = "http://dl.test/t"; }, "2.2.0", "stable",
       "update: artefact url: \"http://dl.test/t\" is not an https URL"},
      {"no host", [](Manifest& m) { m.Artefacts["linux-amd64"].URL = "https:///t"; }, "2.2.0",
       "stable", "update: artefact url: \"https:///t\" is not an https URL"},
      {"user info", [](Manifest& m) { m.Artefacts["linux-amd64"].URL = "https://u:p@dl.test/t"; },
       "2.2.0", "stable", "update: artefact url: \"https://u:p@dl.test/t\" is not an https URL"},
      {"bad current", [](Manifest&) {}, "2.2", "stable",
       "update: current version: update: version \"2.2\" is not X.Y.Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good();
    c.edit(m);
    auto o = Evaluate(c.current, "linux-amd64", c.channel, m);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), c.err);
    if (c.sentinel != nullptr) {
      // The error carries added version or platform details, so this shows that the sentinel can
      // still be found through the wrapping.
      EXPECT_TRUE(base::Is(o.error(), *c.sentinel));
    }
  }
}

TEST(EvaluateTest, OffersWithLenientExtras) {
  Manifest m = good();
  m.Major = true;
  m.Security = true;
  // Exactly the largest size accepted; the refusal case above uses one byte more, 209715201.
  m.Artefacts["linux-amd64"].Size = 209715200;
  auto o = Evaluate("2.2.0", "linux-amd64", "stable", m);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Version.String(), "2.3.0");
  EXPECT_EQ(o->From.String(), "2.2.0");
  EXPECT_TRUE(o->Major && o->Security);
  EXPECT_EQ(o->NotesURL, "https://example.test/notes/2.3.0");
  EXPECT_FALSE(base::IsZero(o->Released));

  // Neither a plain http notes link nor an unreadable date stops the offer; both fields just come
  // back empty.
  m.NotesURL = "http://example.test/notes";
  m.Released = "yesterday";
  o = Evaluate("2.2.0", "linux-amd64", "stable", m);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->NotesURL, "");
  EXPECT_TRUE(base::IsZero(o->Released));

  // The running version equals the minimum, which is enough.
  m.MinVersion = "2.2.0";
  EXPECT_TRUE(Evaluate("2.2.0", "linux-amd64", "stable", m));
}

TEST(ManifestTest, ReadsLeniently) {
  // The unknown key "extra" is skipped and the two-character digest passes, because parsing does
  // not judge artefact values. The newline after the object is allowed as white space.
  std::string body = R"({"version":"2.3.0","channel":"beta","extra":{"x":1},
    "artefacts":{"linux-amd64":{"url":"https://a.test/x","sha256":"ab","size":5}}})"
                     "\n";
  auto m = parseManifest(body);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "2.3.0");
  EXPECT_EQ(m->Channel, "beta");
  EXPECT_EQ(m->Artefacts.at("linux-amd64").Size, 5);
  EXPECT_EQ(m->Released, "");

  // The deeply nested case has matching brackets, 100 of each, so it is refused for its depth and
  // not for broken syntax.
  struct Case {
    std::string body, prefix;
  } bad[] = {
      {R"({"version":"2.3.0"} {})", "update: manifest: trailing data"},
      {R"({"version":"2.3.0"}x)", "update: manifest: trailing data"},
      {R"({"version":2})", "update: manifest: json: cannot unmarshal number"},
      {R"({"major":"yes"})", "update: manifest: json: cannot unmarshal string"},
      {R"({"artefacts":{"a":{"size":"5"}}})", "update: manifest: json: cannot unmarshal string"},
      {R"({"version":)", "update: manifest: "},
      {R"({"version":"2.3.0","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       "update: manifest: json: nested too deeply"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    auto r = parseManifest(c.body);
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest names the field and type or carries the JSON
    // library's own text.
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text();
  }
}

TEST(ManifestTest, FormatReadsBack) {
  Manifest m = good();
  m.Security = true;
  std::string text = FormatManifest(m);
  // The minimum version is empty and major is false in this manifest, so neither key may appear,
  // while the true security flag must survive the round trip.
  EXPECT_EQ(text.find("min_version"), std::string::npos);
  EXPECT_EQ(text.find("\"major\""), std::string::npos);
  auto back = parseManifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, "2.3.0");
  EXPECT_TRUE(back->Security);
  EXPECT_EQ(back->Artefacts.at("linux-amd64").SHA256, m.Artefacts.at("linux-amd64").SHA256);
}

}  // namespace
}  // namespace tarnwick::update
