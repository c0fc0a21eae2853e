/*
 * Checks path validation with a table of accepted and refused forms, then the derived paths while
 * the environment variables change.
 */
#include "internal/platform/known.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tarnwick::platform {
namespace {

TEST(KnownTest, KnownOrChecksAndTrims) {
  struct Case {
    const char* path;
    bool failed;
    // "FB" is the fallback passed in below, so it marks the paths that must be refused.
    const char* want;
  } cases[] = {
      {"C:\\ProgramData", false, "C:\\ProgramData"},
      {"D:\\Data\\\\", false, "D:\\Data"},
      {"D:\\", false, "D:"},
      {"\\\\server\\share", false, "FB"},
      {"relative\\path", false, "FB"},
      {"C:", false, "FB"},
      {"1:\\x", false, "FB"},
      {"C:\\ProgramData", true, "FB"},
      {"/var/lib/", false, "/var/lib"},
      {"//server/share", false, "FB"},
      {"var/lib", false, "FB"},
      {"", false, "FB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::Error err = c.failed ? base::NewError("no") : base::Error();
    EXPECT_EQ(KnownOr(c.path, err, "FB"), c.want);
  }
}

TEST(KnownTest, PathsFollowTheKnownFolders) {
  setenv("TARNWICK_PROGRAMDATA", "/srv/pd//", 1);
  setenv("TARNWICK_PROGRAMFILES", "relative", 1);
  EXPECT_EQ(DataDir(), "/srv/pd/tarnwick");
  EXPECT_EQ(LogDir(), "/srv/pd/tarnwick/logs");
  EXPECT_EQ(BinPath(), "/opt/tarnwick/tarnwick");  // a relative answer gives the fallback
  // Set but empty is a case of its own in Query and must still end at the default.
  setenv("TARNWICK_PROGRAMDATA", "", 1);
  EXPECT_EQ(DataDir(), "/var/lib/tarnwick");
  // The environment belongs to the whole process, so later tests would otherwise see these values.
  unsetenv("TARNWICK_PROGRAMDATA");
  unsetenv("TARNWICK_PROGRAMFILES");
  EXPECT_EQ(SystemDir(), "/usr/bin");
}

}  // namespace
}  // namespace tarnwick::platform
