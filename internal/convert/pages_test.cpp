// Page production measured against a printer driver's own output for the
// same pages: Ghostscript's PWG raster device, as a print queue runs it.
#include "internal/convert/pages.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "internal/convert/test_data.h"

namespace tarnwick::convert {
namespace {

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("gs")) {
      if (testutil::InCI()) FAIL() << "gs is not installed; the conversion tests need it";
      GTEST_SKIP() << "gs missing";
    }
    auto r = render::Renderer::New(base::Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    renderer_ = std::move(*r);
    dir_ = testing::MakeTempDir();
  }
  void TearDown() override {
    if (renderer_) {
      EXPECT_TRUE(renderer_->Close());
    }
    if (!dir_.empty()) testing::RemoveTree(dir_);
  }

  std::shared_ptr<render::Renderer> renderer_;
  std::string dir_;
};

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Text drawn with grey edge pixels breaks the raster's runs into literal
// pixels and took over twice the bytes of a driver's raster of the same
// pages; drawn solid, as drivers draw it, it takes about the same.
TEST_F(PagesTest, TextPagesTakeNoMoreRasterBytesThanADriversOwn) {
  const std::string pdf = dir_ + "/text.pdf";
  ASSERT_TRUE(testing::PSToPDF(testing::TextPS(3), pdf));
  for (bool gray : {true, false}) {
    SCOPED_TRACE(gray ? "gray" : "rgb");
    source s;
    s.r = renderer_.get();
    s.path = pdf;
    s.format = model::kFormatPDF;
    s.dpi = 300;
    s.lower = {300};
    s.gray = gray;
    s.media = {"iso_a4_210x297mm", 210, 297};
    base::io::Discard sink;
    base::io::CountingWriter out(sink);
    auto st = convert(s, out, model::kFormatPWGRaster, false, false, false, false);
    ASSERT_TRUE(st) << st.error().Text();

    const std::string ref = dir_ + "/gs.pwg";
    ASSERT_EQ(testing::Run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pwgraster",
                            "-r300", "-sPAPERSIZE=a4", "-dFIXEDMEDIA",
                            gray ? "-dcupsColorSpace=18" : "-dcupsColorSpace=19",
                            "-dcupsBitsPerColor=8", "-sOutputFile=" + ref, pdf}),
              0);
    const int64_t theirs = fileSize(ref);
    ASSERT_GT(theirs, 0);
    EXPECT_LE(static_cast<double>(out.Count()), 1.1 * static_cast<double>(theirs))
        << "ours " << out.Count() << " bytes, Ghostscript's " << theirs;
  }
}

// A large page drawn in bands as it is written comes out byte for byte as
// the same page drawn whole, in every output format that takes drawn pages,
// mirrored backs included, and a colour page whose pixels are all grey
// still goes grey.
TEST_F(PagesTest, PagesDrawnInBandsAreWrittenAsThePagesDrawnWhole) {
  render::Options small;
  small.bandBytes = 200 << 10;
  auto banded = render::Renderer::New(base::Context::Background(), small);
  ASSERT_TRUE(banded) << banded.error().Text();
  const std::string text = dir_ + "/text.pdf", photo = dir_ + "/photo.pdf",
                    greyPhoto = dir_ + "/grey.pdf";
  ASSERT_TRUE(testing::PSToPDF(testing::TextPS(2), text));
  {
    std::ofstream(photo, std::ios::binary) << testing::PhotoPDF(2, 600, 450);
    // A picture in RGB whose every pixel is grey: drawn in colour, written grey.
    std::string hex;
    for (int i = 0; i < 16 * 16; ++i) hex += fmt::format("{0:02X}{0:02X}{0:02X}", i % 256);
    std::ofstream(greyPhoto, std::ios::binary) << testing::HandPDF(
        {{595.28, 841.89,
          "q 400 0 0 400 100 300 cm BI /W 16 /H 16 /CS /RGB /BPC 8 /F /AHx ID " + hex + "> EI Q"}});
  }
  struct Case {
    const char* name;
    std::string path;
    std::string_view format;
    bool gray, autoGray, duplex, flipY;
  } cases[] = {
      {"text to PWG raster, grey", text, model::kFormatPWGRaster, true, false, false, false},
      {"text to PWG raster, colour", text, model::kFormatPWGRaster, false, true, false, false},
      {"photos to PWG raster", photo, model::kFormatPWGRaster, false, true, false, false},
      {"photos to PWG raster, backs turned", photo, model::kFormatPWGRaster, false, true, true,
       true},
      {"grey picture to PWG raster", greyPhoto, model::kFormatPWGRaster, false, true, false,
       false},
      {"grey picture, backs turned", greyPhoto, model::kFormatPWGRaster, false, true, true, true},
      {"photos to URF", photo, model::kFormatURF, false, false, false, false},
      {"text to URF, backs turned", text, model::kFormatURF, true, false, true, true},
      {"photos to PDF", photo, model::kFormatPDF, false, false, false, false},
      {"photo to JPEG", greyPhoto, model::kFormatJPEG, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out[2];
    for (int k = 0; k < 2; ++k) {
      source s;
      s.r = k == 0 ? renderer_.get() : banded->get();
      s.path = c.path;
      s.format = model::kFormatPDF;
      s.dpi = 300;
      s.lower = {300};
      s.gray = c.gray;
      s.autoGray = c.autoGray;
      s.media = {"iso_a4_210x297mm", 210, 297};
      base::io::StringWriter w;
      auto st = convert(s, w, c.format, c.duplex, false, false, c.flipY);
      ASSERT_TRUE(st) << st.error().Text();
      out[k] = w.str();
    }
    EXPECT_GT(out[0].size(), 1000u);
    EXPECT_TRUE(out[0] == out[1]) << out[0].size() << " bytes drawn whole, " << out[1].size()
                                  << " in bands";
  }
  EXPECT_TRUE((*banded)->Close());
}

// The output of a conversion, with the engine killed once the first bytes
// of the page arrive: a band after that cannot be drawn.
class KillEngineOnWrite final : public base::io::Writer {
 public:
  explicit KillEngineOnWrite(render::Renderer& r) : r_(r) {}
  base::Status Write(std::string_view data) override {
    got.append(data);
    if (!killed_ && r_.EnginePid() > 0) {
      killed_ = true;
      ::kill(r_.EnginePid(), SIGKILL);
    }
    return base::Ok();
  }
  std::string got;

 private:
  render::Renderer& r_;
  bool killed_ = false;
};

// A page drawn in bands whose later band fails was written to its end in
// white rows before the conversion failed: on a streamed send the printer
// had a whole page, its lower part blank. The page now stops where the band
// failed.
TEST(PagesBandTest, AFailedBandSendsNoWholePage) {
  render::Options small;
  small.bandBytes = 200 << 10;
  auto r = render::Renderer::New(base::Context::Background(), small);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string dir = testing::MakeTempDir();
  const std::string photo = dir + "/photo.pdf", out = dir + "/out.pwg";
  testing::WriteFile(photo, testing::PhotoPDF(1, 600, 450));
  for (std::string_view format : {model::kFormatPWGRaster, model::kFormatPDF}) {
    SCOPED_TRACE(format);
    source s;
    s.r = r->get();
    s.path = photo;
    s.format = model::kFormatPDF;
    s.dpi = 300;
    s.lower = {300};
    s.autoGray = true;
    s.media = {"iso_a4_210x297mm", 210, 297};
    KillEngineOnWrite w(**r);
    auto st = convert(s, w, format, false, false, false, false);
    EXPECT_FALSE(st) << "the conversion went through with its engine killed";
    if (format == model::kFormatPWGRaster) {
      testing::WriteFile(out, w.got);
      std::vector<testutil::CupsPage> pages;
      EXPECT_FALSE(testutil::ReadCupsRaster(out, pages)) << "the page is whole";
      EXPECT_TRUE(pages.empty());
    } else {
      EXPECT_EQ(w.got.find("/Type /Page "), std::string::npos) << "the page was written";
    }
  }
  EXPECT_TRUE((*r)->Close());
  testing::RemoveTree(dir);
}

}  // namespace
}  // namespace tarnwick::convert
