/*
 * These tests check which files in the update folder may be deleted, which release a written
 * request names, and which paths count as finisher copies. Each folder test builds its own
 * temporary directory, fills it with small files, and compares both the set of names returned and
 * the names left on disk, so a file that is removed but not reported would fail too. The finisher
 * copy paths are tested as text alone.
 */
#include "internal/update/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"
#include "internal/update/handoff.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Shifts the modification time back from its current value, so a file written a moment ago looks
// old to the age limit without the test having to wait.
void age(const std::string& path, std::chrono::seconds by) {
  auto t = fs::last_write_time(path);
  fs::last_write_time(path, t - by);
}

TEST(LeftoversTest, RemovesReleasesPartsAndCopiesOnly) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  for (const char* n :
       {"tarnwick-2.3.0", "tarnwick-2.4.0", ".download-0a1b2c3d", "updater-0123456789ab",
        "updater-running", "request.json", "result.json", "state.json", "lock", "recovery.json",
        "state.json.bad-20261216T120000", "tarnwick.db", "notes"})
    ASSERT_TRUE(base::io::WriteFile(d + "/" + n, "x"));
  fs::create_directories(d + "/cli");
  // The link's name matches a release but its target lies outside the folder; the later check that
  // the target still exists shows that only the link itself is removed.
  fs::create_symlink("/etc/passwd", d + "/tarnwick-link");
  // A finisher copy that runs holds its file.
  int held = HoldOwnCopy(d + "/updater-running");
  ASSERT_GE(held, 0);

  // Two different things protect files here: tarnwick-2.4.0 is in the keep set, while
  // updater-running stays because its descriptor is still open.
  auto gone = RemoveLeftovers(d, {"tarnwick-2.4.0"});
  ::close(held);
  EXPECT_EQ(gone, (std::set<std::string>{"tarnwick-2.3.0", ".download-0a1b2c3d",
                                         "updater-0123456789ab", "tarnwick-link"}));
  EXPECT_EQ(names(d), (std::set<std::string>{"tarnwick-2.4.0", "updater-running", "request.json",
                                             "result.json", "state.json", "lock", "recovery.json",
                                             "state.json.bad-20261216T120000", "tarnwick.db",
                                             "notes", "cli"}));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // Released, the copy goes too.
  EXPECT_EQ(RemoveLeftovers(d, {}), (std::set<std::string>{"tarnwick-2.4.0", "updater-running"}));
}

TEST(LeftoversTest, AnAgeLimitSparesWhatIsStillBeingWritten) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  for (const char* n : {"tarnwick-2.3.0", ".download-old", ".download-new", "tarnwick-2.4.0"})
    ASSERT_TRUE(base::io::WriteFile(d + "/" + n, "x"));
  age(d + "/tarnwick-2.3.0", std::chrono::minutes(20));
  age(d + "/.download-old", std::chrono::minutes(16));
  age(d + "/tarnwick-2.4.0", std::chrono::minutes(14));
  // With a limit of 15 minutes the files aged 20 and 16 minutes go, while the one aged 14 minutes
  // and the fresh download stay, although the keep set is empty.
  auto gone = RemoveLeftovers(d, {}, std::chrono::minutes(15), base::Now());
  EXPECT_EQ(gone, (std::set<std::string>{"tarnwick-2.3.0", ".download-old"}));
  EXPECT_EQ(names(d), (std::set<std::string>{".download-new", "tarnwick-2.4.0"}));
  // A folder that is not there is no error.
  EXPECT_TRUE(RemoveLeftovers(d + "/none", {}).empty());
}

TEST(LeftoversTest, TheRequestedReleaseIsAPlainDownloadName) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  EXPECT_EQ(RequestedRelease(d), "");
  struct Case {
    std::string file, want;
  } cases[] = {{"tarnwick-2.3.0", "tarnwick-2.3.0"},
               {"tarnwick-2.3.0.exe", "tarnwick-2.3.0.exe"},
               {"../tarnwick-2.3.0", ""},
               {"tarnwick-2.3.0/..", ""},
               {"result.json", ""},
               {"lock", ""},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Request r;
    r.File = c.file;
    ASSERT_TRUE(WriteRequest(d, r));
    // Without an ID the request on disk is enough; with one it must match, so "another id" gives
    // an empty name even for a valid file.
    EXPECT_EQ(RequestedRelease(d), c.want);
    EXPECT_EQ(RequestedRelease(d, r.ID), c.want);
    EXPECT_EQ(RequestedRelease(d, "another id"), "");
  }
  ASSERT_TRUE(base::io::WriteFile(d + "/request.json", "{not json"));
  EXPECT_EQ(RequestedRelease(d), "");
}

TEST(LeftoversTest, HandoffCopies) {
  EXPECT_TRUE(
      HandoffCopy("/var/lib/tarnwick/update/updater-0123456789ab", "/var/lib/tarnwick/update"));
  // Doubled and trailing slashes in the folder do not change the answer.
  EXPECT_TRUE(
      HandoffCopy("/var/lib/tarnwick/update/updater-0123456789ab", "/var/lib/tarnwick//update/"));
  EXPECT_FALSE(HandoffCopy("/opt/tarnwick/tarnwick-prev", "/var/lib/tarnwick/update"));
  EXPECT_FALSE(HandoffCopy("/var/lib/tarnwick/update/tarnwick-2.3.0", "/var/lib/tarnwick/update"));
  // The copy must lie directly in the folder; one level down in cli is refused.
  EXPECT_FALSE(
      HandoffCopy("/var/lib/tarnwick/update/cli/updater-0123456789ab", "/var/lib/tarnwick/update"));
  EXPECT_FALSE(HandoffCopy("/var/lib/tarnwick/update/updater-0123456789ab", ""));
  EXPECT_FALSE(HandoffCopy("", "/var/lib/tarnwick/update"));
}

}  // namespace
}  // namespace tarnwick::update
