#include "cmd/tarnwick/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

TEST(LoggingTest, LevelFromEnvironmentText) {
  struct Case {
    const char* text;
    base::log::Level want;
  } cases[] = {{"debug", base::log::Level::kDebug}, {" Warning \t", base::log::Level::kWarn},
               {"WARN", base::log::Level::kWarn},   {"error", base::log::Level::kInfo},
               {"", base::log::Level::kInfo},       {"verbose", base::log::Level::kInfo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(logLevel(c.text), c.want);
  }
}

TEST(LoggingTest, SetupReadsTarnwickLog) {
  base::io::StringWriter w;
  setenv("TARNWICK_LOG", "warning", 1);
  setupLogging(w);
  base::log::Info("hidden");
  base::log::Warn("tarnwick: shown", {{"k", "v"}});
  unsetenv("TARNWICK_LOG");
  base::log::SetDefault(nullptr);
  EXPECT_EQ(w.str().find("hidden"), std::string::npos);
  EXPECT_NE(w.str().find(" level=WARN msg=\"tarnwick: shown\" k=v\n"), std::string::npos);
}

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw_svclog_" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string logs() const { return (dir_ / "logs").string(); }
  std::string file() const { return (dir_ / "logs" / "tarnwick.log").string(); }
  void fill(int64_t size) {
    fs::create_directories(logs());
    std::ofstream(file(), std::ios::binary) << std::string(static_cast<size_t>(size), 'x');
  }
  fs::path dir_;
};

TEST_F(ServiceLogTest, CreatesFolderAndAppends) {
  auto l = serviceLogIn(logs());
  ASSERT_TRUE(l.writer->Write("one\n"));
  l.close();
  auto l2 = serviceLogIn(logs());
  ASSERT_TRUE(l2.writer->Write("two\n"));
  l2.close();
  std::ifstream in(file());
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "one\ntwo\n");
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ServiceLogTest, EmptiedOnlyWhenOverTheLimit) {
  fill(kLogFileLimit);
  serviceLogIn(logs()).close();
  EXPECT_EQ(fs::file_size(file()), static_cast<uintmax_t>(kLogFileLimit));
  fill(kLogFileLimit + 1);
  auto l = serviceLogIn(logs());
  ASSERT_TRUE(l.writer->Write("fresh\n"));
  l.close();
  EXPECT_EQ(fs::file_size(file()), 6u);
}

TEST_F(ServiceLogTest, UnwritableFolderLogsNowhere) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  auto l = serviceLogIn(logs());
  EXPECT_TRUE(l.writer->Write("dropped\n"));
  l.close();
}

}  // namespace
}  // namespace tarnwick::cmd
