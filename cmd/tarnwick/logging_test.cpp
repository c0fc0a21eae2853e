/*
 * Tests how the log threshold is read from text, how setupLogging puts it to use, and how the
 * service log behaves on disk. The service log tests open a log with serviceLogIn, write through
 * its writer, directly or by way of a text logger, and close it before they read the file back. A
 * StringWriter stands in for standard error where a test checks which lines go there. The
 * full-disk test brings its own small file system instead of the fixture's temporary folder.
 */
#include "cmd/tarnwick/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "internal/testutil/small_disk.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

TEST(LoggingTest, LevelFromEnvironmentText) {
  struct Case {
    const char* text;
    // Case and surrounding blanks do not matter, and "warning" means the same as "warn". "error"
    // is not taken as a threshold: like empty or unknown text it gives kInfo.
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
  // Must be set before setupLogging, which takes the threshold from it.
  setenv("TARNWICK_LOG", "warning", 1);
  setupLogging(w);
  base::log::Info("hidden");
  base::log::Warn("tarnwick: shown", {{"k", "v"}});
  unsetenv("TARNWICK_LOG");
  // The default logger writes into w, a local of this test, so it is replaced before w goes away.
  base::log::SetDefault(nullptr);
  EXPECT_EQ(w.str().find("hidden"), std::string::npos);
  EXPECT_NE(w.str().find(" level=WARN msg=\"tarnwick: shown\" k=v\n"), std::string::npos);
}

// The process id in the folder name keeps test processes that run at the same time apart. SetUp
// removes what an earlier run may have left but does not create the folder, so the tests see
// serviceLogIn make it.
class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw_svclog_" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string logs() const { return (dir_ / "logs").string(); }
  std::string file() const { return (dir_ / "logs" / "tarnwick.log").string(); }
  // Replaces the file rather than adding to it, since ofstream truncates by default; a second call
  // therefore leaves exactly size bytes.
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
  // Mode 0640: the whole set is compared, so a permission for others fails the test too.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ServiceLogTest, EmptiedOnlyWhenOverTheLimit) {
  fill(kLogFileLimit);
  serviceLogIn(logs()).close();
  EXPECT_EQ(fs::file_size(file()), static_cast<uintmax_t>(kLogFileLimit));
  // One byte over the limit is enough for the next opening to empty the file; exactly at the limit
  // it was kept.
  fill(kLogFileLimit + 1);
  auto l = serviceLogIn(logs());
  ASSERT_TRUE(l.writer->Write("fresh\n"));
  l.close();
  // "fresh\n" is 6 bytes, so nothing of the old content is left.
  EXPECT_EQ(fs::file_size(file()), 6u);
}

// Under the service manager standard error is the journal: warnings and
// errors go there as well as to the file, the other lines to the file only,
// each once.
TEST_F(ServiceLogTest, WarningsAndErrorsReachTheJournalToo) {
  base::io::StringWriter journal;
  auto l = serviceLogIn(logs(), journal);
  auto logger = base::log::NewTextLogger(*l.writer, base::log::Level::kDebug);
  // The attribute puts the text level=WARN into an info line: the journal's share must be chosen
  // by the line's own level, not by a search of the whole line.
  logger->Log(base::log::Level::kInfo, "tarnwick: serving", {{"level", "WARN"}});
  logger->Log(base::log::Level::kDebug, "queue: poll", {});
  logger->Log(base::log::Level::kWarn, "update: check failed", {});
  logger->Log(base::log::Level::kError, "tarnwick: serve failed",
              {{"err", "admin listener: listen tcp :8631: address already in use"}});
  l.close();
  std::string file = testutil::ReadFile(this->file());
  for (const char* msg :
       {"tarnwick: serving", "queue: poll", "update: check failed", "tarnwick: serve failed"})
    EXPECT_NE(file.find(msg), std::string::npos) << msg;
  const std::string& j = journal.str();
  // One warning and one error make two lines; a repeated line or a copied info line would make
  // three.
  EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 2) << j;
  EXPECT_NE(j.find("level=WARN msg=\"update: check failed\""), std::string::npos) << j;
  EXPECT_NE(j.find("level=ERROR msg=\"tarnwick: serve failed\" err=\"admin listener: listen "
                   "tcp :8631: address already in use\""),
            std::string::npos)
      << j;
}

// A log folder that cannot be made sends every line to standard error,
// the first saying why.
TEST_F(ServiceLogTest, UnwritableFolderLogsToStandardErrorAndSaysWhy) {
  fs::create_directories(dir_);
  // A plain file in the folder's place makes creation fail even for root, whom permission bits
  // would not stop.
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  base::io::StringWriter fallback;
  auto l = serviceLogIn(logs(), fallback);
  EXPECT_TRUE(l.writer->Write("kept\n"));
  l.close();
  const std::string want =
      " level=ERROR msg=\"tarnwick: cannot write the log file; its lines go to standard error\" "
      "file=" +
      file() + " err=";
  EXPECT_NE(fallback.str().find(want), std::string::npos) << fallback.str();
  // The newline before "kept" shows that the reason came first, on a line of its own.
  EXPECT_TRUE(fallback.str().ends_with("\nkept\n")) << fallback.str();
}

// On a full disk a line is cut short and goes whole to standard error,
// the first such line after its reason; the next one, once there is room,
// still starts on a line of its own in the file and the log reads on.
TEST(ServiceLogFullDiskTest, ALineCutShortIsEndedBeforeTheNext) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testutil::TempDir dir;
  testutil::SmallDisk disk(dir.Join("disk"), "1m");
  ASSERT_TRUE(disk.ok());
  base::io::StringWriter fallback;
  auto l = serviceLogIn(disk.path(), fallback);
  auto logger = base::log::NewTextLogger(*l.writer, base::log::Level::kInfo);
  logger->Log(base::log::Level::kInfo, "before", {});
  // About two pages of room: the long line is cut inside its value.
  std::string pad = disk.path() + "/pad";
  // The pad takes its 4096 bytes before Fill uses up the rest, and removing it gives them back.
  // Without it the long line might not get even its beginning into the file.
  std::ofstream(pad, std::ios::binary) << std::string(4096, 'p');
  disk.Fill();
  fs::remove(pad);
  logger->Log(base::log::Level::kError, "queue: read document", {{"err", std::string(20000, 'e')}});
  disk.Free();
  logger->Log(base::log::Level::kInfo, "after", {});
  l.close();

  std::ifstream in(disk.path() + "/tarnwick.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // "before", the cut line and "after"; were the cut line not ended first, "after" would run on
  // from it and leave two.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=before"), std::string::npos) << lines[0];
  // The value alone is 20000 bytes, so a shorter line must have been cut.
  EXPECT_TRUE(lines[1].find("msg=\"queue: read document\" err=eee") != std::string::npos &&
              lines[1].size() < 20000)
      << lines[1].substr(0, 100) << " ... (" << lines[1].size() << " bytes)";
  EXPECT_TRUE(lines[2].starts_with("time=")) << lines[2].substr(0, 200);

  std::istringstream told(fallback.str());
  std::vector<std::string> errLines;
  for (std::string line; std::getline(told, line);) errLines.push_back(line);
  // The reason and the failed line only: "before" and "after" went to the file and are not
  // repeated here.
  ASSERT_EQ(errLines.size(), 2u) << fallback.str().substr(0, 400);
  EXPECT_NE(errLines[0].find("msg=\"tarnwick: cannot write the log file; its lines go to standard "
                             "error\" file=" +
                             disk.path() + "/tarnwick.log err=\"write "),
            std::string::npos)
      << errLines[0];
  EXPECT_NE(errLines[0].find("no space left on device"), std::string::npos) << errLines[0];
  EXPECT_NE(errLines[1].find("msg=\"queue: read document\" err=" + std::string(20000, 'e')),
            std::string::npos)
      << "the whole line: " << errLines[1].substr(0, 100);
  EXPECT_NE(lines[2].find("msg=after"), std::string::npos) << lines[2].substr(0, 200);
}

}  // namespace
}  // namespace tarnwick::cmd
