/*
 * Runs BenchRender in-process on PDFs written to a temporary directory made for each test, and
 * checks the exit code and both output streams. Run leaves the streams in the fixture's members
 * for the test to read. Timings vary, so successful output is matched by pattern, while usage and
 * failure texts are compared exactly.
 */
#include "cmd/tarnwick/bench_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/render/test_pdf.h"

namespace tarnwick::cmd {

namespace testing = render::testing;
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

class BenchRenderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { testing::RemoveTree(dir_); }

  int Run(const std::vector<std::string>& args) {
    // Fresh writers drop the text of an earlier Run, so the exact comparisons see only the latest
    // one.
    out_ = base::io::StringWriter();
    err_ = base::io::StringWriter();
    return BenchRender(args, out_, err_);
  }

  std::string dir_;
  base::io::StringWriter out_;
  base::io::StringWriter err_;
};

TEST_F(BenchRenderTest, Usage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.pdf", "b.pdf"}}) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err_.str(), "usage: tarnwick bench-render <file.pdf>\n");
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(BenchRenderTest, TimesEveryPage) {
  std::string path = testing::WriteFile(
      dir_, "three.pdf",
      testing::MakePDF(
          {{595, 842, 0, "0 g 0 0 100 100 re f"}, {842, 595, 0, ""}, {200, 100, 0, ""}}));
  ASSERT_EQ(Run({path}), 0) << err_.str();
  EXPECT_THAT(out_.str(), MatchesRegex("3 pages, [0-9]+ ms/page\n"));
  EXPECT_THAT(err_.str(), MatchesRegex("renderer startup: [0-9]+ ms\n"));
}

TEST_F(BenchRenderTest, Failures) {
  std::string bad = testing::WriteFile(dir_, "bad.pdf", "not a pdf");
  EXPECT_EQ(Run({bad}), 1);
  // No start-up time precedes the error, because it is written only after rendering has succeeded.
  EXPECT_EQ(err_.str(), "tarnwick: render: render: open " + bad +
                            ": corrupt or password-protected PDF: 3: incorrect format\n");
  EXPECT_EQ(out_.str(), "");

  // Zero pages must end in exit code 1, before the time is divided by the count.
  std::string empty = testing::WriteFile(dir_, "empty.pdf", testing::MakePDF({}));
  EXPECT_EQ(Run({empty}), 1);
  EXPECT_EQ(err_.str(), "tarnwick: render: no pages\n");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace tarnwick::cmd
