// Page production measured against a printer driver's own output for the
// same pages: Ghostscript's PWG raster device, as a print queue runs it.
#include "internal/convert/pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tarnwick::convert
